#!/usr/bin/env bash
# Installs the Debian packages corvane needs, by what they are for:
#   scripts/setup.sh run       build and run it (scripts/run.sh)
#   scripts/setup.sh test      that, and what the tests need (scripts/test.sh; the default)
#   scripts/setup.sh package   build the Debian packages and check them (scripts/package*.sh)
#   scripts/setup.sh fuzz      the tests' set and clang (scripts/fuzz.sh)
#   scripts/setup.sh docs      the run's set and a window manager (scripts/screenshot.sh)
# Several at once: scripts/setup.sh test package. Does nothing when all are
# there; else says what it will install and how much, then installs it with
# no question asked (apt-get as root, or through sudo).
set -euo pipefail

# Building: compiler, libraries, help2man (the build writes the tools' man
# pages), Qt's SVG module (the build draws the scalable icon). Running: a
# font with the Chinese of the About box and menu, Wayland for Wayland
# desktops; with no display, a virtual X server, xdotool to press the
# window's buttons and ImageMagick's import for its pictures.
run=(
  build-essential cmake pkg-config
  libhidapi-dev libudev-dev qt6-base-dev qt6-svg-dev libgl-dev help2man
  fonts-wqy-microhei qt6-wayland
  xvfb xdotool imagemagick
)
test=(
  "${run[@]}"
  libgtest-dev libgmock-dev libxcb1-dev
  umockdev libumockdev-dev
  # the real-kernel suite (scripts/vm-test.sh): QEMU, the initramfs's busybox,
  # udevd inside the VM; the kernel itself is fetched with apt-get download,
  # never installed
  qemu-system-x86 busybox-static udev
  python3  # a real JSON parser for the tools' --json tests
)
# What debian/control's Build-Depends and dpkg-buildpackage need, lintian,
# and what scripts/package-check.sh uses on the installed packages.
package=(
  build-essential dpkg-dev debhelper cmake pkg-config
  libhidapi-dev libudev-dev qt6-base-dev qt6-svg-dev libgl-dev help2man
  udev  # its udev.pc names the folder udev reads rules from
  bash-completion  # its bash-completion.pc names the folder completions go to
  lintian file desktop-file-utils appstream man-db
  xvfb xdotool
)
fuzz=("${test[@]}" clang libclang-rt-14-dev)
docs=("${run[@]}" openbox)

[ $# -gt 0 ] || set -- test
wanted=()
for set in "$@"; do
  case $set in
    run) wanted+=("${run[@]}") ;;
    test) wanted+=("${test[@]}") ;;
    package) wanted+=("${package[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    docs) wanted+=("${docs[@]}") ;;
    *) echo "setup.sh: no set of packages called '$set' (run, test, package, fuzz, docs)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || {
    echo "setup.sh: for $*, these Debian packages are missing: ${missing[*]}" >&2
    echo "setup.sh: installing them needs root, and there is no sudo here; as root: scripts/setup.sh $*" >&2
    exit 1
  }
  sudo=(sudo)
fi
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o Dpkg::Use-Pty=0)
started=$SECONDS
echo "setup.sh: for $*, ${#missing[@]} Debian packages are missing: ${missing[*]}"
echo "setup.sh: updating apt's package lists first"
"${apt[@]}" update >/dev/null

# How much: the packages apt will add with what they need, what it has to
# download (less what its cache holds) and what they take on disk.
mapfile -t new < <("${apt[@]}" -s install --no-install-recommends "${missing[@]}" | awk '/^Inst /{print $2 "=" substr($3, 2)}')
download=$("${apt[@]}" -qq --print-uris install --no-install-recommends "${missing[@]}" | awk '{s += $3} END {printf "%.0f", s / 1e6}')
disk=0
[ ${#new[@]} -eq 0 ] || disk=$(apt-cache show --no-all-versions "${new[@]}" 2>/dev/null | awk '/^Installed-Size:/{s += $2} END {printf "%.0f", s / 1024}')
echo "setup.sh: installing them with what they need: ${#new[@]} packages, $download MB to download, $disk MB on disk"
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"
echo "setup.sh: installed in $((SECONDS - started)) s"
