#!/usr/bin/env bash
# Boots Debian's kernel under QEMU on this machine's own root (read-only, under
# a RAM overlay) and runs the real-kernel suite in it (tests/vm/suite.sh): the
# emulated controller as a USB gadget on dummy_hcd, the kernel's hidraw nodes,
# a running udevd with the tree's rule, the tools, the window and the packages.
#
#   scripts/vm-test.sh [--build DIR]             the suite: two boots, the second
#                                                with systemd as init for its cases
#   scripts/vm-test.sh [--build DIR] --run CMD   boot, run CMD as root in the tree, power off
#
# Options: --udcs N (dummy_hcd's UDCs, 2), --full-speed (dummy_hcd's host
# and UDCs at USB full speed, as the controller is, rather than high speed),
# --systemd (with --run: boot with systemd as init, CMD run by a unit of its
# own), --timeout SECONDS (each boot, 900), --keep (leave the run's folder:
# serial logs, shared folder).
# CORVANE_VM_CACHE: where the kernel is kept (~/.cache/corvane-vm; it is
# fetched once by scripts/vm-kernel.sh);
# CORVANE_VM_ACCEL: QEMU's accelerator (tcg; kvm only where it really works:
# never chosen by itself, since a /dev/kvm that opens and makes a VM can
# still hang the guest for good, as nested KVM does on a Firecracker guest,
# the kernel stopping right after its real-mode set-up).
# Exit status: the suite's or CMD's; 1 when the VM hung or stopped without one.
set -euo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd)

build=$tree/build
run=
udcs=2
limit=900
keep=0
speed=
systemd=0
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --run) run=$2; shift 2 ;;
    --udcs) udcs=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --systemd) systemd=1; shift ;;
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

for tool in qemu-system-x86_64 busybox gzip; do
    command -v "$tool" >/dev/null || {
        echo "vm-test: $tool is missing (scripts/setup.sh installs it)" >&2
        exit 1
    }
done

. "$tree/scripts/lib.sh"
make_work
keep_work=$keep

kernel_dir=$("$tree/scripts/vm-kernel.sh")

# The suite installs the Debian packages into the VM: built here when there
# are none yet (in CI, scripts/package.sh runs after the tests).
if [ -z "$run" ] && ! ls "$tree"/build/packages/corvane_*.deb >/dev/null 2>&1; then
    echo "vm-test: no packages in build/packages yet: scripts/package.sh builds them" >&2
    "$tree/scripts/setup.sh" package
    "$tree/scripts/package.sh" >"$work/package.log" 2>&1 || {
        tail -n 30 "$work/package.log" >&2
        echo "vm-test: scripts/package.sh failed" >&2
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

accel=${CORVANE_VM_ACCEL:-tcg}
[ "$accel" = tcg ] && accel=tcg,thread=multi

# boot NAME STAGE2 JOB: boots the VM, whose second stage (PID 1 in the
# overlay root) is STAGE2 and whose job is the script JOB, and follows its
# serial console (in $work/NAME.log) until it powers off. Returns the job's
# exit status; 1 when the VM hung or stopped without one. Four emulated
# CPUs: under full emulation a headless Chromium on two was starved past the
# controller's 1 s reply bound now and then.
boot() {
    local name=$1 stage2=$2 log=$work/$1.log started
    printf '%s\n' "$3" >"$shared/job"
    rm -f "$shared/status"
    started=$(date +%s)
    qemu-system-x86_64 \
        -nodefaults -no-user-config -display none -no-reboot \
        -accel "$accel" -cpu max -smp 4 -m 2048 \
        -kernel "$kernel_dir/vmlinuz" -initrd "$work/initrd.gz" \
        -append "console=ttyS0 quiet panic=-1 corvane.udcs=$udcs $speed corvane.stage2=$stage2" \
        -virtfs "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap" \
        -virtfs "local,path=$shared,mount_tag=out,security_model=none" \
        -serial "file:$log" \
        -pidfile "$work/qemu.pid" -daemonize
    # QEMU runs on by itself (not our child: `tail --pid` sees it end); the
    # cleanup stops it as it stops what `start` started.
    local qemu_pid
    qemu_pid=$(cat "$work/qemu.pid")
    pids+=("$qemu_pid")
    # The serial console as it comes, until the VM powers off or time runs
    # out. Followed in the background: a signal then stops the script at
    # once (bash runs a trap only once the command in the foreground has ended).
    start timeout "$limit" tail -n +1 -f --pid="$qemu_pid" "$log"
    if ! wait "${pids[-1]}"; then
        echo "vm-test: the VM ($name) did not power off within $limit s" >&2
        serial_tail "$log" >&2
        return 1
    fi
    echo "vm-test: the VM ($name) ran $(($(date +%s) - started)) s"
    if [ ! -s "$shared/status" ]; then
        echo "vm-test: the VM ($name) stopped without an exit status" >&2
        serial_tail "$log" >&2
        return 1
    fi
    return "$(cat "$shared/status")"
}

serial_tail() {
    echo "--- last lines of the VM's serial console ($1):"
    tail -n 40 "$1" 2>/dev/null || true
}

# The first boot's second stage is the plain one (tests/vm/guest.sh, no init
# system); the second's is systemd, which runs guest.sh as a unit
# (tests/vm/systemd-init.sh).
plain=$tree/tests/vm/guest.sh
with_systemd=$tree/tests/vm/systemd-init.sh
if [ -n "$run" ]; then
    stage2=$plain
    [ "$systemd" = 0 ] || stage2=$with_systemd
    boot run "$stage2" "$(printf 'export CORVANE_BUILD=%q\n%s\n' "$build" "$run")"
    exit
fi
status=0
boot suite "$plain" "$(printf 'exec %q %q\n' "$tree/tests/vm/suite.sh" "$build")" || status=$?
boot systemd "$with_systemd" "$(printf 'exec %q %q\n' "$tree/tests/vm/suite.sh" "$build")" || status=$?
# Each boot's count closes its output; the sum closes the suite's.
cat "$work/suite.log" "$work/systemd.log" 2>/dev/null | tr -d '\r' |
    awk '/^[0-9]+ passed, [0-9]+ failed$/ { p += $1; f += $3; n++ } END { if (n) print p " passed, " f " failed" }'
exit "$status"
