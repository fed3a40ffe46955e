#!/usr/bin/env bash
# A feed made by corvane-mtp feed, read by an independent TUF client:
# tuf-js under node (tests/feed/interop's package-lock.json, installed from
# the npm registry into WORK's cache on first use), over HTTPS from a host
# of the test's own on loopback, trusting its CA through NODE_EXTRA_CA_CERTS.
# Usage: interop.sh CORVANE_MTP DEMO_HEX CACHE
set -euo pipefail
mtp=$1 hex=$2 cache=$3
here=$(cd "$(dirname "$0")" && pwd)
command -v node >/dev/null && command -v npm >/dev/null || { echo "interop: node and npm are needed (scripts/setup.sh test)"; exit 77; }

work=$(mktemp -d)
server=
cleanup() {
  local status=$?
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

if ! cmp -s "$here/package-lock.json" "$cache/package-lock.json" || [ ! -d "$cache/node_modules/tuf-js" ]; then
  mkdir -p "$cache"
  cp "$here/package.json" "$here/package-lock.json" "$cache/"
  # The system's certificate authorities, not npm's own list, unless the
  # user's npm names a file of its own: what the machine trusts, npm trusts.
  if [ "$(npm config get cafile)" = null ] && [ -r /etc/ssl/certs/ca-certificates.crt ]; then
    export npm_config_cafile=/etc/ssl/certs/ca-certificates.crt
  fi
  npm ci --prefix "$cache" --no-audit --no-fund --loglevel=error >/dev/null
fi

cd "$work"
for role in root timestamp snapshot targets; do "$mtp" keygen "$role" --no-passphrase -q; done
"$mtp" pack "$hex" -o pad.mtp --version 1.4.2 --board 3 -q
"$mtp" feed create feed -q --root-key root.key --targets-key targets.pub --snapshot-key snapshot.pub \
  --timestamp-key timestamp.pub
"$mtp" feed add feed pad.mtp -q --targets-key targets.key --snapshot-key snapshot.key --timestamp-key timestamp.key
# A second root, so that the client follows the chain from version 1.
"$mtp" keygen root2 --no-passphrase -q
"$mtp" feed rotate feed root -q --key root2.pub --root-key root.key --root-key root2.key

mkdir host metadata downloads
exec {out}< <(exec /usr/bin/python3 "$here/../https_server.py" "$work" "$work/host")
server=$!
read -r -u "$out" line
[ "$line" = serving ] || { echo "interop: the HTTPS host did not start"; exit 1; }
port=$(cat host/port)
cp feed/metadata/1.root.json metadata/root.json

said=$(NODE_EXTRA_CA_CERTS="$work/host/ca.pem" NODE_PATH="$cache/node_modules" \
  node "$here/read_feed.js" "https://127.0.0.1:$port/feed" metadata downloads pad.mtp)
echo "$said"
[ "$said" = "pad.mtp board 3 version 1.4.2" ] || { echo "interop: tuf-js said otherwise"; exit 1; }
cmp pad.mtp downloads/pad.mtp
# tuf-js keeps the root it reached: version 2.
grep -q '"version":2' metadata/root.json || { echo "interop: tuf-js did not follow the root to version 2"; exit 1; }
echo "interop: tuf-js read the feed and its target"
