#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for SECONDS (default 60) from the checked-in seed corpus. New inputs go to a scratch
# corpus; a crash, leak, sanitizer report or broken check fails the script and leaves the input
# in build-fuzz/findings/ (the build tree, never the sources).
#   fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRESORT_FUZZ=ON \
  -DRESORT_TESTS=OFF -DRESORT_BENCH=OFF > /dev/null
cmake --build build-fuzz -j "$(nproc)" --target table_reader_fuzzer run_fuzzer
# Tables and runs are written to a scratch directory: a tmpfs keeps fsyncs cheap.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp)/resort-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
findings=build-fuzz/findings
mkdir -p "$findings"
for target in table_reader run; do
  mkdir -p "$scratch/$target"
  echo "== fuzzing $target for $seconds s"
  TMPDIR=$scratch build-fuzz/fuzz/${target}_fuzzer -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
    -artifact_prefix="$findings/$target-" "$scratch/$target" "fuzz/corpus/$target" 2>&1 |
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|Done|==[0-9]+==|SUMMARY|check failed)' || true
  # libFuzzer exits non-zero on any finding; the pipe above hides it, so look for the artifact.
  if compgen -G "$findings/$target-*" > /dev/null; then
    echo "fuzzing $target found a fault: $(ls "$findings/$target-"*)"
    exit 1
  fi
done
