#!/usr/bin/env bash
# A short, time-boxed libFuzzer run of the packet decoders and the template
# engine; not part of CI.
# Builds the fuzz targets with clang and -fsanitize=fuzzer,address,undefined,
# then runs each one from a copy of its committed seed corpus. A crash leaves
# its input as crash-* in the build directory: add it to fuzz/corpus/<target>/
# and fix the decoder.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${ZARVO_FUZZ_BUILD_DIR:-build/fuzz}
cc=${ZARVO_FUZZ_CC:-clang-14}
cxx=${ZARVO_FUZZ_CXX:-clang++-14}
targets=(packet_fuzz_nocontext packet_fuzz_nullcode packet_fuzz_aes fuzz_tpt_render
  fuzz_query_model fuzz_rpc_response fuzz_rpc_json_request fuzz_webui_dispatch)

# What the tests need (the targets are built with them), the default compiler
# and its libFuzzer runtime, which clang only recommends.
bash scripts/install-deps.sh --with-tests clang-14 libclang-rt-14-dev

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DZARVO_SANITIZE=ON -DZARVO_LIBFUZZER=ON -DZARVO_BUILD_TESTS=ON -DZARVO_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
  work="$build/fuzz-work/$target"
  mkdir -p "$work"
  cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
  (cd "$build" && "./bin/$target" -max_total_time="$seconds" -max_len=65535 \
     -rss_limit_mb=2048 "fuzz-work/$target") || status=1
done
exit $status
