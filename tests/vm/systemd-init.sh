#!/bin/bash
# The VM's second stage for the cases that need a real systemd (see
# tests/vm/init, which switches into it as PID 1): writes a target whose one
# unit runs tests/vm/guest.sh (the job, its status, the power-off), then
# becomes systemd, which boots the overlay root up to that target with its
# own journal and udevd. The console is the serial line the host follows.
set -u
tree=$(cd "$(dirname "$0")/../.." && pwd)
units=/etc/systemd/system
mkdir -p "$units"
cat >"$units/corvane-vm.service" <<UNIT
[Unit]
Description=corvane's real-kernel cases under systemd
Wants=systemd-udevd.service systemd-journald.service
After=basic.target systemd-udevd.service systemd-journald.service

[Service]
Type=exec
ExecStart=$tree/tests/vm/guest.sh
StandardInput=null
StandardOutput=tty
StandardError=inherit
TTYPath=/dev/console
UNIT
cat >"$units/corvane-vm.target" <<UNIT
[Unit]
Description=corvane's real-kernel cases under systemd
Requires=corvane-vm.service
After=corvane-vm.service
AllowIsolate=yes
UNIT
# The host's root is read with the rights of whoever booted the VM: a user's
# VM cannot look into the host's root-only folders. /var/lib/private, where
# systemd keeps the state folders of units with DynamicUser=, starts empty
# here (a tmpfs), as on a new machine, so that it can take the station's.
mkdir -p /var/lib/private
mount -t tmpfs -o mode=0700 private /var/lib/private
exec /lib/systemd/systemd --unit=corvane-vm.target --show-status=false
