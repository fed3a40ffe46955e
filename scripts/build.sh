#!/usr/bin/env bash
# Configures and builds corvane into build/ (after installing what it needs).
# With target names, builds only those: scripts/build.sh corvane corvane-cli
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build -DCORVANE_WERROR="$werror" >/dev/null
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build build -j"$(nproc)" "${targets[@]}"
