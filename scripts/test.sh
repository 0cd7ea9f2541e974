#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer
# (the library shared, so that its test programs stay small),
# builds the benchmarks and runs every test through CTest; builds what the
# tests labelled "concurrency" run with ThreadSanitizer meanwhile, and runs
# them again; then builds, installs and packages the library as an
# application that embeds it meets it (scripts/check-install.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --with-tests

jobs=$(nproc)
# lld (a test package) links faster than gold, which comes with binutils.
linker=gold
if command -v ld.lld >/dev/null; then
  linker=lld
fi
# Each phase says how long it took, and the CPU time (user, system) of all
# that the script ran so far, so that a slow run shows where.
phase_start=$SECONDS
phase_times=$(mktemp)
trap 'rm -f "$phase_times"' EXIT
phase_done() {
  times >"$phase_times"
  echo "== $1: $((SECONDS - phase_start)) s; CPU time so far: $(tail -1 "$phase_times")"
  phase_start=$SECONDS
}
asan=${ZARVO_TEST_BUILD_DIR:-build/test}
# Line tables are all that sanitizer reports and stack dumps need; full debug
# information costs a sixth of the compile time.
debug_info=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
tsan=${ZARVO_TSAN_BUILD_DIR:-build/tsan}

cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZARVO_SANITIZE=ON -DZARVO_SHARED_LIBRARY=ON -DZARVO_BUILD_TESTS=ON -DZARVO_BUILD_BENCHMARKS=ON \
  -DZARVO_LINKER="$linker" "${debug_info[@]}"
cmake --build "$asan" -j "$jobs"
phase_done "AddressSanitizer build"

cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZARVO_TSAN=ON -DZARVO_SHARED_LIBRARY=ON -DZARVO_BUILD_TESTS=ON -DZARVO_BUILD_BENCHMARKS=OFF \
  -DZARVO_LINKER="$linker" "${debug_info[@]}" >/dev/null
# The tests leave a third of the processors idle while they wait on peers and
# time-outs: the ThreadSanitizer build (the test programs with what the tests
# labelled "concurrency" run) takes that time beside them, at the idle
# priority, so that it never delays a test.
lowest_priority=(chrt --idle 0)
"${lowest_priority[@]}" true 2>/dev/null || lowest_priority=(nice -n 19)
tsan_log="$tsan/build.log"
"${lowest_priority[@]}" cmake --build "$tsan" -j "$jobs" --target concurrency_tests >"$tsan_log" 2>&1 &
tsan_build=$!
# The installation check's Release build (the library and quennic_app) comes
# after it, at the same priority, so that it never delays the
# ThreadSanitizer tests either: it takes the idle time of the tests that
# remain.
install_log=$(mktemp)
{
  tail --pid="$tsan_build" -f /dev/null
  exec "${lowest_priority[@]}" bash scripts/check-install.sh --build-only
} >"$install_log" 2>&1 &
install_build=$!
trap 'kill "$tsan_build" "$install_build" 2>/dev/null || true; rm -f "$phase_times" "$install_log"' EXIT

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/support/tsan.supp}

status=0
# The demo once, against the test build's programs: no second build.
bash scripts/demo.sh --build-dir "$asan" || status=1
# Once more as a user without root, whose demo runs its namespace steps in a
# user namespace of its own; it passes only when every step ran, by its exit
# status and by its last line. The run as root has installed the packages.
if [ "$(id -u)" -eq 0 ]; then
  if runuser -u nobody -- test -x "$asan/bin/quennic_app" -a -r scripts/demo.sh; then
    demo_log="$asan/demo-without-root.log"
    runuser -u nobody -- bash scripts/demo.sh --build-dir "$asan" | tee "$demo_log" || status=1
    tail -n 1 "$demo_log" | grep -qE '^([0-9]+) of \1 steps ran, and passed\.$' || status=1
  else
    # A checkout below a folder closed to other users (root's home, say) is
    # out of its reach: that says nothing about the demo, so it is not run.
    echo "== The demo without root was not run: the user nobody cannot run $asan/bin/quennic_app or read scripts/demo.sh (a folder above the checkout is closed to other users)"
  fi
fi
# Rows labelled e2e-lab are beyond the time budget: `ctest -L e2e-lab` runs them.
asan_log="$(cd "$asan" && pwd)/ctest.log"
(cd "$asan" && ctest --output-on-failure -j "$jobs" -LE e2e-lab | tee "$asan_log") || status=1
phase_done "AddressSanitizer tests, with the ThreadSanitizer build beside them"

if wait "$tsan_build"; then
  tail -1 "$tsan_log"
  phase_done "ThreadSanitizer build, the rest of it"
  (cd "$tsan" && ctest --output-on-failure -j "$jobs" -L concurrency) || status=1
  phase_done "ThreadSanitizer tests"
else
  cat "$tsan_log"
  echo "== ThreadSanitizer build failed"
  status=1
fi
if wait "$install_build"; then
  tail -1 "$install_log"
  phase_done "Release build of what is installed, the rest of it"
  bash scripts/check-install.sh --test-device "$asan/bin/test_device" || status=1
  phase_done "Installation, example and package checks"
else
  cat "$install_log"
  echo "== Release build of what is installed failed"
  status=1
fi
# The summary of the whole suite ends the output.
sed -n '/tests passed, /,$p' "$asan_log"
exit $status
