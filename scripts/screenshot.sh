#!/usr/bin/env bash
# Takes docs/screenshot.png and docs/screenshot@2x.png: the real corvane
# window under Xvfb, on a screen of normal and of twice the density
# (QT_SCALE_FACTOR=2), with an emulated controller, after opening the demo
# firmware and flashing it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
top=$PWD

# shoot SCALE OUT
shoot() {
    local scale=$1 out=$2 work
    work=$(mktemp -d)
    local pids=()
    trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' RETURN
    export XDG_RUNTIME_DIR="$work/runtime"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    unset WAYLAND_DISPLAY QT_QPA_PLATFORM

    exec {displayfd}<> <(:)
    Xvfb -displayfd "$displayfd" -screen 0 "$((720 * scale))x$((420 * scale))x24" -nolisten tcp 2>/dev/null &
    pids+=($!)
    local number
    read -r -t 20 number <&"$displayfd"
    exec {displayfd}<&-
    export DISPLAY=":$number"
    openbox --config-file /dev/null >/dev/null 2>&1 &
    pids+=($!)
    build/emulator/corvane-emulator --flash "$work/flash.bin" --app-product 8023 >"$work/emulator.log" &
    pids+=($!)
    for _ in $(seq 100); do grep -q '^plugged' "$work/emulator.log" && break; sleep 0.1; done

    (cd build/demo && QT_SCALE_FACTOR=$scale exec "$top/build/app/corvane") &
    pids+=($!)
    local window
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
}

shoot 1 "$top/docs/screenshot.png"
shoot 2 "$top/docs/screenshot@2x.png"
