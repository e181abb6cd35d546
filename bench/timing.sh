# Timing helpers shared by the benchmark scripts; sourced, not run. They use
# $runs (how many times) and $timer (GNU time, checked here).

timer=/usr/bin/time
[ -x "$timer" ] || { echo "GNU time is needed at $timer (package 'time')" >&2; exit 1; }

# tool_of BUILD: $tool, the program of that build, which is built there
# alone first when it is missing.
tool_of() {
  tool="$1/src/driver/compressify"
  if [ ! -x "$tool" ]; then
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOMPRESSIFY_TESTS=OFF -DCOMPRESSIFY_BENCH=OFF >/dev/null
    cmake --build "$1" --target compressify
  fi
  tool=$(realpath "$tool")
}

# $work: a scratch folder, $WORK when given (kept), else a new one that is
# removed at the end.
if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# The record of files already done: in the scratch folder, and removed
# before every fresh: run, so that each such run does a first run's work
# (a file made by -f is often as it was, and a second run would pass it over).
export COMPRESSIFY_CACHE_DIR=$work/cache

# best_of NAME [fresh:SRC=DST] COMMAND...: runs the command $runs times;
# with fresh:, DST is first replaced by a copy of SRC (file or folder),
# written out to the disk, and the record is removed (not timed). Keeps the best wall time, with its CPU
# time, and the largest peak memory, in the variables NAME_wall, NAME_cpu and
# NAME_kb.
best_of() {
  local name=$1 fresh=""
  shift
  if [[ $1 == fresh:* ]]; then fresh=${1#fresh:}; shift; fi
  local best_wall="" best_cpu="" max_kb=0
  for _ in $(seq "$runs"); do
    if [ -n "$fresh" ]; then
      rm -rf "${fresh#*=}" "$COMPRESSIFY_CACHE_DIR"
      cp -r "${fresh%%=*}" "${fresh#*=}"
      sync
    fi
    "$timer" -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null
    read -r wall user sys kb <"$work/time.txt"
    local cpu
    cpu=$(python3 -c "print(f'{$user + $sys:.2f}')")
    if [ -z "$best_wall" ] || python3 -c "import sys; sys.exit(0 if $wall < $best_wall else 1)"; then
      best_wall=$wall
      best_cpu=$cpu
    fi
    [ "$kb" -gt "$max_kb" ] && max_kb=$kb
  done
  printf -v "${name}_wall" '%s' "$best_wall"
  printf -v "${name}_cpu" '%s' "$best_cpu"
  printf -v "${name}_kb" '%s' "$max_kb"
}

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
