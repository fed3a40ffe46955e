#!/usr/bin/env bash
# Takes docs/screenshot.png: the real corvane window under Xvfb, with an
# emulated controller, after opening the demo firmware and flashing it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
top=$PWD
out="${1:-$top/docs/screenshot.png}"

work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export DISPLAY=":$((RANDOM % 400 + 100))"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

Xvfb "$DISPLAY" -screen 0 720x420x24 -nolisten tcp &
pids+=($!)
sleep 1
openbox --config-file /dev/null >/dev/null 2>&1 &
pids+=($!)
build/emulator/corvane-emulator --flash "$work/flash.bin" --app-product 8023 >"$work/emulator.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^plugged' "$work/emulator.log" && break; sleep 0.1; done

(cd build/demo && exec "$top/build/app/corvane") &
pids+=($!)
window=$(xdotool search --sync --onlyvisible --name 'Tessaro Firmware Updater' | head -1)
xdotool windowactivate --sync "$window"
sleep 2                                   # the deferred connect
xdotool key Tab space                     # "Open FW File"
sleep 1.5
xdotool type --delay 5 "$top/build/demo/tessaro-demo.mtp"
xdotool key Return
sleep 1
xdotool key Return                        # "FW File Opened!"
sleep 0.5
xdotool key shift+Tab space               # "Flash"
sleep 4                                   # erase, program, verify, start
xdotool key Return                        # "FW Flashed!"
sleep 0.5
import -window root "$out"
echo "wrote $out"
