#!/usr/bin/env bash
# Takes docs/screenshot.png and docs/screenshot@2x.png: the real corvane
# window under Xvfb, on a screen of normal and of twice the density
# (QT_SCALE_FACTOR=2), with an emulated controller, after opening the demo
# firmware and flashing it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
scripts/setup.sh docs
scripts/build.sh --run corvane corvane-emulator demo-firmware
top=$PWD
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

# shoot SCALE OUT: one picture, on a screen, emulator and window of its own.
shoot() {
  local scale=$1 out=$2
  make_work
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  start_xvfb "$((720 * scale))x$((420 * scale))x24"
  start_openbox
  start_emulator build/emulator/corvane-emulator "$work/emulator.log" --flash "$work/flash.bin" --app-product 8023
  start env -C build/demo QT_SCALE_FACTOR="$scale" "$top/build/app/corvane" >"$work/window.log" 2>&1

  await --while "${pids[-1]}" 30 "the window" xdotool search --onlyvisible --name 'Tessaro Firmware Updater' ||
    { cat "$work/window.log" >&2; return 1; }
  local window
  window=$(xdotool search --onlyvisible --name 'Tessaro Firmware Updater' | head -1)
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
  stop_all
  rm -rf "$work"
  work=
}

shoot 1 "$top/docs/screenshot.png"
shoot 2 "$top/docs/screenshot@2x.png"
