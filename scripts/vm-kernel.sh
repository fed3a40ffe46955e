#!/usr/bin/env bash
# Fetches Debian's kernel for the real-kernel suite (scripts/vm-test.sh) into
# a cache, once: the package linux-image-amd64 depends on, downloaded with
# apt-get download (never installed) and cut down to the kernel and the
# modules the VM loads. Prints the kernel's folder (vmlinuz, lib/modules) on
# stdout, and what it does on stderr.
#   scripts/vm-kernel.sh
# CORVANE_VM_CACHE: where the kernel is kept (~/.cache/corvane-vm).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
for tool in busybox dpkg-deb apt-get apt-cache; do
    command -v "$tool" >/dev/null || {
        echo "vm-kernel: $tool is missing (scripts/setup.sh installs it)" >&2
        exit 1
    }
done
make_work

# The modules the VM loads (with what they depend on).
modules=(virtio_pci 9pnet_virtio 9p overlay configfs libcomposite usb_f_hid usbhid hid_generic dummy_hcd)
cache=${CORVANE_VM_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/corvane-vm}
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}
package=$(kernel_package)
if [ -z "$package" ] && [ "$(id -u)" = 0 ] && ! ls -d "$cache"/linux-image-* >/dev/null 2>&1; then
    apt-get update -q >/dev/null || true
    package=$(kernel_package)
fi
version=
[ -z "$package" ] || version=$(apt-cache show --no-all-versions "$package" 2>/dev/null | awk '$1 == "Version:" { print $2; exit }')
if [ -n "$version" ]; then
    kernel_dir=$cache/${package}_$version
else
    # No package lists (apt-get update not run): any kernel fetched before.
    kernel_dir=$(ls -d "$cache"/linux-image-* 2>/dev/null | sort -V | tail -n 1 || true)
    [ -n "$kernel_dir" ] || {
        echo "vm-kernel: apt knows no linux-image-amd64 and none is cached in $cache; run apt-get update" >&2
        exit 1
    }
fi
if [ ! -f "$kernel_dir/vmlinuz" ]; then
    echo "vm-kernel: fetching $package $version into $kernel_dir" >&2
    mkdir -p "$work/download" "$cache"
    (cd "$work/download" && apt-get download -q "$package=$version" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2 || true)
    deb=$(ls "$work"/download/*.deb 2>/dev/null | head -n 1 || true)
    [ -n "$deb" ] || { echo "vm-kernel: apt-get download $package=$version fetched nothing" >&2; exit 1; }
    dpkg-deb -x "$deb" "$work/kernel"
    # The modules' folder: lib/modules, or usr/lib/modules where /usr is
    # merged (Debian 13 on); whichever the package has.
    base=
    for b in "$work/kernel" "$work/kernel/usr"; do
        [ -d "$b/lib/modules" ] && base=$b && break
    done
    [ -n "$base" ] || { echo "vm-kernel: $package has neither lib/modules nor usr/lib/modules" >&2; exit 1; }
    release=$(ls "$base/lib/modules")
    busybox depmod -b "$base" "$release"
    kept=$work/kernel-kept
    mkdir -p "$kept/lib/modules/$release"
    # Each module with what it depends on, by modules.dep (names match with - or _).
    # Compressed modules (.ko.xz, Debian 13 on) are kept uncompressed: the
    # initramfs's busybox loads plain ones.
    for m in "${modules[@]}"; do
        awk -v m="$m" -F: '{ n = $1; sub(/.*\//, "", n); sub(/\.ko.*/, "", n); gsub(/-/, "_", n)
                           if (n == m) { print $1; print $2; exit } }' "$base/lib/modules/$release/modules.dep"
    done | tr ' ' '\n' | sed '/^$/d' | sort -u | while read -r ko; do
        install -D -m 0644 "$base/lib/modules/$release/$ko" "$kept/lib/modules/$release/$ko"
        case $ko in *.xz) busybox unxz "$kept/lib/modules/$release/$ko" ;; esac
    done
    cp "$base/lib/modules/$release"/modules.{builtin,builtin.modinfo,order} "$kept/lib/modules/$release/"
    busybox depmod -b "$kept" "$release"
    cp "$work/kernel/boot/vmlinuz-$release" "$kept/vmlinuz"
    rm -rf "$work/kernel" "$work/download"
    # Into place whole; another run that got there first wins.
    staging=$(mktemp -d "$cache/.new.XXXXXX")
    cp -r "$kept"/. "$staging"
    mv -T "$staging" "$kernel_dir" 2>/dev/null || rm -rf "$staging"
fi

echo "$kernel_dir"
