#!/usr/bin/env bash
# The tool over a folder of many small packages, where what each file costs
# besides its conversion (opening, syncing, renaming) shows, against gzip -9
# and against a plain copy, with public tools only (python3, gzip, cp, sync,
# GNU time; strace for the system calls, when installed).
#
#   bash bench/small_files.sh [BUILD_DIR]      (default: build; the tool alone is built here if missing)
#
# Environment: RUNS (default 3) how many times each command runs (the best
# time counts); FILES (default 10000) how many packages; WORK a directory for
# the files (default: a new one under TMPDIR, removed at the end).
#
# The folder holds FILES packages of 13 KiB of this machine's files
# (bench/make_package.py), in 50 subfolders: about 130 MB for 10,000. What it
# prints, each ratio measured in this one run:
#  * `compressify FOLDER` (the default mode, a fresh copy of the folder each
#    run, written out first) against `gzip -9` over the same files one after
#    another (target: wall ratio <= 0.5);
#  * `compressify -f FOLDER` against `cp -r` of the folder followed by `sync`
#    (target: wall ratio <= 2), and what removing the folder costs (`rm -rf`,
#    then `sync`): replacing a file frees its old content as removing it
#    does, which on a file system mounted with online discard waits for the
#    disk file by file;
#  * with strace, the system calls of `compressify -f` over a fifth of the
#    files (10 of the 50 subfolders), per file.
# Every sync waits for the disk, and a machine that others share makes the
# times vary from run to run: the load average is printed with the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-3}
files=${FILES:-10000}
# $work, $timer, tool_of, best_of and ratio.
source bench/timing.sh
tool_of "$build"
folder=$work/folder
copy=$work/copy

echo "== folder of $files small packages"
rm -rf "$folder"
mapfile -t pairs < <(python3 - "$folder" "$files" <<'PY'
import os, sys
folder, files = sys.argv[1], int(sys.argv[2])
for i in range(50):
    os.makedirs(os.path.join(folder, f"f{i:02d}"), exist_ok=True)
for n in range(files):
    print(os.path.join(folder, f"f{n % 50:02d}", f"p{n:05d}.package"))
    print("13K")
PY
)
python3 bench/make_package.py "${pairs[@]}" >/dev/null
size=$(find "$folder" -type f -printf '%s\n' | awk '{ n += $1 } END { print n }')
find "$folder" -type f -exec cat {} + >/dev/null

best_of default fresh:"$folder=$copy" "$tool" "$copy"
best_of gzip fresh:"$folder=$copy" sh -c 'find "$1" -type f -print0 | LC_ALL=C sort -z | xargs -0 gzip -9 -c' sh "$copy"
best_of fix fresh:"$folder=$copy" "$tool" -f "$copy"
best_of remove fresh:"$folder=$copy" sh -c 'rm -rf "$1" && sync' sh "$copy"
rm -rf "$copy"
best_of copy sh -c 'rm -rf "$2" && cp -r "$1" "$2" && sync' sh "$folder" "$copy"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
printf '%-40s %9s %9s\n' "run (best of $runs)" "wall s" "cpu s"
printf '%-40s %9s %9s\n' "compressify FOLDER" "$default_wall" "$default_cpu"
printf '%-40s %9s %9s\n' "gzip -9, one file after another" "$gzip_wall" "$gzip_cpu"
printf '%-40s %9s %9s\n' "compressify -f FOLDER" "$fix_wall" "$fix_cpu"
printf '%-40s %9s %9s\n' "cp -r, then sync" "$copy_wall" "$copy_cpu"
printf '%-40s %9s %9s\n' "rm -rf of the folder, then sync" "$remove_wall" "$remove_cpu"
echo "folder: $files files, $size bytes"
echo "FOLDER / gzip -9: wall $(ratio "$default_wall" "$gzip_wall") (target <= 0.5)"
echo "-f FOLDER / cp -r + sync: wall $(ratio "$fix_wall" "$copy_wall") (target <= 2)"

if command -v strace >/dev/null; then
  part_folders=10
  rm -rf "$copy"
  mkdir -p "$copy"
  for sub in $(cd "$folder" && ls | LC_ALL=C sort | head -n "$part_folders"); do cp -r "$folder/$sub" "$copy/"; done
  part=$(find "$copy" -type f | wc -l)
  sync
  strace -f -c -o "$work/strace.txt" "$tool" -f "$copy" >/dev/null
  echo "system calls of compressify -f per file, over $part files:"
  awk -v n="$part" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
      calls = $4; printf "  %-14s %6.2f\n", $NF, calls / n }' "$work/strace.txt" | sort -k2 -n -r
fi
