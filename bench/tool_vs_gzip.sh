#!/usr/bin/env bash
# The whole tool against gzip -9 and cp, with public tools only (python3, gzip, cp, GNU time).
#
#   bash bench/tool_vs_gzip.sh [BUILD_DIR]        (default: build; built here if missing)
#
# Environment: MIB (default 32) is the size of the two packages the
# comparison with gzip -9 uses; BIG_MIB (default 1024, 0 to skip) the size
# of the package of real files that -f is timed on against cp; RUNS (default 3) how many
# times each command runs (the best time counts); WORK a directory for the
# files (default: a new one under TMPDIR, removed at the end).
#
# What it prints, for a package that bench/make_package.py builds from this
# machine's files (the same bytes on the same machine), and again for a
# package of game-like resources of the same size that
# bench/make_game_package writes (textures, meshes, XML tuning, string
# tables, thumbnails; bench/game_corpus.h):
#  * the default mode (compress every resource, on all cores) against
#    gzip -9 over the same bytes: wall time, CPU time, and their ratios
#    (target: wall ratio <= 0.35);
#  * -d on the compressed package and -f: wall time;
#  * -f on a BIG_MIB package against cp, and against cp followed by sync of
#    the copy (the tool syncs what it writes) (target: within 2x);
#  * the three modes on a Sims3Pack holding the game-like package, as it is
#    and compressed (bench/make_s3pack.py wraps it);
#  * peak memory (maximum resident set) of every run, also as a multiple of
#    the file's size (for -d, of the size it expands to) (target: about 2x
#    or less; a Sims3Pack under -f about 1.2x).
# Other work on the machine slows the tool's threads more than gzip's one
# (with the kernel's autogroup scheduling, another busy session can leave
# this one a single core whatever its nice value); the load average is
# printed with the figures, and the CPU times, which such work changes
# less, beside the wall times.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${MIB:-32}
big_mib=${BIG_MIB:-1024}
runs=${RUNS:-3}
tool="$build/src/driver/compressify"
game="$build/bench/make_game_package"

if [ ! -x "$tool" ] || [ ! -x "$game" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOMPRESSIFY_BENCH=ON >/dev/null
  cmake --build "$build" --target compressify make_game_package
fi

# $work, $timer, best_of and ratio.
source bench/timing.sh
times_size() { python3 -c "print(f'{$1 * 1024 / $2:.2f}')"; }

# compare_with_gzip PACKAGE: the default mode, -d and -f on a copy of
# PACKAGE against gzip -9 over the same bytes, as a table.
compare_with_gzip() {
  local package=$1 size csize gzsize
  size=$(stat -c %s "$package")
  cat "$package" >/dev/null
  # --no-cache: every run converts and rewrites the copy, as the first run
  # over a file does; bench/rerun.sh measures what the record saves.
  best_of tool fresh:"$package=$work/copy.package" "$tool" --no-cache "$work/copy.package"
  best_of gzip sh -c "gzip -9 -c '$package' >/dev/null"
  cp "$package" "$work/compressed.package"
  "$tool" --no-cache "$work/compressed.package" >/dev/null
  csize=$(stat -c %s "$work/compressed.package")
  best_of dmode fresh:"$work/compressed.package=$work/copy.package" "$tool" -d --no-cache "$work/copy.package"
  best_of fmode fresh:"$package=$work/copy.package" "$tool" -f --no-cache "$work/copy.package"
  gzsize=$(gzip -9 -c "$package" | wc -c)

  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
  printf '%-28s %9s %9s %12s %10s\n' "run (best of $runs)" "wall s" "cpu s" "peak MiB" "x size"
  printf '%-28s %9s %9s %12s %10s\n' "compressify (default)" "$tool_wall" "$tool_cpu" "$((tool_kb / 1024))" "$(times_size "$tool_kb" "$size")"
  printf '%-28s %9s %9s %12s %10s\n' "gzip -9" "$gzip_wall" "$gzip_cpu" "$((gzip_kb / 1024))" "$(times_size "$gzip_kb" "$size")"
  printf '%-28s %9s %9s %12s %10s\n' "compressify -d" "$dmode_wall" "$dmode_cpu" "$((dmode_kb / 1024))" "$(times_size "$dmode_kb" "$size")"
  printf '%-28s %9s %9s %12s %10s\n' "compressify -f" "$fmode_wall" "$fmode_cpu" "$((fmode_kb / 1024))" "$(times_size "$fmode_kb" "$size")"
  echo "sizes: package $size, compressed by the tool $csize ($(ratio "$csize" "$size")), gzip -9 $gzsize ($(ratio "$gzsize" "$size"))"
  echo "default mode / gzip -9: wall $(ratio "$tool_wall" "$gzip_wall") (target <= 0.35), cpu $(ratio "$tool_cpu" "$gzip_cpu")"
  rm -f "$work/copy.package" "$work/compressed.package"
}

echo "== package of real files, $mib MiB"
python3 bench/make_package.py "$work/mixed.package" "$mib"
compare_with_gzip "$work/mixed.package"

echo
echo "== package of game-like resources, $mib MiB"
"$game" "$work/game.package" "$mib"
compare_with_gzip "$work/game.package"

# The same package in a Sims3Pack (bench/make_s3pack.py), once as it is and
# once compressed by the tool: every mode, with its peak memory as a multiple
# of the Sims3Pack's size.
echo
echo "== Sims3Pack holding the package of game-like resources"
cp "$work/game.package" "$work/compressed.package"
"$tool" "$work/compressed.package" >/dev/null
python3 bench/make_s3pack.py "$work/plain.sims3pack" "$work/game.package"
python3 bench/make_s3pack.py "$work/compressed.sims3pack" "$work/compressed.package"
rm -f "$work/game.package" "$work/compressed.package"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
printf '%-40s %9s %9s %12s %10s\n' "run (best of $runs)" "wall s" "cpu s" "peak MiB" "x size"
for pack in plain compressed; do
  ssize=$(stat -c %s "$work/$pack.sims3pack")
  for mode in -f default -d; do
    args=()
    [ "$mode" = default ] || args=("$mode")
    best_of s3 fresh:"$work/$pack.sims3pack=$work/copy.sims3pack" "$tool" "${args[@]}" "$work/copy.sims3pack"
    printf '%-40s %9s %9s %12s %10s\n' "compressify $mode, $pack package" "$s3_wall" "$s3_cpu" "$((s3_kb / 1024))" "$(times_size "$s3_kb" "$ssize")"
  done
done
rm -f "$work/plain.sims3pack" "$work/compressed.sims3pack" "$work/copy.sims3pack"

if [ "$big_mib" -gt 0 ]; then
  echo
  echo "== package of real files, $big_mib MiB: -f against cp"
  python3 bench/make_package.py "$work/big.package" "$big_mib"
  rm -f "$work/mixed.package"
  bsize=$(stat -c %s "$work/big.package")
  cat "$work/big.package" >/dev/null
  best_of cp sh -c "cp '$work/big.package' '$work/big.copy'"
  best_of cpsync sh -c "cp '$work/big.package' '$work/big.copy' && sync '$work/big.copy'"
  rm -f "$work/big.copy"
  best_of bigf fresh:"$work/big.package=$work/big.copy" "$tool" -f "$work/big.copy"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
  printf '%-28s %9s %9s %12s %10s\n' "run (best of $runs)" "wall s" "cpu s" "peak MiB" "x size"
  printf '%-28s %9s %9s %12s %10s\n' "cp" "$cp_wall" "$cp_cpu" "$((cp_kb / 1024))" "$(times_size "$cp_kb" "$bsize")"
  printf '%-28s %9s %9s %12s %10s\n' "cp + sync" "$cpsync_wall" "$cpsync_cpu" "$((cpsync_kb / 1024))" "$(times_size "$cpsync_kb" "$bsize")"
  printf '%-28s %9s %9s %12s %10s\n' "compressify -f" "$bigf_wall" "$bigf_cpu" "$((bigf_kb / 1024))" "$(times_size "$bigf_kb" "$bsize")"
  echo "-f / cp: $(ratio "$bigf_wall" "$cp_wall"), -f / (cp + sync): $(ratio "$bigf_wall" "$cpsync_wall") (target <= 2)"
fi
