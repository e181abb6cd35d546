#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60).
# Any crash, leak, timeout or out-of-memory fails the run; the input that
# caused it is left in build-fuzz/findings/.
#   bash fuzz/run.sh 1800          # half an hour per target
#   bash fuzz/run.sh 60 fuzz_package   # one target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_decompress fuzz_compress fuzz_fix_header fuzz_package fuzz_s3pack fuzz_pipeline)

CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCOMPRESSIFY_FUZZ=ON -DCOMPRESSIFY_TESTS=OFF -DCOMPRESSIFY_BENCH=OFF >/dev/null
cmake --build build-fuzz
mkdir -p build-fuzz/corpus build-fuzz/findings
python3 fuzz/make_corpus.py build-fuzz/seeds
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "== $t for ${seconds}s"
  # stdout of the tool is closed (-close_fd_mask=1); libFuzzer reports on stderr.
  status=0
  "./build-fuzz/fuzz/$t" -max_total_time="$seconds" -close_fd_mask=1 -timeout=30 -rss_limit_mb=3072 \
    -artifact_prefix="build-fuzz/findings/$t-" -print_final_stats=1 \
    "build-fuzz/corpus/$t" "build-fuzz/seeds/$t" >"build-fuzz/$t.log" 2>&1 || status=$?
  grep -E "^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|==[0-9]+==|SUMMARY|artifact)" "build-fuzz/$t.log" || true
  if [ "$status" -ne 0 ] || ls build-fuzz/findings/"$t"-* >/dev/null 2>&1; then
    tail -n 40 "build-fuzz/$t.log" >&2
    echo "FAIL: $t found a fault (exit status $status); see build-fuzz/findings/" >&2
    exit 1
  fi
done
