#!/bin/bash
# The real-kernel suite, run as root inside the VM that scripts/vm-test.sh
# boots (udevd running with the tree's rule in /etc/udev/rules.d; dummy_hcd's
# UDCs dummy_udc.0 and dummy_udc.1): controllers are corvane-emulator
# --usb-gadget processes, reached through the kernel's hidraw nodes.
#   tests/vm/suite.sh BUILD_DIR [PATTERN]    (only the cases whose name matches)
# Ends in "N passed, N failed"; exit status 1 when any case failed.
set -uo pipefail
build=$1
only=${2:-}
tree=$(cd "$(dirname "$0")/../.." && pwd)
emulator=${CORVANE_VM_EMULATOR:-$build/emulator/corvane-emulator}
cli=$build/tools/corvane-cli
mtp_tool=$build/tools/corvane-mtp
rule=70-tessaro-bootloader.rules
# One case runner and one clean-up with the scripts: each case in a process
# group of its own, bounded; every controller unplugged after it.
. "$tree/scripts/lib.sh"
make_work
chmod 755 "$work"  # the access cases' users read the image from here
check_only=$only
check_bound=300
after_check() { unplug_all; }

fail() {
    echo "$*"
    return 1
}

# plug SERIAL [UDC [EMULATOR OPTION...]]: a controller as a USB gadget, its
# flash kept in $work/SERIAL.flash, its output in $work/SERIAL.out; returns
# once udev has applied its rules to the controller's hidraw node.
plug() {
    local serial=$1 udc=${2:-dummy_udc.0}
    shift 2 || shift $#
    "$emulator" --usb-gadget="$udc" --serial "$serial" --flash "$work/$serial.flash" "$@" >"$work/$serial.out" 2>&1 &
    echo $! >"$work/$serial.pid"
    timeout 20 grep -q -m1 '^plugged' <(tail -f --pid="$!" "$work/$serial.out") ||
        fail "emulator $serial on $udc: no plugged line: $(cat "$work/$serial.out")" || return 1
    node_of "$serial" >/dev/null
}

unplug() {
    local pid
    pid=$(cat "$work/$1.pid" 2>/dev/null) || return 0
    kill "$pid" 2>/dev/null && timeout 20 tail --pid="$pid" -f /dev/null
    rm -f "$work/$1.pid"
}

unplug_all() {
    local p
    for p in "$work"/*.pid; do
        [ -e "$p" ] || continue
        p=${p##*/}
        unplug "${p%.pid}"
    done
}

# The hidraw node of the controller with this serial, once udev has
# initialised it (its rules applied); fails after 20 s.
node_of() {
    local deadline=$((SECONDS + 20)) h usb
    while :; do
        for h in /sys/class/hidraw/hidraw*; do
            [ -e "$h" ] || continue
            usb=$(dirname "$(dirname "$(readlink -f "$h/device")")")
            if [ "$(cat "$usb/serial" 2>/dev/null)" = "$1" ] &&
                udevadm info --query=property "$h" 2>/dev/null | grep -q '^USEC_INITIALIZED='; then
                echo "/dev/${h##*/}"
                return 0
            fi
        done
        [ "$SECONDS" -lt "$deadline" ] || fail "no initialised hidraw node for serial $1" || return 1
        udevadm settle --timeout=1
        sleep 0.05
    done
}

# another_vendor: a HID device of another vendor (1234:5678) on dummy_udc.1,
# as a bare configfs gadget; prints its hidraw node.
another_vendor() {
    local g=/sys/kernel/config/usb_gadget/vm-other
    mkdir -p "$g/strings/0x409" "$g/functions/hid.0" "$g/configs/c.1"
    echo 0x1234 >"$g/idVendor"
    echo 0x5678 >"$g/idProduct"
    echo OTHER1 >"$g/strings/0x409/serialnumber"
    echo 64 >"$g/functions/hid.0/report_length"
    printf '\x06\x00\xff\x09\x01\xa1\x01\x15\x00\x26\xff\x00\x75\x08\x95\x40\x09\x01\x81\x02\x95\x40\x09\x01\x91\x02\xc0' \
        >"$g/functions/hid.0/report_desc"
    ln -s "$g/functions/hid.0" "$g/configs/c.1/"
    echo dummy_udc.1 >"$g/UDC"
    node_of OTHER1
}

remove_another_vendor() {
    local g=/sys/kernel/config/usb_gadget/vm-other
    [ -d "$g" ] || return 0
    echo "" >"$g/UDC"
    rm -f "$g/configs/c.1/hid.0"
    rmdir "$g/configs/c.1" "$g/functions/hid.0" "$g/strings/0x409" "$g"
}

# A random image filling the application region, packed, and how to tell
# that a controller's flash holds it.
head -c 15744 /dev/urandom >"$work/image.bin"
"$mtp_tool" pack "$work/image.bin" -o "$work/image.mtp" >/dev/null || {
    echo "suite: cannot pack a test image" >&2
    exit 1
}
holds_image() {
    cmp -n 15744 "$work/image.bin" "$work/$1.flash" || fail "$1's flash does not hold the image"
}

# Users for the access cases: one in the group plugdev, one not; neither has
# a seat. The tools are copied where they can reach them (the build folder
# may be in root's home).
# Written into /etc/passwd and /etc/group directly: useradd needs
# /etc/shadow and /etc/gshadow, which QEMU, run by a user rather than root,
# cannot read from the host's root.
add_user() {  # add_user NAME ID [GROUP]: a user of its own group, and in GROUP too
    id "$1" >/dev/null 2>&1 && return 0
    echo "$1:x:$2:$2::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
    echo "$1:x:$2:" >>/etc/group
    [ -z "${3:-}" ] && return 0
    awk -F: -v OFS=: -v g="$3" -v u="$1" '$1 == g { $4 = ($4 == "" ? u : $4 "," u) } 1' /etc/group >/tmp/group.new &&
        cat /tmp/group.new >/etc/group && rm -f /tmp/group.new
}
add_user flasher 2901 plugdev
add_user outsider 2902
mkdir -p /opt/vm-tools
cp "$cli" "$build"/ispdll/libispdll.so* /opt/vm-tools/
as() {
    local user=$1
    shift
    setpriv --reuid="$user" --regid="$user" --init-groups env -u XDG_RUNTIME_DIR LD_LIBRARY_PATH=/opt/vm-tools "$@"
}

# ---- the rule

case_rule_grants_the_controller() {
    plug RULE1 || return 1
    local node info
    node=$(node_of RULE1)
    info=$(udevadm info "$node")
    echo "$info"
    [ "$(stat -c '%G %a' "$node")" = "plugdev 660" ] || fail "$node: $(stat -c '%U:%G %a' "$node"), not group plugdev 0660"
    grep -q '^E: CURRENT_TAGS=.*:uaccess:' <<<"$info" || fail "no uaccess tag on $node"
    grep -q "^P: /devices/platform/dummy_hcd\.[0-9]/usb[0-9]*/[0-9]*-1/[0-9]*-1:1\.0/0003:04D9:8022\.[0-9A-F]*/hidraw/hidraw[0-9]*$" <<<"$info" ||
        fail "not a USB device's hidraw node"
}

case_rule_ignores_another_vendor() {
    local node info mode
    node=$(another_vendor) || { remove_another_vendor; return 1; }
    info=$(udevadm info "$node")
    mode=$(stat -c '%U:%G %a' "$node")
    remove_another_vendor
    echo "$info"
    grep -q '^P: .*/0003:1234:5678\.' <<<"$info" || fail "not the other vendor's node" || return 1
    [ "$mode" = "root:root 600" ] || fail "$node: $mode, not root's alone"
    ! grep -q uaccess <<<"$info" || fail "another vendor's node has the uaccess tag"
}

# ---- the tools

case_tools_list_info_flash() {
    plug TOOLS1 || return 1
    local node out
    node=$(node_of TOOLS1)
    out=$("$cli" list) || fail "list: $out" || return 1
    echo "$out"
    grep -q "^$node.*TOOLS1" <<<"$out" || fail "list does not show $node with serial TOOLS1"
    out=$("$cli" --json info) || fail "info: $out" || return 1
    echo "$out"
    grep -q "\"where\":\"$node\",\"serial\":\"TOOLS1\",\"emulated\":false" <<<"$out" || fail "info does not name $node"
    out=$("$cli" flash "$work/image.mtp" 2>&1) || fail "flash: $out" || return 1
    echo "$out"
    holds_image TOOLS1 || return 1
    # Starting the program is a real disconnect: the bootloader's device is
    # gone from the bus, its node with it.
    timeout 20 tail --pid="$(cat "$work/TOOLS1.pid")" -f /dev/null || fail "the emulator still runs after the start"
    [ ! -e "$node" ] || fail "$node is still there after the start"
    out=$("$cli" list 2>&1)
    grep -q TOOLS1 <<<"$out" && fail "list still shows the started controller: $out"
    true
}

# Protocol 2 through the gadget: a format 2 file for the controller's board
# is verified by SHA-256 and kept; after a re-plug on the same flash the
# controller names its board and the version, and starts it.
case_tools_protocol2_flash_kept_across_replug() {
    "$mtp_tool" pack "$work/image.bin" -o "$work/image-v2.mtp" --version 2.1.0 --board 5 >/dev/null ||
        fail "cannot pack a format 2 image" || return 1
    plug PROTO2 dummy_udc.0 --board 5 || return 1
    local out
    out=$("$cli" flash "$work/image-v2.mtp" 2>&1) || fail "flash: $out" || return 1
    echo "$out"
    grep -q "file: version 2.1.0, board 5; controller: version none or unknown, board 5" <<<"$out" ||
        fail "flash does not name both versions"
    holds_image PROTO2 || return 1
    timeout 20 tail --pid="$(cat "$work/PROTO2.pid")" -f /dev/null || fail "the emulator still runs after the start"
    rm -f "$work/PROTO2.pid"
    plug PROTO2 dummy_udc.0 --board 5 || return 1
    out=$("$cli" info 2>&1) || fail "info: $out" || return 1
    echo "$out"
    grep -q "protocol 2," <<<"$out" || fail "info does not say protocol 2"
    grep -q "verified application: yes" <<<"$out" || fail "the verified application was not kept"
    grep -q "board 5, application version 2.1.0" <<<"$out" || fail "info does not name board 5 and 2.1.0"
    out=$("$cli" start 2>&1) || fail "start: $out" || return 1
    timeout 20 tail --pid="$(cat "$work/PROTO2.pid")" -f /dev/null || fail "the emulator still runs after start"
    true
}

# A real unplug mid-flash through the tool: the stage's status, and the
# next flash after re-plugging succeeds.
case_tools_real_unplug_mid_program() {
    plug UNPLUG1 dummy_udc.0 --fault vanish@60 || return 1
    local out status=0
    out=$(timeout 30 "$cli" flash "$work/image.mtp" 2>&1) || status=$?
    echo "$out"
    [ "$status" = 6 ] || fail "flash ended with status $status, not 6 (program)"
    grep -q "PartialProgram" <<<"$out" || fail "the error does not name the step"
    unplug UNPLUG1
    plug UNPLUG1 || return 1
    "$cli" flash "$work/image.mtp" || fail "the flash after re-plugging failed"
    holds_image UNPLUG1
}

case_killed_tool_leaves_the_controller_free() {
    # The controller stops taking reports for 2.5 s mid-program: the tool
    # is killed while it waits there, holding the node.
    plug KILL1 dummy_udc.0 --fault pause@60 || return 1
    "$cli" flash "$work/image.mtp" >"$work/kill.out" 2>&1 &
    local holder=$!
    timeout 30 grep -q -m1 '^paused after report' <(tail -f --pid="$holder" "$work/KILL1.out") ||
        { kill -KILL "$holder"; fail "the controller never paused: $(cat "$work/kill.out")"; return 1; }
    kill -KILL "$holder"
    wait "$holder"
    [ $? = 137 ] || fail "the tool was not killed mid-flash: $(cat "$work/kill.out")"
    "$cli" flash "$work/image.mtp" || fail "the next flash failed"
    holds_image KILL1
}

case_two_controllers_flash_all() {
    plug GANG1 dummy_udc.0 || return 1
    plug GANG2 dummy_udc.1 || return 1
    "$cli" list
    "$cli" --all flash "$work/image.mtp" || fail "flash --all failed"
    holds_image GANG1 || return 1
    holds_image GANG2
}

# ---- access without a seat (the rule's group)

case_access_group_member_flashes() {
    plug ACCESS1 || return 1
    as flasher id
    as flasher /opt/vm-tools/corvane-cli info || fail "a plugdev member cannot run info" || return 1
    as flasher /opt/vm-tools/corvane-cli flash "$work/image.mtp" || fail "a plugdev member cannot flash" || return 1
    holds_image ACCESS1
}

case_access_non_member_is_told_rule_and_group() {
    plug ACCESS2 || return 1
    local out status=0
    out=$(as outsider /opt/vm-tools/corvane-cli info 2>&1) || status=$?
    echo "$out"
    [ "$status" = 3 ] || fail "status $status, not 3"
    grep -q "$rule" <<<"$out" || fail "the message does not name the rule"
    grep -q "plugdev" <<<"$out" || fail "the message does not name the group"
}

# ---- the library, the udev source and the window (tests/vm/vm_test.cpp)

case_library_and_udev_source() {
    QT_QPA_PLATFORM=offscreen "$build/tests/vm/test_vm" --gtest_brief=1 --gtest_filter='RealKernel.*:*/RealUnplug.*:RealUdev.*'
}

case_window_under_xvfb() {
    QT_QPA_PLATFORM=xcb timeout 120 xvfb-run -a "$build/tests/vm/test_vm" --gtest_brief=1 --gtest_filter='RealWindow.*'
}

# ---- the packages, with a live udevd

case_packages_grant_without_replug_and_purge_takes_away() {
    local debs=("$tree"/build/packages/corvane_*.deb "$tree"/build/packages/libispdll1_*.deb)
    [ -e "${debs[0]}" ] || fail "no packages in $tree/build/packages" || return 1
    # The tree's rule goes; the controller is then plugged as on a system
    # without corvane: root's alone.
    rm /etc/udev/rules.d/$rule
    udevadm control --reload-rules
    plug PKG1 || return 1
    local node
    node=$(node_of PKG1)
    [ "$(stat -c '%G %a' "$node")" = "root 600" ] || fail "before install: $(stat -c '%G %a' "$node")" || return 1
    as flasher /opt/vm-tools/corvane-cli info && fail "a plugdev member could use the controller before install"
    # man-db's index over 9p under full emulation takes minutes: left out,
    # as its own setting allows.
    rm -f /var/lib/man-db/auto-update
    DEBIAN_FRONTEND=noninteractive timeout 240 dpkg -i "${debs[@]}" || fail "dpkg -i failed" || return 1
    udevadm settle --timeout=20
    [ "$(stat -c '%G %a' "$node")" = "plugdev 660" ] || fail "after install: $(stat -c '%G %a' "$node") (no re-plug)"
    as flasher /usr/bin/corvane-cli flash "$work/image.mtp" || fail "a plugdev member cannot flash after install"
    holds_image PKG1 || return 1
    # The started controller's emulator takes its gadget apart and ends; the
    # next one on the same UDC comes once it has (until then the gadget's
    # name is still its own).
    unplug PKG1
    plug PKG2 || return 1
    node=$(node_of PKG2)
    DEBIAN_FRONTEND=noninteractive timeout 240 dpkg --purge corvane libispdll1 || fail "dpkg --purge failed" || return 1
    udevadm settle --timeout=20
    [ "$(stat -c '%G %a' "$node")" = "root 600" ] || fail "after purge: $(stat -c '%G %a' "$node")"
    [ ! -e "$(pkg-config --variable=udevdir udev)/rules.d/$rule" ] || fail "the rule is still installed"
}

# ---- the station as a systemd service (the second boot: systemd is PID 1)

demo=/usr/share/corvane/tessaro-demo.mtp
history=/var/lib/private/corvane/history.sqlite

# The demo's application bytes, as a controller's flash holds them.
objcopy -I ihex -O binary "$tree/emulator/demo/tessaro-demo.hex" "$work/demo.bin"
holds_demo() {
    cmp -n "$(stat -c %s "$work/demo.bin")" "$work/demo.bin" "$work/$1.flash" || fail "$1's flash does not hold the demo"
}

# station_says TEXT [MATCH...]: waits for a line of the station's that holds
# TEXT (among the entries with those fields), by following its unit's
# journal (bounded: 120 s).
station_says() {
    local text=$1
    shift
    timeout 120 grep -q -m1 -F "$text" <(timeout 120 journalctl -u corvane-station -f -n all -o cat "$@") && return
    systemctl status --no-pager -n 40 corvane-station
    [ $# = 0 ] || { echo "the journal's entries with $*, of any unit:"; journalctl -o cat "$@"; }
    fail "the station's journal never said: $text${*:+ (in its entries with $*)}"
}

# entry_of SERIAL: the journal's entries of the station for that controller, as JSON lines.
entry_of() { journalctl -u corvane-station "CORVANE_SERIAL=$1" -o json; }

# The packages as a system gets them, station.conf for the demo, the unit
# enabled and started: a controller plugged in is flashed by the service's
# own user, its line is in the journal with the fields to search by (the
# demo, a format 1 file, names no version: that field is left out), and its
# record is in the service's state folder.
case_systemd_station_service_flashes_journals_and_records() {
    # corvane-emulator's package holds the demo firmware.
    local debs=("$tree"/build/packages/{corvane,libispdll1,corvane-emulator}_*.deb)
    [ -e "${debs[0]}" ] || fail "no packages in $tree/build/packages" || return 1
    rm -f /etc/udev/rules.d/$rule /var/lib/man-db/auto-update
    DEBIAN_FRONTEND=noninteractive timeout 240 dpkg -i "${debs[@]}" || fail "dpkg -i failed" || return 1
    systemd-analyze verify corvane-station.service || fail "systemd-analyze verify finds fault with the unit" || return 1
    systemd-analyze security --no-pager corvane-station.service | tail -n 1
    printf 'FIRMWARE=%s\nRECORD=\nSTATION=vm-line-1\nOPERATOR=vm\n' "$demo" >/etc/corvane/station.conf
    if ! systemctl enable --now corvane-station; then
        systemctl status --no-pager -n 40 corvane-station
        journalctl -b --no-pager -o short-monotonic -n 60
        fail "systemctl enable --now failed" || return 1
    fi
    systemctl is-enabled corvane-station
    plug SYSD1 || return 1
    station_says "SYSD1 at " CORVANE_SERIAL=SYSD1 || return 1
    local pid uid entry record owner
    pid=$(systemctl show -p MainPID --value corvane-station)
    uid=$(awk '$1 == "Uid:" { print $2 }' "/proc/$pid/status")
    echo "the station: pid $pid, uid $uid, $(ps -o user=,group=,supgrp= -p "$pid")"
    [ -n "$uid" ] && [ "$uid" != 0 ] || fail "the station runs as uid ${uid:-none}, not a user of its own" || return 1
    holds_demo SYSD1 || return 1
    entry=$(entry_of SYSD1)
    echo "$entry"
    [ "$(jq -s length <<<"$entry")" = 1 ] || fail "not one journal entry for SYSD1" || return 1
    # The file SHA-256 as sha256sum says it (under both its names), the image
    # SHA-256 as corvane-mtp info says it.
    local image_sha
    image_sha=$("$mtp_tool" info --json "$demo" | jq -r .image_sha256 || true)
    [ "${#image_sha}" = 64 ] || fail "corvane-mtp info --json names no image_sha256 for $demo" || return 1
    jq -e --arg uid "$uid" --arg sha "$(sha256sum "$demo" | cut -d' ' -f1)" --arg image "$image_sha" '
        ._UID == $uid and .CORVANE_RESULT == "flashed" and .CORVANE_STATUS == "0" and .PRIORITY == "6" and
        (.CORVANE_WHERE | startswith("/dev/hidraw")) and .CORVANE_FIRMWARE_SHA256 == $sha and
        .CORVANE_FILE_SHA256 == $sha and .CORVANE_IMAGE_SHA256 == $image and
        (has("CORVANE_FIRMWARE_VERSION") | not) and (.CORVANE_RECORD_ID | length > 0) and
        (.MESSAGE | startswith("SYSD1 at /dev/hidraw")) and (has("CORVANE_REASON") | not)' <<<"$entry" >/dev/null ||
        fail "the entry does not carry the line's fields" || return 1
    record=$("$cli" records --record "$history" --serial SYSD1 --json) || fail "records: $record" || return 1
    echo "$record"
    jq -e -s --argjson entry "$entry" 'length == 1 and .[0].id == $entry.CORVANE_RECORD_ID and
        .[0].result == "flashed" and .[0].station == "vm-line-1"' <<<"$record" >/dev/null ||
        fail "the record in $history is not the entry's" || return 1
    # Seen as the service sees it: a newer systemd gives the state folder to
    # the dynamic user through an idmapped mount, and on the disk beneath
    # the files belong to another uid.
    owner=$(stat -c %u "/proc/$pid/root$history") || fail "the history cannot be looked at as the station sees it" || return 1
    [ "$owner" = "$uid" ] || fail "the history belongs to uid $owner, not to the service user's $uid"
}

# systemctl stop once the station has taken a controller (flashed at the
# real pace): its flash finishes and is recorded, the service ends cleanly,
# and every controller it took has one record, none saying flashed unless
# its flash holds the file.
case_systemd_stop_lets_the_flash_under_way_finish() {
    systemctl is-active --quiet corvane-station || fail "the station is not running" || return 1
    plug SYSD2 dummy_udc.1 || return 1
    # Taken (connected, before the erase): the station's word on stderr.
    station_says "SYSD2 at /dev/hidraw" || return 1
    systemctl stop corvane-station || fail "systemctl stop failed" || return 1
    journalctl -u corvane-station -o cat --no-pager | tail -n 12
    [ "$(systemctl show -p Result --value corvane-station)" = success ] ||
        fail "the service ended: $(systemctl show -p Result -p ExecMainStatus corvane-station)" || return 1
    # The stop follows the station's word that it took SYSD2; whether it came
    # before the flash ended is not in the case's hands (its pace under
    # emulation): said, not asserted.
    journalctl -u corvane-station -o cat | grep -E "^Stopping corvane-station|^SYSD2 at .*: flashed" | head -n 1 |
        grep -q "^Stopping" && echo "the stop came while SYSD2 was under way" || echo "SYSD2 was done before the stop"
    local records serial
    records=$("$cli" records --record "$history" --json) || fail "records: $records" || return 1
    echo "$records"
    for serial in SYSD1 SYSD2; do
        [ "$(jq -s --arg s "$serial" '[.[] | select(.serial == $s)] | length' <<<"$records")" = 1 ] ||
            fail "not one record for $serial" || return 1
        if [ "$(jq -r --arg s "$serial" 'select(.serial == $s) | .result' <<<"$records")" = flashed ]; then
            holds_demo "$serial" || return 1
        fi
    done
    [ "$(jq -r 'select(.serial == "SYSD2") | .result' <<<"$records")" = flashed ] ||
        fail "the flash under way at the stop did not finish"
    [ "$(entry_of SYSD2 | jq -r .CORVANE_RESULT)" = flashed ] || fail "no journal entry of SYSD2's flash"
}

# The browser flasher's page in Chromium (tests/vm/browser.sh).
. "$tree/tests/vm/browser.sh"

started=$SECONDS
echo "real-kernel suite: $(uname -r), UDCs: $(ls /sys/class/udc | tr '\n' ' ')"
if [ "$(cat /proc/1/comm)" = systemd ]; then
    check "systemd: the enabled station flashes as its own user, journals its line with fields, records it" \
        case_systemd_station_service_flashes_journals_and_records
    check "systemd: systemctl stop once a controller is taken: its flash finishes, every controller taken has a record" \
        case_systemd_stop_lets_the_flash_under_way_finish
else
    check "rule: the controller's node carries what the rule grants" case_rule_grants_the_controller
    check "rule: another vendor's HID device gets nothing" case_rule_ignores_another_vendor
    check "tools: list, info, flash through hidraw; the start disconnects" case_tools_list_info_flash
    check "tools: protocol 2 through the gadget, board and version kept across a re-plug" case_tools_protocol2_flash_kept_across_replug
    check "tools: a real unplug mid-program, then a flash after re-plug" case_tools_real_unplug_mid_program
    check "tools: a killed corvane-cli leaves the controller free" case_killed_tool_leaves_the_controller_free
    check "tools: two controllers, flash --all" case_two_controllers_flash_all
    check "access: a plugdev member, no seat, runs info and flash" case_access_group_member_flashes
    check "access: a non-member gets status 3 naming the rule and group" case_access_non_member_is_told_rule_and_group
    check "library and udev source (test_vm)" case_library_and_udev_source
    check "window under Xvfb (test_vm)" case_window_under_xvfb
    check "packages: install grants a plugged controller, purge takes it away" case_packages_grant_without_replug_and_purge_takes_away
    # Chromium and the page are set up once for the browser cases (when the
    # pattern, if any, names them).
    if [[ -z "$only" || "$only" == *browser* ]]; then
        browser_setup || { echo "suite: the browser cases cannot be set up" >&2; browser_skip="their set-up failed (above)"; }
    fi
    check "browser: the signed demo checked and flashed from http://127.0.0.1 and from file://" \
        browser_case case_browser_flashes_the_demo
    check "browser: the newest firmware for the controller found in the page's own feed, checked and flashed" \
        browser_case case_browser_flashes_the_newest_from_its_feed
    check "browser: untrusted, one byte changed and the wrong board refused, the flash untouched" \
        browser_case case_browser_refuses_and_leaves_the_flash
    check "browser: unplugged mid-program, named with what it leaves, picked up again and flashed" \
        browser_case case_browser_unplug_mid_program_then_flash
    check "browser: a plugdev user's Chromium, its sandbox on, flashes the demo" \
        browser_case case_browser_plugdev_user_sandboxed
    # A figure for scripts/bench.sh --vm, run only when the pattern asks.
    if [[ "$only" == *browser-bench* ]]; then
        check "browser-bench: the page's flash beside corvane-cli flash's, same boot and file" \
            browser_case bench_browser_flash_against_the_cli
        cat "$work/browser-bench.txt" 2>/dev/null
    fi
fi
echo "real-kernel suite: $((SECONDS - started)) s"
[ "$skipped" = 0 ] || echo "$skipped skipped"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
