// What the NAT64 detection found, and its compact form for statistics.
#pragma once

namespace zarvo {
namespace stun {

// Whether a NAT64 sits in the path and whether its address prefix can be derived.
struct Nat64TestResult
{
    bool predictable = false;
    bool present = false;
};

// The statistics form of a Nat64TestResult.
enum class Nat64Type { NOT_PRESENT = 1, UNPREDICTABLE = 2, PREDICTABLE = 3 };

} // namespace stun
} // namespace zarvo
