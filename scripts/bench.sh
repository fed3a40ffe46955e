#!/usr/bin/env bash
# Builds corvane and runs the benchmarks against emulated controllers at a
# real controller's pace: one flash stage by stage, then 4 and 16 flashed at
# once against one, with the host CPU each controller costs; then the
# station's time per controller with a record (SQLite; PostgreSQL on loopback
# TCP; a PostgreSQL whose records' table another session holds locked)
# against one without, and the same for one corvane-cli flash each;
# then a release feed's refresh with nothing new, over HTTPS on loopback.
#   scripts/bench.sh [--vm] [--soak]
# --vm adds what the real kernel gives (about 2 min more): the emulator as a
# USB gadget on dummy_hcd, reached through hidraw, in the VM of
# scripts/vm-test.sh, with dummy_hcd at high speed (its default) and at full
# speed (the controller's), and the browser flasher's page beside
# corvane-cli flash in headless Chromium.
# --soak adds the station's soak (some 5 min more): 10,000 controllers
# without timing through one station with records, its resident memory and
# descriptors after the first thousand and after the last, and the history's
# size at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
vm=0 soak=0
for option in "$@"; do
  case "$option" in
    --vm) vm=1 ;;
    --soak) soak=1 ;;
    *) echo "bench.sh: unknown option $option (--vm, --soak)" >&2; exit 2 ;;
  esac
done
scripts/build.sh >/dev/null
build/bench/flash_bench
build/bench/gang_bench
build/bench/record_bench
build/bench/feed_bench
if [ "$soak" = 1 ]; then
  build/bench/station_soak 10000
else
  echo "(scripts/bench.sh --soak adds the station's soak: 10,000 controllers through one station)"
fi
if [ "$vm" = 1 ]; then
  for speed in high full; do
    echo "real kernel (Linux under QEMU, full emulation), dummy_hcd at $speed speed:"
    options=()
    [ "$speed" = full ] && options=(--full-speed)
    scripts/vm-test.sh "${options[@]}" --timeout 600 --run 'build/bench/vm_bench' |
      tr -d '\r' | sed -n '/^round trips/,/^Powering off/p' | sed '/^Powering off/d'
  done
  # The browser flasher (when chromium and the module are built): its page's
  # flash of the demo beside corvane-cli flash's, in one boot.
  echo "real kernel, the browser flasher in headless Chromium beside corvane-cli, dummy_hcd at high speed:"
  scripts/vm-test.sh --timeout 600 --run 'tests/vm/suite.sh "$CORVANE_BUILD" browser-bench' |
    tr -d '\r' | grep -E '^(browser flash:|skip|FAIL)' || true
else
  echo "(scripts/bench.sh --vm adds the real kernel's figures: hidraw and dummy_hcd in a VM)"
fi
