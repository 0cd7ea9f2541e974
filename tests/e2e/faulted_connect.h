// A connect through the C API whose descriptors fail on demand, in the style
// of a fail count: for n = 0, 1, 2, ... a child process (this test program
// again) preloads the descriptor fault shim (support/descriptor_fault.h),
// makes the n-th descriptor created during the connect fail, opens a stream
// to the device, has it echo a little, and ends its session and the
// library. The loop ends with the first n that the connect never reaches,
// whose run must have echoed. Every run must end within its limit, without
// a sanitizer report and with a clear status (or a working stream) within
// the connect's time-out, and the child must hold no more descriptors after
// the library's shutdown than before its start-up; every child starts with
// as many as the first.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zarvo {

// The child's side is a test of its own, FaultedConnectClientSide.Connect,
// which a program linking this gets, and which skips unless a loop started it.
struct FaultLoop
{
    // The client's data directory, with its configuration and the guest's profile.
    std::string dataDir;
    std::string deviceId;
    // The n-th creation and every later one fail, instead of the n-th alone.
    bool andLater = false;
    // The client's maxConnectTimeCP: a stream open ends within it, and a margin.
    std::chrono::milliseconds connectLimit{2500};
    // Runs before each connect (a device for one connect, say); false stops the loop.
    std::function<bool(long n)> beforeEach;
    std::chrono::seconds runLimit{60};
    // A bound on n; reaching it fails the loop.
    long maxN = 400;
};

// Runs the loop with GoogleTest expectations; the number of runs.
long runFaultLoop(const FaultLoop& loop);

} // namespace zarvo
