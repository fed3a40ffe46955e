#!/usr/bin/env bash
# Configures and builds corvane into build/ (after installing what it needs).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build -DCORVANE_WERROR="$werror" >/dev/null
cmake --build build -j"$(nproc)"
