#!/usr/bin/env bash
# Builds corvane and runs the flash benchmark against an emulated controller
# at a real controller's pace.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
build/bench/flash_bench
