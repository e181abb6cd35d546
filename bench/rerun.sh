#!/usr/bin/env bash
# What the record of files already done saves: a second run over a folder against the first, with public tools only
# (python3, cp, find, GNU time).
#
#   bash bench/rerun.sh [BUILD_DIR]      (default: build; the tool alone is built here if missing)
#
# Environment: WORK a directory for the files (default: a new one under
# TMPDIR, removed at the end); SMALL how many small packages (default 10000).
#
# Every run uses a record of its own under WORK (COMPRESSIFY_CACHE_DIR). What
# it prints, with the targets:
#  * the 400-package folder of bench/folder_vs_gzip.sh: the first run (no
#    record yet), then the second: its wall time against the first's (target
#    <= 3%), and whether its standard output is the same and every file kept
#    its inode and modification time (target: yes);
#  * 4 new packages added to that folder: the run over the whole folder
#    against the 4 alone in a folder of their own with a record of their own
#    (target: at most their time + 0.5 s);
#  * SMALL small packages (8 KiB each, 100 to a subfolder): the second run
#    (target < 2 s);
#  * a cold quick path: the 400-package folder, as the tool left it, copied
#    to a new folder (new inodes, the same contents), so every file is read
#    and hashed, then found done: its wall time against the first run's
#    (target well under 10%), beside the time to read the files (cat).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
small=${SMALL:-10000}
runs=1
# $work, $timer, tool_of and ratio; make_folder_400.
source bench/timing.sh
tool_of "$build"
source bench/folder_400.sh

# timed NAME OUT COMMAND...: runs the command once, its standard output into
# OUT; its wall time in NAME_wall.
timed() {
  local name=$1 out=$2
  shift 2
  "$timer" -f "%e" -o "$work/time.txt" "$@" >"$out"
  printf -v "${name}_wall" '%s' "$(cat "$work/time.txt")"
}
# Every file's name, inode and modification time.
stamps() { (cd "$1" && find . -type f -printf '%p %i %T@\n' | LC_ALL=C sort); }
percent() { python3 -c "print(f'{100 * $1 / $2:.1f}%')"; }
same() { cmp -s "$1" "$2" && echo yes || echo NO; }

folder=$work/folder
echo "== the 400-package folder"
make_folder_400 "$folder"
find "$folder" -type f -exec cat {} + >/dev/null
export COMPRESSIFY_CACHE_DIR=$work/cache
rm -rf "$COMPRESSIFY_CACHE_DIR"
timed first "$work/first.out" "$tool" "$folder"
stamps "$folder" >"$work/stamps.before"
timed second "$work/second.out" "$tool" "$folder"
stamps "$folder" >"$work/stamps.after"
echo "first run ${first_wall} s, second run ${second_wall} s: $(percent "$second_wall" "$first_wall") (target <= 3%)"
echo "second run prints the same: $(same "$work/first.out" "$work/second.out");" \
  "no inode or modification time changed: $(same "$work/stamps.before" "$work/stamps.after")"

echo "== 4 new packages"
mkdir -p "$work/new"
python3 bench/make_package.py "$work/new/n1.package" 300K "$work/new/n2.package" 1000K \
  "$work/new/n3.package" 2000K "$work/new/n4.package" 4000K >/dev/null
rm -rf "$work/alone"
cp -r "$work/new" "$work/alone"
cp -r "$work/new" "$folder/new"
find "$work/alone" "$folder/new" -type f -exec cat {} + >/dev/null
COMPRESSIFY_CACHE_DIR=$work/cache-alone timed alone /dev/null "$tool" "$work/alone"
timed added /dev/null "$tool" "$folder"
echo "the 4 alone ${alone_wall} s, the folder with them ${added_wall} s" \
  "(target <= $(python3 -c "print(f'{$alone_wall + 0.5:.2f}')") s)"

echo "== $small small packages"
small_folder=$work/small
rm -rf "$small_folder"
mapfile -t pairs < <(python3 - "$small_folder" "$small" <<'EOF'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    sub = os.path.join(folder, f"s{i // 100:03d}")
    os.makedirs(sub, exist_ok=True)
    print(os.path.join(sub, f"p{i:05d}.package"))
    print("8K")
EOF
)
python3 bench/make_package.py "${pairs[@]}" >/dev/null
timed small_first /dev/null "$tool" "$small_folder"
timed small_second /dev/null "$tool" "$small_folder"
echo "first run ${small_first_wall} s, second run ${small_second_wall} s (target < 2 s)"

echo "== cold quick path: the folder copied"
rm -rf "$work/copy"
cp -r "$folder" "$work/copy"
rm -rf "$work/copy/new"
find "$work/copy" -type f -exec cat {} + >/dev/null
timed read /dev/null sh -c 'find "$1" -type f -exec cat {} + >/dev/null' sh "$work/copy"
timed cold /dev/null "$tool" "$work/copy"
echo "read and hash ${cold_wall} s: $(percent "$cold_wall" "$first_wall") of the first run (target well under 10%);" \
  "reading the files alone (cat) ${read_wall} s"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
