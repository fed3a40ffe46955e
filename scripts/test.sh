#!/usr/bin/env bash
# Builds corvane and runs every test, the window's headless.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j"$(nproc)"
# The real kernel: the controller as a USB gadget, hidraw, udevd, the
# packages, in a VM (2 to 6 min; 2 to 4 more to build the packages when
# build/packages has none). CORVANE_SKIP_VM=1 leaves it out, saying so.
if [ "${CORVANE_SKIP_VM:-}" = 1 ]; then
  echo "test.sh: the real-kernel suite (scripts/vm-test.sh) is skipped (CORVANE_SKIP_VM=1)"
else
  scripts/vm-test.sh
fi
