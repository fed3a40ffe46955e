#!/usr/bin/env bash
# Runs every fuzz target for a bounded time (default 60 s each) under
# AddressSanitizer and UndefinedBehaviorSanitizer, and fails on any finding.
# A finding is left in build-fuzz/findings/; once fixed, copy it into
# tests/fuzz/corpus/TARGET/ so that the test suite replays it for good.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/setup.sh fuzz
targets=(mtp ihex session requests path json keys feed)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCORVANE_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null
mkdir -p build-fuzz/findings
status=0
printf '%-10s %14s  %s\n' target executions result
for t in "${targets[@]}"; do
  work="build-fuzz/corpus/$t"
  log="build-fuzz/$t.log"
  mkdir -p "$work"
  if build-fuzz/tests/fuzz/"fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="build-fuzz/findings/$t-" "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    result="no findings"
  else
    result="FINDING (see $log)"
    status=1
  fi
  execs=$(grep -oE 'number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')
  printf '%-10s %14s  %s\n' "$t" "$execs" "$result"
done
exit "$status"
