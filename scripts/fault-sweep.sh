#!/usr/bin/env bash
# The full sweeps: a fault at every report of a flash (three kinds), then the
# host killed at every report (SIGKILL and SIGINT) and a fresh one flashing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
status=0
build/tests/sweep/fault_sweep "$@" || status=1
build/tests/sweep/host_kill_sweep "$@" || status=1
exit $status
