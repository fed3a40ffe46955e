#!/usr/bin/env bash
# Installs the Debian packages corvane needs, by what they are for:
#   scripts/setup.sh run       build and run it (scripts/run.sh)
#   scripts/setup.sh test      that, and what the tests need (scripts/test.sh; the default)
#   scripts/setup.sh package   build the Debian packages and check them (scripts/package*.sh)
#   scripts/setup.sh fuzz      the tests' set and clang (scripts/fuzz.sh)
#   scripts/setup.sh docs      the run's set (scripts/screenshot.sh)
#   scripts/setup.sh fresh     mmdebstrap, for a pristine root (scripts/fresh-check.sh)
# Several at once: scripts/setup.sh test package. Does nothing when all are
# there; else says what it will install and how much, then installs it with
# no question asked (apt-get as root, or through sudo).
set -euo pipefail

# A name "A|B" is a package that Debian's releases call differently: the
# first of them that is installed, or else the first that apt has, is taken.
# These are the only names that differ; nothing else here knows a release.
udev_pc="systemd-dev|udev"  # udev.pc, which names udev's folder: systemd-dev from Debian 13 on

# Building: compiler, libraries (libsodium: SHA-256 and Ed25519; SQLite and
# libpq: the records of flashes; libsystemd: the station's journal entries;
# libcurl and nlohmann-json: a release feed's HTTPS and JSON),
# help2man (the build writes the tools' man pages), Qt's SVG module (the
# build draws the scalable icon), udev.pc (where the udev rule goes).
# Running: a font with the Chinese of the About box and menu, Wayland for
# Wayland desktops; with no display, a virtual X server, a window manager
# (the pictures show the window framed, as a desktop does), xdotool to press
# the window's buttons and ImageMagick's import for its pictures.
run=(
  build-essential cmake pkg-config "$udev_pc"
  libhidapi-dev libudev-dev libsodium-dev libsqlite3-dev libpq-dev libsystemd-dev qt6-base-dev qt6-svg-dev libgl-dev help2man
  libcurl4-openssl-dev nlohmann-json3-dev
  fonts-wqy-microhei qt6-wayland
  xvfb openbox xdotool imagemagick
)
test=(
  "${run[@]}"
  libgtest-dev libgmock-dev libxcb1-dev
  umockdev libumockdev-dev
  # the real-kernel suite (scripts/vm-test.sh): QEMU, the initramfs's busybox,
  # udevd inside the VM, xvfb-run's xauth; the kernel itself is fetched with
  # apt-get download, never installed
  qemu-system-x86 busybox-static udev xauth
  systemd  # the suite's second boot, with systemd as PID 1, runs the station's unit
  python3  # a real JSON parser for the tools' --json tests
  strace   # every process the tools start calls execve (skipped without it)
  jq       # docs/examples/'s reader of the event stream with jq
  postgresql  # a real server for the records' tests (started by them, in a folder of their own)
  # the browser flasher (web/): Debian's emscripten builds its WebAssembly
  # module, with libsodium built from Debian's source package (autoconf,
  # automake and libtool make its configure); node runs the module's tests,
  # Chromium runs the page in the real-kernel suite (driven by python3 over
  # the DevTools pipe)
  emscripten nodejs chromium autoconf automake libtool
  openssl  # the feed's tests make a CA of their own for their HTTPS host (python3's)
  npm  # installs tuf-js, the other TUF client that reads a feed of ours (tests/feed/interop)
)
# What debian/control's Build-Depends and dpkg-buildpackage need, lintian,
# and what scripts/package-check.sh uses on the installed packages.
package=(
  build-essential dpkg-dev debhelper cmake pkg-config
  libhidapi-dev libudev-dev libsodium-dev libsqlite3-dev libpq-dev libsystemd-dev qt6-base-dev qt6-svg-dev libgl-dev help2man
  libcurl4-openssl-dev nlohmann-json3-dev
  "$udev_pc"  # its udev.pc names the folder udev reads rules from
  bash-completion  # its bash-completion.pc names the folder completions go to
  lintian file desktop-file-utils appstream man-db
  xvfb xdotool
)
fuzz=("${test[@]}" clang libclang-rt-dev)
docs=("${run[@]}")
fresh=(mmdebstrap)

[ $# -gt 0 ] || set -- test
sets="$*"
wanted=()
for set in "$@"; do
  case $set in
    run) wanted+=("${run[@]}") ;;
    test) wanted+=("${test[@]}") ;;
    package) wanted+=("${package[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    docs) wanted+=("${docs[@]}") ;;
    fresh) wanted+=("${fresh[@]}") ;;
    *) echo "setup.sh: no set of packages called '$set' (run, test, package, fuzz, docs, fresh)" >&2; exit 2 ;;
  esac
done

# A name counts as installed when a package of that name is, or an installed
# package provides it (NodeSource's nodejs provides npm, and conflicts with
# Debian's).
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" ||
    dpkg-query -W -f='${Status}|${Provides}\n' 2>/dev/null |
      awk -F'|' -v name="$1" '$1 ~ /install ok installed/ { n = split($2, p, /, */); for (i = 1; i <= n; i++) { split(p[i], w, " "); if (w[1] == name) found = 1 } } END { exit !found }'
}
known() {  # known NAME: apt has a version of it to install
  local candidate
  candidate=$(apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" { print $2 }')
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}
sudo=()
apt() {
  if [ "$(id -u)" -ne 0 ] && [ ${#sudo[@]} -eq 0 ]; then
    command -v sudo >/dev/null || {
      echo "setup.sh: for $sets, these Debian packages are missing: ${missing[*]}" >&2
      echo "setup.sh: installing them needs root, and there is no sudo here; as root: scripts/setup.sh $sets" >&2
      exit 1
    }
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o Dpkg::Use-Pty=0 "$@"
}
updated=
update() {
  [ -z "$updated" ] || return 0
  echo "setup.sh: updating apt's package lists first"
  apt update >/dev/null
  updated=yes
}

# "A|B" becomes the first name this release's apt knows, whether installed or
# not (Debian 13 has udev without udev.pc); without package lists, apt knows
# none, and they are fetched first.
started=$SECONDS
names=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do names+=("$p"); done
for pass in 1 2; do
  unknown=()
  for i in "${!names[@]}"; do
    [[ ${names[i]} == *"|"* ]] || continue
    for name in ${names[i]//|/ }; do
      if known "$name"; then names[i]=$name; break; fi
    done
    [[ ${names[i]} != *"|"* ]] || unknown+=("${names[i]}")
  done
  [ ${#unknown[@]} -gt 0 ] || break
  if [ "$pass" = 2 ]; then
    echo "setup.sh: apt knows none of ${unknown[*]//|/ or }" >&2
    exit 1
  fi
  missing=("${unknown[@]}")
  update
done

missing=()
for p in "${names[@]}"; do installed "$p" || missing+=("$p"); done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup.sh: for $sets, ${#missing[@]} Debian packages are missing: ${missing[*]}"
update

# How much: the packages apt will add with what they need, what it has to
# download (less what its cache holds) and what they take on disk, in MB of
# 1,000,000 bytes as apt itself counts them (Installed-Size is in KiB).
mapfile -t new < <(apt -s install --no-install-recommends "${missing[@]}" | awk '/^Inst /{print $2 "=" substr($3, 2)}')
download=$(apt -qq --print-uris install --no-install-recommends "${missing[@]}" | awk '{s += $3} END {printf "%.0f", s / 1e6}')
disk=0
[ ${#new[@]} -eq 0 ] || disk=$(apt-cache show --no-all-versions "${new[@]}" 2>/dev/null | awk '/^Installed-Size:/{s += $2} END {printf "%.0f", s * 1024 / 1e6}')
echo "setup.sh: installing them with what they need: ${#new[@]} packages, $download MB to download, $disk MB on disk"
apt install -y --no-install-recommends "${missing[@]}"
echo "setup.sh: installed in $((SECONDS - started)) s"
