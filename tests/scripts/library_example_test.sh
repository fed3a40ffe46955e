#!/usr/bin/env bash
# docs/examples/flash_one.c as a stranger builds it: with the C compiler,
# the header as installed (<ispdll/ispdll.h>) and the shared library alone,
# warnings as errors; then run against an emulated controller on a bus of
# this test's own: a file that is no firmware refused, Ctrl+C during the
# erase stopping the flash, and a flash whose image the controller holds.
#   library_example_test.sh SOURCE_DIR CC LIBISPDLL CLI EMULATOR DEMO_MTP
set -uo pipefail
source_dir=$1 cc=$2 lib=$3 cli=$4 emulator=$5 demo=$6

source "$(dirname "$0")/scratch.sh"

mkdir -p "$here/include/ispdll"
ln -s "$source_dir/ispdll/include/ispdll.h" "$here/include/ispdll/ispdll.h"
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$here/include" "$source_dir/docs/examples/flash_one.c" \
  "$lib" -Wl,-rpath,"$(dirname "$lib")" -o "$here/flash_one" 2>"$here/cc.err" ||
  fail "docs/examples/flash_one.c does not build against ispdll.h: $(cat "$here/cc.err")"

export XDG_RUNTIME_DIR=$here/runtime
export CORVANE_TRUSTED_KEYS=  # the demo is unsigned: no key folder read
mkdir -m 700 "$XDG_RUNTIME_DIR"

# A file that is no firmware: refused at the load, naming the file.
printf 'no firmware\n' >"$here/junk.mtp"
"$here/flash_one" "$here/junk.mtp" >"$here/out" 2>"$here/err"
status=$?
[ "$status" = 1 ] || fail "a file that is no firmware: status $status, not 1: $(cat "$here/err")"
grep -q 'junk.mtp' "$here/err" || fail "the refusal does not name the file: $(cat "$here/err")"

plug() {  # a controller at a real controller's pace, its flash in flash.bin
  "$emulator" -q --serial EX-1 --flash "$here/flash.bin" "$@" &
  pids+=($!)
  "$cli" --wait=10 list >/dev/null 2>&1 || fail "the emulated controller did not show up"
}

# Ctrl+C once the erase has begun: stop_now stops it, the controller is
# let go in its bootloader, and the example says where and why.
plug
coproc FLASH { exec "$here/flash_one" "$demo" 2>&1; }
flash_pid=$FLASH_PID
exec 3<&"${FLASH[0]}"  # bash forgets FLASH once the program has ended
while IFS= read -r line <&3; do
  printf '%s\n' "$line" >>"$here/stopped"
  [ "$line" = "erase ..." ] && kill -INT "$flash_pid"
done
exec 3<&-
wait "$flash_pid"
status=$?
[ "$status" = 1 ] || fail "Ctrl+C during the erase: status $status, not 1: $(cat "$here/stopped")"
grep -q '^flash_one: erase failed (cancelled): ' "$here/stopped" ||
  fail "Ctrl+C during the erase is not said as the erase cancelled: $(cat "$here/stopped")"
"$cli" list 2>/dev/null | grep -q EX-1 || fail "the controller stopped mid-erase left its bootloader"

# The flash itself: each stage begun and done in order, then the
# controller starts its new program and leaves the bus.
"$here/flash_one" "$demo" >"$here/out" 2>"$here/err" || fail "the flash failed: $(cat "$here/err")"
grep -q '^flashed ' "$here/out" || fail "no \"flashed\" on stdout: $(cat "$here/out")"
stages=$(sed -n 's/: done$//p' "$here/err" | paste -sd,)
[ "$stages" = connect,check,erase,program,verify,start ] || fail "the stages done: $stages; $(cat "$here/err")"
grep -q '^  program 100%$' "$here/err" || fail "no program 100%: $(cat "$here/err")"
wait "${pids[-1]}" || fail "the emulated controller did not end as its new program started"

# The controller holds the image: the same flash plugged again, and verified.
plug
"$cli" verify "$demo" >/dev/null 2>"$here/verify" || fail "the controller does not hold the image: $(cat "$here/verify")"
echo "library_example_test: docs/examples/flash_one.c built, refused junk, stopped on Ctrl+C, flashed the demo"
