#!/usr/bin/env bash
# keys.js, the trusted keys the browser flasher is built with, as
# web/keys.cmake makes it: each .pub text arrives byte for byte (read by node,
# as the page's script would), in name order, other names passed over, and
# the folder's revocation list beside them, and the feed's root; and a .pub or a list the page
# could not be trusted to mean what the folder says (a link, a folder, too
# long) stops the build, naming it.
#   keys_test.sh SOURCE_DIR CORVANE_MTP
set -uo pipefail
source_dir=$1 mtp=$2
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
failed=0

# keys_of FOLDER: keys.js made from FOLDER, as node reads it: one JSON array.
keys_of() {
  cmake -DKEYS="$1" -DOUT="$here/keys.js" -P "$source_dir/web/keys.cmake" >"$here/cmake.out" 2>&1 || return 1
  node -e 'const vm = require("vm"); const c = {}; vm.runInNewContext(require("fs").readFileSync(process.argv[1], "utf8"), c);
           process.stdout.write(JSON.stringify(c.CORVANE_TRUSTED_KEYS));' "$here/keys.js"
}

# revoked_of FOLDER: the revocation list keys.js holds, as JSON (null: none).
revoked_of() {
  cmake -DKEYS="$1" -DOUT="$here/keys.js" -P "$source_dir/web/keys.cmake" >"$here/cmake.out" 2>&1 || return 1
  node -e 'const vm = require("vm"); const c = {}; vm.runInNewContext(require("fs").readFileSync(process.argv[1], "utf8"), c);
           process.stdout.write(JSON.stringify(c.CORVANE_REVOKED_KEYS));' "$here/keys.js"
}

# expect WHAT GOT WANT
expect() {
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: got $2, not $3"; failed=1; fi
}

keys=$here/keys
mkdir -p "$keys"
"$mtp" keygen --no-passphrase "$here/b" >/dev/null && "$mtp" keygen --no-passphrase "$here/a" >/dev/null || exit 1
cp "$here/b.pub" "$keys/b.pub"
printf '%s\r\n' "$(cat "$here/a.pub")" >"$keys/a.pub"  # CRLF, as a key written on another system
cp "$here/b.pub" "$keys/c.pub.revoked"
want=$(python3 -c 'import json, sys; print(json.dumps([open(f, newline="").read() for f in sys.argv[1:]], separators=(",", ":")))' \
  "$keys/a.pub" "$keys/b.pub")
expect "two keys, in name order, byte for byte; c.pub.revoked is no key" "$(keys_of "$keys")" "$want"
expect "no folder: no key" "$(keys_of "")" "[]"
expect "no revoked list: null" "$(revoked_of "$keys")" "null"
printf '# retired\r\n0123456789abcdef\n' >"$keys/revoked"
expect "the revoked list, byte for byte" "$(revoked_of "$keys")" '"# retired\r\n0123456789abcdef\n"'
expect "the keys beside a revoked list" "$(keys_of "$keys")" "$want"

# feed_root_of [ROOT]: the feed root keys.js holds, its characters' codes in
# hex (one a byte), or null.
feed_root_of() {
  cmake -DKEYS= -DFEED_ROOT="${1:-}" -DOUT="$here/keys.js" -P "$source_dir/web/keys.cmake" >"$here/cmake.out" 2>&1 ||
    return 1
  node -e 'const vm = require("vm"); const c = {}; vm.runInNewContext(require("fs").readFileSync(process.argv[1], "utf8"), c);
           const r = c.CORVANE_FEED_ROOT; process.stdout.write(r === null ? "null" : Buffer.from(r, "latin1").toString("hex"));' \
    "$here/keys.js"
}
# UTF-8, quotes, a backslash, a semicolon and a CRLF among them.
printf '{"signed": {"_type": "root", "x": "caf\xc3\xa9 \\ ;"}}\r\n' >"$here/root.json"
expect "the feed's root, byte for byte" "$(feed_root_of "$here/root.json")" \
  "$(od -An -tx1 -v "$here/root.json" | tr -d ' \n')"
expect "no feed root: null" "$(feed_root_of)" "null"

while IFS='|' read -r what name make; do
  bad=$here/bad-${what// /-}
  mkdir -p "$bad"
  cp "$here/b.pub" "$bad/b.pub"
  (cd "$bad" && eval "$make")
  if keys_of "$bad" >/dev/null; then
    echo "FAIL $what: keys.js was made"; failed=1
  elif grep -q "$bad/$name" "$here/cmake.out"; then
    echo "ok   $what stops the build, naming it"
  else
    echo "FAIL $what: the build stopped without naming it: $(cat "$here/cmake.out")"; failed=1
  fi
done <<'CASES'
a link named .pub|x.pub|ln -s b.pub x.pub
a folder named .pub|x.pub|mkdir x.pub
a .pub over 256 bytes|x.pub|head -c 300 /dev/zero | tr '\0' 0 >x.pub
a link named revoked|revoked|touch list && ln -s list revoked
a folder named revoked|revoked|mkdir revoked
a revoked list over 64 KiB|revoked|head -c 70000 /dev/zero | tr '\0' '#' >revoked
CASES
exit "$failed"
