#!/usr/bin/env bash
# The full fault sweep: a fault at every report of a flash, three kinds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
build/tests/sweep/fault_sweep "$@"
