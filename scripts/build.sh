#!/usr/bin/env bash
# Builds the named targets for running, not testing (RelWithDebInfo, without
# the tests and benchmarks), installing what building and running need
# first. ZARVO_BUILD_DIR names the build directory (build/release); one that
# is configured already is used as it is.
# Usage: scripts/build.sh target...
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || { echo "Usage: $0 target..." >&2; exit 2; }

bash scripts/install-deps.sh

build=${ZARVO_BUILD_DIR:-build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZARVO_BUILD_TESTS=OFF -DZARVO_BUILD_BENCHMARKS=OFF
fi
cmake --build "$build" -j "$(nproc)" --target "$@"
