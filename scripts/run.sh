#!/usr/bin/env bash
# Builds corvane and starts it with an emulated Tessaro controller plugged
# in (bootloader mode). The demo firmware waits in build/demo, where the
# open-file dialog starts. Closing the window unplugs the controller.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what this run uses: no tests, benchmark or fuzz targets.
scripts/build.sh corvane corvane-cli corvane-mtp corvane-emulator demo-firmware
top=$PWD

flash="${TMPDIR:-/tmp}/corvane-demo-flash-$(id -u).bin"
log=$(mktemp)
build/emulator/corvane-emulator --flash "$flash" --app-product 8023 >"$log" &
emulator=$!
trap 'kill $emulator 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 100); do grep -q '^plugged' "$log" && break; sleep 0.1; done
grep -q '^plugged' "$log" || { echo "the emulated controller did not start" >&2; exit 1; }

echo "Emulated controller plugged in (its flash: $flash)."
echo "Open FW File -> $top/build/demo/tessaro-demo.mtp, then Flash."
cd build/demo
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running under Xvfb (see scripts/screenshot.sh for a picture)."
  xvfb-run -a "$top/build/app/corvane"
else
  "$top/build/app/corvane"
fi
