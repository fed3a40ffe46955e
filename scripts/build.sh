#!/usr/bin/env bash
# Configures and builds corvane into build/ (after installing what it needs).
# With target names, builds only those: scripts/build.sh corvane corvane-cli
# With --run first, installs only what running needs (scripts/setup.sh run)
# and, in a new build folder, configures without the tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
for_what="test"
if [ "${1:-}" = --run ]; then for_what=run; shift; fi
scripts/setup.sh "$for_what"
# Qt's build tools (rcc) warn under a locale that is not UTF-8, such as a
# minimal system's C, and then take C.UTF-8: the build takes it at once.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8
testing=(-DBUILD_TESTING=ON)
if [ "$for_what" = run ]; then
  testing=()
  [ -f build/CMakeCache.txt ] || testing=(-DBUILD_TESTING=OFF)
fi
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build -DCORVANE_WERROR="$werror" "${testing[@]}" >/dev/null
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build build -j"$(nproc)" "${targets[@]}"
