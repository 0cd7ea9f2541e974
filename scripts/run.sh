#!/usr/bin/env bash
# Builds the project (installing what is missing) and runs the command-line
# client with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${ZARVO_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZARVO_BUILD_TESTS=OFF -DZARVO_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)"

if [ -x "$build/bin/quennic_app" ]; then
  exec "$build/bin/quennic_app" "$@"
fi
echo "Built the client library in $build; the command-line client quennic_app is not part of the build yet."
