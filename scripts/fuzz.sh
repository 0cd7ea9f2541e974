#!/usr/bin/env bash
# A short, time-boxed libFuzzer run of the fuzz targets; not part of CI.
# Builds the fuzz targets with clang and -fsanitize=fuzzer,address,undefined,
# then runs each one from a copy of its committed seed corpus. A crash leaves
# its input as crash-* in the target's work directory: add it to
# fuzz/corpus/<target>/ and fix the decoder.
# The targets are the files of fuzz/ that define LLVMFuzzerTestOneInput (the
# replay driver only declares it), so a new one is run without being listed.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
#   ZARVO_FUZZ_PARALLEL=N runs N targets at once (default 1); each target's
#   output goes to <build>/fuzz-work/<target>.log, and its last lines are
#   printed when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=$(realpath -m "${ZARVO_FUZZ_BUILD_DIR:-build/fuzz}")
cc=${ZARVO_FUZZ_CC:-clang-14}
cxx=${ZARVO_FUZZ_CXX:-clang++-14}
parallel=${ZARVO_FUZZ_PARALLEL:-1}
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -lE '^extern "C" int LLVMFuzzerTestOneInput\([^;]*$' fuzz/*.cpp |
    xargs -n 1 basename | sed 's/\.cpp$//' | sort)
fi

# What the tests need (the targets are built with them), the default compiler
# and its libFuzzer runtime, which clang only recommends.
bash scripts/install-deps.sh --with-tests clang-14 libclang-rt-14-dev

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DZARVO_SANITIZE=ON -DZARVO_LIBFUZZER=ON -DZARVO_BUILD_TESTS=ON -DZARVO_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export build seconds

# One target from a copy of its seed corpus; the exit status is libFuzzer's.
run_target() {
  local target=$1
  local work="$build/fuzz-work/$target"
  mkdir -p "$work/corpus"
  cp -n fuzz/corpus/"$target"/* "$work/corpus"/ 2>/dev/null || true
  local status=0
  (cd "$work" && "$build/bin/$target" -max_total_time="$seconds" -max_len=65535 \
     -rss_limit_mb=2048 corpus) > "$work.log" 2>&1 || status=$?
  echo "== $target (exit $status)"
  grep -E '^#[0-9]+[[:space:]]+DONE|^Done [0-9]+ runs|ERROR|SUMMARY' "$work.log" | tail -n 4 || true
  return $status
}
export -f run_target

mkdir -p "$build/fuzz-work"
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_target "$@"' _ {}
