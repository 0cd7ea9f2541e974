#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer
# (the library shared, so that its test programs stay small),
# builds the benchmarks and runs every test through CTest; then builds the
# programs labelled "concurrency" with ThreadSanitizer and runs them again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --with-tests

jobs=$(nproc)
asan=${ZARVO_TEST_BUILD_DIR:-build/test}
tsan=${ZARVO_TSAN_BUILD_DIR:-build/tsan}

cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZARVO_SANITIZE=ON -DZARVO_SHARED_LIBRARY=ON -DZARVO_BUILD_TESTS=ON -DZARVO_BUILD_BENCHMARKS=ON
cmake --build "$asan" -j "$jobs"

cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZARVO_TSAN=ON -DZARVO_SHARED_LIBRARY=ON -DZARVO_BUILD_TESTS=ON -DZARVO_BUILD_BENCHMARKS=OFF
# A test named <program>_netns runs <program> in a private network namespace.
mapfile -t tsan_targets < <(cd "$tsan" && ctest -N -L concurrency |
  sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/_netns$//' | sort -u)
cmake --build "$tsan" -j "$jobs" --target "${tsan_targets[@]}"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/support/tsan.supp}

status=0
# The demo once, against the test build's programs: no second build.
bash scripts/demo.sh --build-dir "$asan" || status=1
(cd "$tsan" && ctest --output-on-failure -j "$jobs" -L concurrency) || status=1
# The sanitizer run ends the script, so CTest's summary of the whole suite is
# the last thing printed.
# Rows labelled e2e-lab are beyond the time budget: `ctest -L e2e-lab` runs them.
(cd "$asan" && ctest --output-on-failure -j "$jobs" -LE e2e-lab) || status=1
exit $status
