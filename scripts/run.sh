#!/usr/bin/env bash
# Builds the project (installing what building and running need) and runs
# the command-line client quennic_app with the arguments given. Until the
# client is part of the build, it says what can be run instead, and exits
# with status 2 when it was given arguments it cannot pass on.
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
echo "Run the tests with 'bash scripts/test.sh' and the benchmarks with 'bash scripts/bench.sh'."
if [ $# -gt 0 ]; then
  echo "Not run: quennic_app $*" >&2
  exit 2
fi
