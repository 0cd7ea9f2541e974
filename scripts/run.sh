#!/usr/bin/env bash
# Builds the command-line client quennic_app (installing what building and
# running need) and runs it with the arguments given; the exit status is the
# client's. Build output goes to standard error, so that standard output
# holds only what the client writes. ZARVO_BUILD_DIR names the build
# directory; one that is configured already is used as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2

build=${ZARVO_BUILD_DIR:-build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZARVO_BUILD_TESTS=OFF -DZARVO_BUILD_BENCHMARKS=OFF >&2
fi
cmake --build "$build" -j "$(nproc)" --target quennic_app >&2

exec "$build/bin/quennic_app" "$@"
