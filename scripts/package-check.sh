#!/usr/bin/env bash
# Installs the packages of build/packages/ (scripts/package.sh) into this
# machine with apt, checks them as a user and a third-party developer would,
# and removes them again, checking that nothing is left behind. Needs root:
# for anyone else it says so and skips.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
top=$PWD
. scripts/lib.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: skipped: installing packages needs root (CI runs it)"
  exit 0
fi
scripts/setup.sh package
shopt -s nullglob
debs=("$top"/build/packages/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "package-check: no packages in build/packages (run scripts/package.sh)" >&2; exit 1; }
names=()
for d in "${debs[@]}"; do names+=("$(dpkg-deb -f "$d" Package)"); done
for n in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$n" 2>/dev/null | grep -q 'installed'; then
    echo "package-check: $n is already installed here; not touching it" >&2
    exit 1
  fi
done

make_work
# A bus of our own: no emulator of another run is seen, none is left.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1 \
  || { cat "$work/apt.log" >&2; echo "package-check: apt-get install failed" >&2; exit 1; }
version=$(dpkg-query -W -f='${Version}' libispdll1)
installed() {  # installed PACKAGE PATTERN: the package's first regular file whose path matches
  local f
  while read -r f; do
    if [[ $f =~ $2 ]] && [ -f "$f" ]; then echo "$f"; return 0; fi
  done < <(dpkg -L "$1")
  return 1
}

prints_version() {  # prints_version PROGRAM: its --version names the packaged version
  local out
  out=$("$1" --version) || return 1
  echo "$out"
  grep -qF "$version" <<<"$out"
}
check "corvane-cli --version from /usr/bin" prints_version /usr/bin/corvane-cli
check "corvane-mtp --version from /usr/bin" prints_version /usr/bin/corvane-mtp

pkgconfig_program() {
  cat >"$work/third_party.c" <<'C'
#include <ispdll/ispdll.h>
#include <stdio.h>
int main(void) {
  /* A session of its own (ISPDLL_1.3), refusing a check with no connection. */
  isp_session *s = isp_session_open();
  if (!s || isp_session_check_firmware(s) != -1 || isp_session_last_error_code(s) != ISP_ERR_NOT_CONNECTED) return 1;
  isp_session_close(s);
  puts(isp_version());
  return 0;
}
C
  # shellcheck disable=SC2046
  cc -Wall -Werror "$work/third_party.c" -o "$work/third_party" $(pkg-config --cflags --libs ispdll) &&
    [ "$("$work/third_party")" = "$version" ]
}
check "a C program builds with pkg-config ispdll, opens a session and prints the library's version" pkgconfig_program

cmake_program() {
  mkdir -p "$work/cmake"
  cp "$work/third_party.c" "$work/cmake/"
  cat >"$work/cmake/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(third_party C)
find_package(ispdll 1 REQUIRED)
add_executable(third_party third_party.c)
target_link_libraries(third_party PRIVATE ispdll::ispdll)
CMAKE
  cmake -S "$work/cmake" -B "$work/cmake/build" && cmake --build "$work/cmake/build" &&
    [ "$("$work/cmake/build/third_party")" = "$version" ]
}
check "a CMake project builds with find_package(ispdll)" cmake_program

flash_emulated() {  # the installed tools pack and flash an installed emulator
  local emulator
  emulator=$(installed corvane-emulator '/corvane-emulator$') || return 1
  corvane-mtp pack "$top/emulator/demo/tessaro-demo.hex" -o "$work/demo.mtp" || return 1
  start_emulator "$emulator" "$work/emulator.log" --fast --flash "$work/flash.bin" || return 1
  corvane-cli flash "$work/demo.mtp"
}
check "corvane-cli flashes the demo firmware into corvane-emulator" flash_emulated

window_starts() {  # the desktop entry's command shows the window
  local entry exec
  entry=$(installed corvane '/applications/.*\.desktop$') || return 1
  exec=$(sed -n 's/^Exec=//p' "$entry")
  [ -n "$exec" ] || return 1
  start_xvfb 800x600x24 || return 1
  # shellcheck disable=SC2086
  start env -C "$work" $exec >"$work/window.log" 2>&1
  await --while "${pids[-1]}" 60 "the window" xdotool search --onlyvisible --name 'Tessaro Firmware Updater' ||
    { cat "$work/window.log"; return 1; }
}
check "the desktop entry's command shows the window" window_starts

udev_rule_in_place() {
  local rules
  rules="$(pkg-config --variable=udevdir udev)/rules.d/70-tessaro-bootloader.rules"
  grep -q 'TAG+="uaccess"' "$rules"
}
check "the udev rule is in udev's own rules folder" udev_rule_in_place

icons() {  # every icon is a PNG with alpha of its folder's size (NxN, or NxN@SCALE)
  local icon folder side scale count=0
  for icon in /usr/share/icons/hicolor/*/apps/corvane.png; do
    folder=$(basename "$(dirname "$(dirname "$icon")")")
    side=${folder%%x*}
    scale=1
    [[ $folder == *@* ]] && scale=${folder#*@}
    side=$((side * scale))
    file "$icon" | grep -q "PNG image data, $side x $side, 8-bit/color RGBA" || { file "$icon"; return 1; }
    count=$((count + 1))
  done
  echo "$count icons"
  [ "$count" -gt 1 ]
}
check "the icons are PNGs with alpha at their folders' sizes" icons
check "desktop entry validates" desktop-file-validate /usr/share/applications/corvane.desktop
check "metainfo validates" appstreamcli validate --no-net /usr/share/metainfo/org.corvane.corvane.metainfo.xml
man_pages() {
  local page
  for page in corvane corvane-cli corvane-mtp; do
    [ -n "$(MANWIDTH=80 man --warnings "$page" 2>&1 >/dev/null)" ] && { echo "$page: man warns"; return 1; }
    man -w "$page" | grep -q '\.gz$' || { echo "$page: not compressed"; return 1; }
  done
}
check "man pages render without warnings" man_pages

demo_ships() {  # corvane-cli(1)'s example: the installed emulator takes the installed demo firmware
  man corvane-cli | grep -qF /usr/libexec/corvane/corvane-emulator &&
    corvane-mtp info /usr/share/corvane/tessaro-demo.mtp
}
check "the demo firmware ships where corvane-cli(1) says" demo_ships
completion_loads() {  # bash-completion finds the tools' completions by their names
  # shellcheck disable=SC2016
  bash -c 'source /usr/share/bash-completion/bash_completion &&
    __load_completion corvane-cli && __load_completion corvane-mtp &&
    complete -p corvane-cli corvane-mtp'
}
check "bash-completion loads the tools' completions" completion_loads
check "the scalable icon is an SVG" bash -c 'file /usr/share/icons/hicolor/scalable/apps/corvane.svg | grep -q SVG'

# A vendor's key package, as docs/keys.md ships one: built by the installed
# corvane-mtp, lintian clean; installed, an unsigned file is refused before
# the controller is touched; purged, it loads and flashes again.
key_package_built() {
  (cd "$work" && corvane-mtp keygen --no-passphrase acme && corvane-mtp pack "$top/emulator/demo/tessaro-demo.hex" \
    -o "$work/signed.mtp" --version 1.0.0 --sign acme.key &&
    DEBEMAIL=firmware@acme.example DEBFULLNAME="Acme Firmware" corvane-mtp key-package acme.pub &&
    lintian --fail-on error,warning corvane-keys-acme_1.0_all.deb)
}
check "corvane-mtp key-package builds corvane-keys-acme, lintian clean" key_package_built
keybus=$work/key-bus
key_package_installed() {  # installed: an unsigned file is refused, a signed one loads
  DEBIAN_FRONTEND=noninteractive apt-get install -y "$work/corvane-keys-acme_1.0_all.deb" >"$work/apt-key.log" 2>&1 ||
    { cat "$work/apt-key.log"; return 1; }
  corvane-mtp keys | grep -F "/usr/share/corvane/keys/acme.pub" || return 1
  corvane-mtp info "$work/signed.mtp" || return 1
  local emulator
  emulator=$(installed corvane-emulator '/corvane-emulator$') || return 1
  # A bus of their own: the window started above still runs, and would take
  # a controller plugged onto its bus.
  mkdir -m 700 -p "$keybus"
  XDG_RUNTIME_DIR=$keybus start_emulator "$emulator" "$work/emulator-key.log" --fast --flash "$work/flash-key.bin" ||
    return 1
  cp "$work/flash-key.bin" "$work/flash-key.before"
  XDG_RUNTIME_DIR=$keybus corvane-cli flash --json "$work/demo.mtp" >"$work/refused.json"
  [ $? -eq 4 ] && grep -F '"reason":"untrusted"' "$work/refused.json" && cmp "$work/flash-key.bin" "$work/flash-key.before"
}
check "the key package installed: an unsigned file is refused, the flash untouched" key_package_installed
key_package_purged() {  # purged: the unsigned file loads and flashes again
  DEBIAN_FRONTEND=noninteractive apt-get purge -y corvane-keys-acme >"$work/apt-key.log" 2>&1 ||
    { cat "$work/apt-key.log"; return 1; }
  [ ! -e /usr/share/corvane/keys/acme.pub ] && corvane-mtp info "$work/demo.mtp" &&
    XDG_RUNTIME_DIR=$keybus corvane-cli flash "$work/demo.mtp"
}
check "the key package purged: the unsigned file flashes again" key_package_purged

# Everything the packages put on the disk must go away with them.
for n in "${names[@]}"; do dpkg -L "$n"; done | sort -u >"$work/files"
DEBIAN_FRONTEND=noninteractive apt-get purge -y "${names[@]}" >"$work/apt.log" 2>&1 \
  || { cat "$work/apt.log" >&2; echo "package-check: apt-get purge failed" >&2; exit 1; }
left_behind() {
  local f status=0
  while read -r f; do
    if [ -e "$f" ] && [ ! -d "$f" ]; then echo "left: $f"; status=1; fi
  done <"$work/files"
  for n in "${names[@]}"; do
    dpkg-query -W -f='${Status}\n' "$n" 2>/dev/null | grep -q 'installed\|config-files' && { echo "still known: $n"; status=1; }
  done
  ldconfig -p | grep libispdll && status=1
  return $status
}
check "removing the packages leaves nothing behind" left_behind

echo "package checks: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
