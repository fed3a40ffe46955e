#!/bin/bash
# The VM's second stage, PID 1 in the overlay over the host's root (see
# tests/vm/init): mounts what a system has, starts udevd with the tree's udev
# rule, runs the job the host left in the shared folder (/run/vm/job), keeps
# its exit status in /run/vm/status and powers the VM off. Under systemd
# (tests/vm/systemd-init.sh) it is a unit's program instead: systemd has
# mounted the system's folders and runs udevd and the journal.
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8 SYSTEMD_PAGER=cat TERM=dumb
if [ $$ = 1 ]; then
    # The root may have no init system (a minimal Debian has no poweroff);
    # the busybox that the initramfs comes from has one, and -f asks no init.
    off() { sync; busybox poweroff -f; echo o >/proc/sysrq-trigger; }
    mount -t tmpfs -o mode=0755 run /run
    mount -t tmpfs -o mode=1777 tmp /tmp
    mkdir -p /dev/pts /dev/shm
    ln -sf /proc/self/fd /dev/fd
    ln -sf /proc/self/fd/0 /dev/stdin
    ln -sf /proc/self/fd/1 /dev/stdout
    ln -sf /proc/self/fd/2 /dev/stderr
    mount -t devpts -o gid=5,mode=0620,ptmxmode=0666 devpts /dev/pts
    mount -t tmpfs -o mode=1777 shm /dev/shm
    mount -t configfs configfs /sys/kernel/config
    hostname corvane-vm
else
    off() { sync; systemctl poweroff --force --force; }
fi

# When QEMU runs as a user, the host's /root is not theirs to read: root
# here gets a home of its own then.
ls /root >/dev/null 2>&1 || { mkdir -p /tmp/root-home; export HOME=/tmp/root-home; }
# root's runtime folder, as a login would make it (Qt asks for one).
export XDG_RUNTIME_DIR=/run/user/0
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
mkdir -p /run/vm
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /run/vm; then
    echo "vm: cannot mount the shared folder (9p tag out)"
    off
fi

# udevd sees the tree's rule and no other copy of it (an installed package's
# or cmake --install's, from the host's root).
tree=$(cat /run/vm/tree)
rm -f {/lib,/usr/lib,/usr/local/lib}/udev/rules.d/70-tessaro-bootloader.rules
install -D -m 0644 "$tree/packaging/70-tessaro-bootloader.rules" /etc/udev/rules.d/70-tessaro-bootloader.rules
if [ $$ = 1 ]; then
    /lib/systemd/systemd-udevd --daemon
else
    udevadm control --reload-rules
fi
udevadm trigger --action=add
udevadm settle --timeout=30

(cd "$tree" && bash /run/vm/job)
echo $? >/run/vm/status.new
mv /run/vm/status.new /run/vm/status
sync
umount /run/vm
off
