#!/usr/bin/env bash
# Builds corvane and runs the benchmarks against emulated controllers at a
# real controller's pace: one flash stage by stage, then 4 and 16 flashed at
# once against one, with the host CPU each controller costs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
build/bench/flash_bench
build/bench/gang_bench
