#!/usr/bin/env bash
# Boots Debian's kernel under QEMU on this machine's own root (read-only, under
# a RAM overlay) and runs the real-kernel suite in it (tests/vm/suite.sh): the
# emulated controller as a USB gadget on dummy_hcd, the kernel's hidraw nodes,
# a running udevd with the tree's rule, the tools, the window and the packages.
#
#   scripts/vm-test.sh [--build DIR]             the suite, one boot
#   scripts/vm-test.sh [--build DIR] --run CMD   boot, run CMD as root in the tree, power off
#
# Options: --udcs N (dummy_hcd's UDCs, 2), --full-speed (dummy_hcd's host
# and UDCs at USB full speed, as the controller is, rather than high speed),
# --timeout SECONDS (the whole boot, 900), --keep (leave the run's folder:
# serial log, shared folder).
# CORVANE_VM_CACHE: where the kernel is kept (~/.cache/corvane-vm);
# CORVANE_VM_ACCEL: QEMU's accelerator (tcg; kvm only where it really works).
# Exit status: the suite's or CMD's; 1 when the VM hung or stopped without one.
set -euo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd)

build=$tree/build
run=
udcs=2
limit=900
keep=0
speed=
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --run) run=$2; shift 2 ;;
    --udcs) udcs=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --full-speed) speed=corvane.full-speed; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "vm-test: unknown argument: $1 (see --help)" >&2; exit 2 ;;
    esac
done
[ -d "$build" ] || { echo "vm-test: no build folder $build (scripts/build.sh makes one)" >&2; exit 2; }
build=$(cd "$build" && pwd)
if [ -z "$run" ] && [ ! -x "$build/tests/vm/test_vm" ]; then
    echo "vm-test: $build has no tests/vm/test_vm: build the tree first (scripts/build.sh)" >&2
    exit 2
fi

for tool in qemu-system-x86_64 busybox dpkg-deb apt-get gzip; do
    command -v "$tool" >/dev/null || {
        echo "vm-test: $tool is missing (scripts/setup.sh installs it)" >&2
        exit 1
    }
done

work=$(mktemp -d -t corvane-vm.XXXXXX)
qemu_pid=
cleanup() {
    local status=$?
    if [ -s "$work/qemu.pid" ]; then
        qemu_pid=$(cat "$work/qemu.pid")
        if kill -0 "$qemu_pid" 2>/dev/null; then
            kill "$qemu_pid" 2>/dev/null || true
            timeout 10 tail --pid="$qemu_pid" -f /dev/null || kill -9 "$qemu_pid" 2>/dev/null || true
        fi
    fi
    if [ "$keep" = 1 ]; then
        echo "vm-test: kept $work" >&2
    else
        rm -rf "$work"
    fi
    exit "$status"
}
trap cleanup EXIT

serial_tail() {
    echo "--- last lines of the VM's serial console ($work/serial.log):"
    tail -n 40 "$work/serial.log" 2>/dev/null || true
}

# Debian's kernel: the package linux-image-amd64 depends on, downloaded (never
# installed here) and cut down to the kernel and the modules the VM loads.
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
        echo "vm-test: apt knows no linux-image-amd64 and none is cached in $cache; run apt-get update" >&2
        exit 1
    }
fi
if [ ! -f "$kernel_dir/vmlinuz" ]; then
    echo "vm-test: fetching $package $version into $kernel_dir"
    mkdir -p "$work/download" "$cache"
    (cd "$work/download" && apt-get download -q "$package=$version" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
    deb=$(ls "$work"/download/*.deb 2>/dev/null | head -n 1 || true)
    [ -n "$deb" ] || { echo "vm-test: apt-get download $package=$version fetched nothing" >&2; exit 1; }
    dpkg-deb -x "$deb" "$work/kernel"
    # The modules' folder: lib/modules, or usr/lib/modules where /usr is
    # merged (Debian 13 on); whichever the package has.
    base=
    for b in "$work/kernel" "$work/kernel/usr"; do
        [ -d "$b/lib/modules" ] && base=$b && break
    done
    [ -n "$base" ] || { echo "vm-test: $package has neither lib/modules nor usr/lib/modules" >&2; exit 1; }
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

# The suite installs the Debian packages into the VM: built here when there
# are none yet (in CI, scripts/package.sh runs after the tests).
if [ -z "$run" ] && ! ls "$tree"/build/packages/corvane_*.deb >/dev/null 2>&1; then
    echo "vm-test: no packages in build/packages yet: scripts/package.sh builds them"
    "$tree/scripts/setup.sh" package
    "$tree/scripts/package.sh" >"$work/package.log" 2>&1 || {
        tail -n 30 "$work/package.log"
        echo "vm-test: scripts/package.sh failed"
        exit 1
    }
fi

# The initramfs: busybox, the modules and tests/vm/init.
initramfs=$work/initramfs
mkdir -p "$initramfs/bin"
cp "$(command -v busybox)" "$initramfs/bin/busybox"
cp -r "$kernel_dir/lib" "$initramfs/"
install -m 0755 "$tree/tests/vm/init" "$initramfs/init"
(cd "$initramfs" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) | gzip -1 >"$work/initrd.gz"

# What the VM runs, in the folder it shares with the host.
shared=$work/shared
mkdir -p "$shared"
printf '%s\n' "$tree" >"$shared/tree"
printf '%s\n' "$build" >"$shared/build"
if [ -n "$run" ]; then
    printf 'export CORVANE_BUILD=%q\n%s\n' "$build" "$run" >"$shared/job"
else
    printf 'exec %q %q\n' "$tree/tests/vm/suite.sh" "$build" >"$shared/job"
fi

accel=${CORVANE_VM_ACCEL:-tcg}
[ "$accel" = tcg ] && accel=tcg,thread=multi
started=$(date +%s)
qemu-system-x86_64 \
    -nodefaults -no-user-config -display none -no-reboot \
    -accel "$accel" -cpu max -smp 2 -m 2048 \
    -kernel "$kernel_dir/vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1 corvane.udcs=$udcs $speed corvane.stage2=$tree/tests/vm/guest.sh" \
    -virtfs "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=$shared,mount_tag=out,security_model=none" \
    -serial "file:$work/serial.log" \
    -pidfile "$work/qemu.pid" -daemonize
qemu_pid=$(cat "$work/qemu.pid")

# The serial console as it comes, until the VM powers off or time runs out.
if ! timeout "$limit" tail -n +1 -f --pid="$qemu_pid" "$work/serial.log"; then
    echo "vm-test: the VM did not power off within $limit s"
    serial_tail
    exit 1
fi
echo "vm-test: the VM ran $(($(date +%s) - started)) s"
if [ ! -s "$shared/status" ]; then
    echo "vm-test: the VM stopped without an exit status"
    serial_tail
    exit 1
fi
# The suite's count closes the output.
[ -n "$run" ] || tr -d '\r' <"$work/serial.log" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1 || true
exit "$(cat "$shared/status")"
