#!/usr/bin/env bash
# The examples that read `flash --events` (the Python bars and the jq line),
# docs/examples/ as it stands, run over the real stream
# of a flash of two emulated controllers that say the same serial: each shows
# both controllers, and a result plainly.
#   readme_examples_test.sh SOURCE_DIR CLI EMULATOR DEMO_MTP
set -uo pipefail
source_dir=$1 cli=$2 emulator=$3 demo=$4
command -v jq >/dev/null || { echo "readme_examples_test: jq is not installed (scripts/setup.sh test)" >&2; exit 1; }

source "$(dirname "$0")/scratch.sh"

cp "$source_dir/docs/examples/bars.py" "$here/bars.py"
cp "$source_dir/docs/examples/progress-jq.sh" "$here/jq.sh"
[ -s "$here/bars.py" ] || fail "no Python example found in docs/examples/"
grep -q "^jq " "$here/jq.sh" || fail "no jq example found in docs/examples/: $(cat "$here/jq.sh")"

# Two controllers with one serial on a bus of this test's own.
export XDG_RUNTIME_DIR=$here/runtime
export XDG_STATE_HOME=$here/state  # the flashes' records, not into the user's history
mkdir -m 700 "$XDG_RUNTIME_DIR"
for n in 1 2; do
  "$emulator" -q --fast --serial SAME --flash "$here/flash$n.bin" &
  pids+=($!)
done
for ((i = 0; i < 200; i++)); do
  [ "$("$cli" list 2>/dev/null | wc -l)" = 2 ] && break
  sleep 0.1
done
[ "$("$cli" list 2>/dev/null | wc -l)" = 2 ] || fail "the two emulated controllers did not show up"
"$cli" flash --all --events "$demo" >"$here/events" || fail "the flash failed: $(tail -3 "$here/events")"
mapfile -t places < <(jq -r 'select(.event == "taken") | .where' "$here/events" | sort)
[ ${#places[@]} = 2 ] || fail "not two controllers taken: ${places[*]}"

python3 "$here/bars.py" <"$here/events" >"$here/bars.out" || fail "bars.py ended with status $?"
# The screen as the last frame leaves it.
screen=$(awk 'BEGIN { RS = "\033\\[H\033\\[J" } { last = $0 } END { printf "%s", last }' "$here/bars.out")
for where in "${places[@]}"; do
  grep -qE "^$where +SAME +flashed$" <<<"$screen" || fail "bars.py's last screen has no line flashed for $where:
$screen"
done
# A controller shows from the moment it is taken, before any progress.
first=$(awk 'BEGIN { RS = "\033\\[H\033\\[J" } NF { print; exit }' "$here/bars.out")
grep -q 'taken, holds' <<<"$first" || fail "bars.py's first screen does not show the controller taken: $first"

sh "$here/jq.sh" <"$here/events" >"$here/jq.out" ||
  fail "the jq line failed: $(cat "$here/jq.out")"
grep -q '  ' "$here/jq.out" && fail "the jq line printed a double space: $(grep '  ' "$here/jq.out" | head -1)"
for where in "${places[@]}"; do
  grep -qx "$where flashed" "$here/jq.out" || fail "the jq line says no \"$where flashed\": $(tail -2 "$here/jq.out")"
done
echo "readme_examples_test: the Python bars and the jq line read the stream of two controllers with one serial"
