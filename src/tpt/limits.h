// The bounds of one whole rendering. Templates come from device-driver
// bundles fetched over plain HTTP, so every one of them is hostile input: no
// template may overflow the stack, run without end or exhaust memory.
// Exceeding a bound records one entry (RenderBudget) and abandons the
// construct that hit it; the run reads on to the end of the source.
#pragma once

#include <cstddef>

namespace TPT {

// Parentheses, parameter lists, blocks, loop bodies, macro calls, includes
// and the renderings that resolve "$" names and index expressions, counted
// together across nested parsers. Far below stack exhaustion even in the
// sanitizer build, whose frames are several times larger.
const unsigned kMaxNestingDepth = 64;

// Passes of every @foreach and @while of one rendering: a condition that never
// turns false must not block the caller's thread (and the C API lock) for ever.
const unsigned long kMaxLoopPasses = 1000000;

// Nested parsers (macro calls, includes, name renderings) of one rendering:
// macros that each call the next several times fan out exponentially without
// ever nesting deeply.
const unsigned long kMaxNestedRuns = 100000;

// References copied with array and hash values and symbol tables in one
// rendering: copying a list into itself on every pass ("@push(x, x)") is
// quadratic work that a million loop passes alone would not bound.
const unsigned long kMaxCopiedElements = 10000000;

// Bytes written by one rendering, captured values included: far above any real
// page, far below what exhausts a device's or a desktop's memory.
const size_t kMaxOutputBytes = 16 * 1024 * 1024;

// The counted limits above as one value, which a caller may set for the
// renderings it starts (a test reaches each of them in a few thousand steps
// with small ones). The nesting depth is not among them: it guards the stack,
// whose size is the build's, not the caller's.
struct RenderLimits
{
    unsigned long loopPasses = kMaxLoopPasses;
    unsigned long nestedRuns = kMaxNestedRuns;
    unsigned long copiedElements = kMaxCopiedElements;
    size_t outputBytes = kMaxOutputBytes;
};

} // namespace TPT
