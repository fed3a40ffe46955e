#!/usr/bin/env bash
# The page as built (build/web/site/), in Debian's Chromium, headless, before
# anything is chosen: no label shows without its value (a list of facts
# hidden until it has them stays hidden, whatever its grid), the page names
# an icon of its own that is there, its scripts do not hold the first paint,
# and the folder holds the page's files alone, to host as it is. Skipped,
# saying why, without chromium (status 77).
#   page_test.sh SOURCE_DIR SITE_DIR
set -uo pipefail
source_dir=$1 site=$2
fail() { echo "page_test: $*" >&2; exit 1; }
command -v chromium >/dev/null || { echo "page_test: chromium is not installed (scripts/setup.sh test): skipped"; exit 77; }
[ -f "$site/index.html" ] || fail "$site/index.html is not built"

here=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$here"
}
trap cleanup EXIT
driver=$source_dir/tests/web/browser.py
socket=$here/browser.sock
mkfifo "$here/said"
# The page's layout is under test, not Chromium's sandbox (the real-kernel
# suite's cases have it on), which a chroot, as in the fresh-system checks,
# cannot give a user.
CORVANE_BROWSER_NO_SANDBOX=1 python3 -u "$driver" serve "$socket" "$here/profile" >"$here/said" 2>"$here/browser.log" &
server=$!
exec 3<"$here/said"
read -r line <&3 && [ "$line" = ready ] || fail "the browser did not start: $line $(tail -5 "$here/browser.log")"
page() { python3 "$driver" "$socket" "$@" || fail "the browser's $1 failed: $(tail -5 "$here/browser.log")"; }

page open "file://$site/index.html" >/dev/null
page wait page ready no-webhid no-module no-keys >/dev/null
# Each label the page shows, with its value's text: none may be empty.
empty=$(page eval '[...document.querySelectorAll("dt")].filter(dt => dt.getClientRects().length > 0
  && !(dt.nextElementSibling && dt.nextElementSibling.textContent.trim())).map(dt => dt.textContent).join(", ")')
[ -z "$empty" ] || fail "labels shown with no value before anything is chosen: $empty"

# The page's own icon, a file beside it.
icons=$(page eval '[...document.querySelectorAll("link[rel~=icon]")].map(l => l.getAttribute("href")).join(" ")')
[ -n "$icons" ] || fail "the page names no icon of its own (every load asks for /favicon.ico)"
for icon in $icons; do
  [ -s "$site/$icon" ] || fail "the page's icon $icon is not in $site"
done
# No script that stops the parser (and so the first paint) to load.
blocking=$(page eval '[...document.scripts].filter(s => s.src && !s.defer && !s.async && s.type !== "module")
  .map(s => s.getAttribute("src")).join(" ")')
[ -z "$blocking" ] || fail "scripts that hold the first paint: $blocking"

# The folder holds the page alone: what the page loads, the rule, the icons.
extra=$(cd "$site" && ls -A | grep -vxE 'index\.html|flasher\.(js|css)|corvane-flash\.js|keys\.js|70-tessaro-bootloader\.rules|icon\.svg|icon_32\.png')
[ -z "$extra" ] || fail "$site holds more than the page: $extra"
echo "page_test: before a choice no label shows empty; icon ($icons), deferred scripts, a folder of the page alone"
