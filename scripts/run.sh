#!/usr/bin/env bash
# Builds corvane, plugs an emulated controller onto the local virtual bus,
# and flashes the demo firmware into it with corvane-cli.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
flash="${TMPDIR:-/tmp}/corvane-demo-flash.bin"
build/emulator/corvane-emulator --flash "$flash" &
emulator=$!
trap 'kill $emulator 2>/dev/null || true' EXIT
sleep 0.5
build/ispdll/corvane-cli info
build/ispdll/corvane-cli flash build/demo/tessaro-demo.mtp
