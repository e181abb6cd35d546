#!/usr/bin/env bash
# The tool over a folder of packages against gzip -9 over the same files, with public tools only
# (python3, gzip, find, xargs, GNU time).
#
#   bash bench/folder_vs_gzip.sh [BUILD_DIR]      (default: build; the tool alone is built here if missing)
#
# Environment: RUNS (default 3) how many times each command runs (the best
# time counts); WORK a directory for the files (default: a new one under
# TMPDIR, removed at the end).
#
# The folder holds 400 packages that bench/make_package.py builds from this
# machine's files (the same bytes on the same machine), about 160 MiB in 12
# subfolders (4 folders with 2 subfolders each), sizes from 20 KiB to 8 MiB:
# most are small, a few large (size i of 400 is 20 KiB * 409.6^((i/399)^4.2)),
# shuffled over the subfolders with a fixed seed. What it prints:
#  * `compressify FOLDER` (the default mode, a fresh copy of the folder each
#    run) against `gzip -9` over the same files one after another: wall time,
#    CPU time, and their ratios (target: wall ratio <= 0.25 on 2 cores);
#  * `compressify FILE...` naming the 400 files, for comparison;
#  * peak memory (maximum resident set) of every run;
#  * the folder's size before and after the tool (a folder the tool passed
#    over keeps its size).
# Other work on the machine slows the tool's threads more than gzip's one;
# the load average is printed with the figures, and the CPU times beside the
# wall times.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-3}
# $work, $timer, tool_of, best_of and ratio.
source bench/timing.sh
tool_of "$build"
folder=$work/folder
copy=$work/copy
folder_bytes() { find "$1" -type f -printf '%s\n' | awk '{ n += $1 } END { print n }'; }

echo "== folder of 400 packages of real files"
# make_folder_400
source bench/folder_400.sh
make_folder_400 "$folder"
count=$(find "$folder" -type f | wc -l)
size=$(folder_bytes "$folder")
find "$folder" -type f -exec cat {} + >/dev/null
mapfile -t names < <(cd "$folder" && find . -type f | LC_ALL=C sort)

best_of folder fresh:"$folder=$copy" "$tool" "$copy"
after_folder=$(folder_bytes "$copy")
best_of named fresh:"$folder=$copy" sh -c 'cd "$1" && shift && exec "$@"' sh "$copy" "$tool" "${names[@]}"
after_named=$(folder_bytes "$copy")
best_of gzip fresh:"$folder=$copy" sh -c 'find "$1" -type f -print0 | LC_ALL=C sort -z | xargs -0 gzip -9 -c' sh "$copy"
gzsize=$(find "$folder" -type f -print0 | LC_ALL=C sort -z | xargs -0 gzip -9 -c | wc -c)

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
printf '%-32s %9s %9s %12s\n' "run (best of $runs)" "wall s" "cpu s" "peak MiB"
printf '%-32s %9s %9s %12s\n' "compressify FOLDER" "$folder_wall" "$folder_cpu" "$((folder_kb / 1024))"
printf '%-32s %9s %9s %12s\n' "compressify FILE... ($count named)" "$named_wall" "$named_cpu" "$((named_kb / 1024))"
printf '%-32s %9s %9s %12s\n' "gzip -9, one file after another" "$gzip_wall" "$gzip_cpu" "$((gzip_kb / 1024))"
echo "sizes: folder $count files, $size bytes; after compressify FOLDER $after_folder ($(ratio "$after_folder" "$size")), after naming the files $after_named ($(ratio "$after_named" "$size")), gzip -9 $gzsize ($(ratio "$gzsize" "$size"))"
echo "FOLDER / gzip -9: wall $(ratio "$folder_wall" "$gzip_wall") (target <= 0.25), cpu $(ratio "$folder_cpu" "$gzip_cpu")"
echo "FILE... / gzip -9: wall $(ratio "$named_wall" "$gzip_wall"), cpu $(ratio "$named_cpu" "$gzip_cpu")"
