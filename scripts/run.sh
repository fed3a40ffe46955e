#!/usr/bin/env bash
# Builds corvane and starts it with an emulated Tessaro controller plugged
# in (bootloader mode). The demo firmware waits in build/demo, where the
# open-file dialog starts. Closing the window unplugs the controller.
#
# With no display, it does the whole job itself in the real window on a
# virtual screen: opens the demo firmware, flashes it, saves a picture after
# each step under build/run/, checks the emulated controller's flash against
# the image, and exits 0 only if the flash succeeded.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
# What this run uses and what an install takes (the man pages and the
# completions, so that cmake --install build works after it): no tests,
# benchmark or fuzz targets.
scripts/build.sh --run corvane corvane-cli corvane-mtp corvane-emulator demo-firmware man-pages bash-completion
top=$PWD
firmware=$top/build/demo/tessaro-demo.mtp
out=$top/build/run
mkdir -p "$out"
flash=$out/flash.bin
rm -f "$flash" "$out"/*.png

# The demo firmware is unsigned. With a trusted key installed on this machine
# (corvane-mtp keys lists them), or a key folder that cannot be read, the
# window would refuse it as untrusted: this run then trusts a key folder of
# its own, empty, and says so. Other windows on the machine keep the keys.
if ! refusal=$(build/tools/corvane-mtp info -q "$firmware" 2>&1); then
  keys=$out/keys
  rm -rf "$keys"
  mkdir -m 700 "$keys"
  export CORVANE_TRUSTED_KEYS=$keys
  echo "The demo firmware is unsigned, and this machine's trusted keys refuse it:"
  echo "    ${refusal#corvane-mtp: }"
  echo "(corvane-mtp keys lists them.) This run trusts a key folder of its own instead,"
  echo "$keys, with no key in it, so the demo loads; nothing else changes."
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  start_emulator build/emulator/corvane-emulator "$out/emulator.log" --flash "$flash" --app-product 8023
  echo "Emulated controller plugged in (its flash: $flash)."
  echo "Open FW File -> $firmware, then Flash."
  (cd build/demo && "$top/build/app/corvane")
  exit
fi

echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): doing the whole job in"
echo "the window on a virtual screen (Xvfb): open the demo firmware, flash it into the"
echo "emulated controller, and take a picture after each step."
make_work
# A bus of this run's own: the window sees this emulator and no other.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM
# A black screen wide enough for the window and its boxes side by side, and
# a window manager: the pictures show the window framed, as a desktop does.
start_xvfb 1280x720x24 -br
start_openbox
start_emulator build/emulator/corvane-emulator "$out/emulator.log" --flash "$flash" --app-product 8023
start env -C build/demo "$top/build/app/corvane" >"$work/window.log" 2>&1
window_pid=${pids[-1]}

fail() {  # fail WHAT: says what failed, with the window's own words if it ended
  echo "run.sh: $1" >&2
  if ! running "$window_pid" && [ -s "$work/window.log" ]; then
    echo "The window ended; what it said:" >&2
    sed 's/^/    /' "$work/window.log" >&2
  fi
  exit 1
}
visible() { xdotool search --onlyvisible --name "^($1)\$" | head -1 | grep .; }
press() {  # press WINDOW KEY...: keys to that window
  xdotool windowfocus --sync "$1"
  shift
  xdotool key "$@"
}
beside() {  # beside BOX: moves the box to the right of the main window, off its lamps
  # shellcheck disable=SC2034  # all that getwindowgeometry sets
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$main")"
  xdotool windowmove --sync "$1" $((X + WIDTH + 24)) "$Y"
}
picture() {  # picture NAME: the screen cut to the framed windows on it, into build/run/NAME.png
  import -window root png:- | convert - -trim +repage -bordercolor black -border 12 "$out/$1.png"
  echo "  picture: $out/$1.png"
}
boxes='Success!|Failed!|corvane|corvane: .*'

await --while "$window_pid" 30 "the window" visible 'Tessaro Firmware Updater' || fail "the window did not show"
main=$(visible 'Tessaro Firmware Updater')
# The window at the top left, the pointer in the far corner, where it
# hovers over nothing that a key press could pick.
xdotool windowmove --sync "$main" 24 24
xdotool mousemove 1279 719
press "$main" Tab space                              # "Open FW File"
await --while "$window_pid" 20 "the open-file dialog" visible 'Open.*' || fail "the open-file dialog did not show"
# Keys go to the window that holds the keyboard. On a cold start the dialog
# shows well before it takes the keyboard: typed at once, the path's first
# characters went to another window, and the dialog took what remained, a
# path relative to its folder that does not exist ("FW File Open Failed!").
dialog=$(visible 'Open.*')
xdotool windowfocus --sync "$dialog"
await --while "$window_pid" 20 "the keyboard for the open-file dialog" \
  bash -c '[ "$(xdotool getwindowfocus)" = "$1" ]' - "$dialog" || fail "the open-file dialog did not take the keyboard"
xdotool type --delay 5 "$firmware"
xdotool key Return
await --while "$window_pid" 30 "the window's answer to opening" visible "$boxes" || fail "the window did not answer the opening"
box=$(visible "$boxes")
said=$(xdotool getwindowname "$box")
beside "$box"
picture 1-opened
[ "$said" = 'Success!' ] ||
  fail "the window did not open $firmware (typed into its open-file dialog): it answered in a box captioned \"$said\" (see $out/1-opened.png)"
echo "Opened $firmware: the window said \"FW File Opened!\"."
press "$box" Return
await --while "$window_pid" 10 "the box to close" bash -c '! xdotool search --onlyvisible --name "^Success!$"' || fail "the box did not close"

press "$main" shift+Tab space                        # "Flash"
await --while "$window_pid" 120 "the end of the flash" visible "$boxes" || fail "the flash did not end"
box=$(visible "$boxes")
said=$(xdotool getwindowname "$box")
beside "$box"
picture 2-flashed

# The window's word, and the controller's own flash against the image.
address=$(od -An -tu4 -j12 -N4 "$firmware" | tr -d ' ')
length=$(od -An -tu4 -j16 -N4 "$firmware" | tr -d ' ')
if [ "$said" = 'Success!' ] &&
  cmp -s <(tail -c +33 "$firmware") <(tail -c +$((address + 1)) "$flash" | head -c "$length"); then
  echo "Flashed: the window said \"FW Flashed!\", and the emulated controller's flash"
  echo "holds the image byte for byte ($flash)."
  echo "The controller then starts its new program and leaves its bootloader, so the"
  echo "window turns to \"Controller Not Detected!\": that is how a flash ends."
  exit 0
fi
if [ "$said" != 'Success!' ]; then
  echo "run.sh: the flash failed: the window answered in a box captioned \"$said\" (see $out/2-flashed.png)." >&2
else
  echo "run.sh: the window said \"FW Flashed!\", but the controller's flash ($flash) does not hold the image." >&2
fi
echo "The emulated controller's log: $out/emulator.log" >&2
exit 1
