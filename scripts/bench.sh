#!/usr/bin/env bash
# Builds corvane and runs the benchmarks against emulated controllers at a
# real controller's pace: one flash stage by stage, then four flashed at once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
build/bench/flash_bench
build/bench/gang_bench
