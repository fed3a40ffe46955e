#!/usr/bin/env bash
# Installs every Debian package corvane needs to build, run and test.
# Idempotent; runs apt-get as root, or through sudo.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev
  libhidapi-dev libudev-dev
  qt6-base-dev qt6-svg-dev libgl-dev  # qt6-svg-dev: the scalable icon, drawn at build time
  fonts-wqy-microhei
  xvfb xauth x11-apps libxcb1-dev
  openbox xdotool imagemagick
  clang libclang-rt-14-dev
  umockdev libumockdev-dev
  lintian debhelper desktop-file-utils appstream help2man fakeroot dpkg-dev file
  bash-completion  # its bash-completion.pc names the folder completions go to
  qt6-wayland
  udev  # its udev.pc names the folder udev reads rules from
  # the real-kernel suite (scripts/vm-test.sh): QEMU, the initramfs's busybox;
  # the kernel itself is fetched with apt-get download, never installed
  qemu-system-x86 busybox-static
  python3  # a real JSON parser for the tools' --json tests
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
