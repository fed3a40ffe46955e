#!/usr/bin/env bash
# The README's "Try it" block, taken from the README as it stands and run as
# a newcomer runs it right after the two commands: from the top of a tree
# whose build/ is this build, in bash, against the emulated controller it
# plugs itself. Each command must succeed, the flash must end with the
# controller started, and the record must say it was flashed.
#   try_it_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1 build_dir=$2
fail() { echo "try_it_test: $*" >&2; exit 1; }

here=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM -- "-$pid" 2>/dev/null
  rm -rf "$here"
}
trap cleanup EXIT

awk '/^## Try it/ { seen = 1; next }
  seen && /^```/ { if (inside) exit; inside = 1; next }
  inside { print }' "$source_dir/README.md" >"$here/try-it.sh"
grep -q 'corvane-cli flash' "$here/try-it.sh" || fail "no flash in the README's Try it block: $(cat "$here/try-it.sh")"

# A tree's top as the block expects it, and a user of its own: a bus, a
# history and no trusted key but what this test gives (none).
mkdir -p "$here/tree" "$here/home" "$here/keys"
mkdir -m 700 "$here/runtime"
ln -s "$build_dir" "$here/tree/build"
cd "$here/tree" || exit 1
export HOME=$here/home XDG_RUNTIME_DIR=$here/runtime XDG_STATE_HOME=$here/home/.local/state
export CORVANE_TRUSTED_KEYS=$here/keys
# The block in a session of its own, so that whatever it leaves running is
# stopped with it.
setsid bash -e "$here/try-it.sh" >"$here/out" 2>&1 </dev/null &
pid=$!
wait "$pid"
status=$?
pid=
[ "$status" = 0 ] || fail "the Try it block ended with status $status:
$(cat "$here/out")"
grep -q 'started its new program' "$here/out" || fail "the flash did not end with the controller started:
$(cat "$here/out")"
grep -E 'DEMO-1' "$here/out" | grep -q 'flashed' || fail "no record says DEMO-1 was flashed:
$(cat "$here/out")"
[ -s "$here/tree/demo-flash.bin" ] || fail "the emulated controller kept no flash in demo-flash.bin"
echo "try_it_test: the README's Try it block ran as written: $(grep -c . "$here/try-it.sh") lines"
