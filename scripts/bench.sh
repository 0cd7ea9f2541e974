#!/usr/bin/env bash
# Builds the benchmarks in Release mode and runs them all (or those given).
set -euo pipefail
cd "$(dirname "$0")/.."

# The impaired stream benchmark builds its link from these.
bash scripts/install-deps.sh libbenchmark-dev nftables vde-switch vde-wirefilter ethtool iproute2

build=${ZARVO_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVO_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

benches=("$@")
if [ ${#benches[@]} -eq 0 ]; then
  mapfile -t benches < <(find bench -maxdepth 1 -name '*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
fi
for b in "${benches[@]}"; do
  "$build/bin/$b"
done
