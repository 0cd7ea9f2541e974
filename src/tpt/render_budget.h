// What one whole rendering has used of its limits (limits.h), shared by the
// top-level parser and every parser nested in it on the same thread (macro
// calls, includes, and the renderings that resolve names). Each limit records
// at most one entry; the top-level parser appends the entries to its list.
#pragma once

#include "tpt/limits.h"

#include <cstddef>
#include <string>
#include <vector>

namespace TPT {

class RenderBudget
{
public:
    explicit RenderBudget(const RenderLimits& limits);
    ~RenderBudget();
    RenderBudget(const RenderBudget&) = delete;
    RenderBudget& operator=(const RenderBudget&) = delete;

    // The budget of the rendering running on this thread, or null.
    static RenderBudget* current();

    // False when one more level would be too deep; the caller abandons the
    // construct. After the first refusal nested parsers are refused too, so
    // that fanning-out recursion ends at once instead of at every level.
    bool enter(unsigned line);
    void leave() { --depth_; }
    bool startNestedRun(unsigned line);
    // False when the loop must end: this pass would pass the limit, an
    // earlier loop already did, or the output is full.
    bool countLoopPass(unsigned line);
    // False when copying `count` more references would pass the copy limit of
    // the rendering running on this thread; true without one.
    static bool chargeCopy(size_t count);
    // The bytes of `wanted` that may still be written.
    size_t claimOutput(size_t wanted);
    size_t outputRoom() const { return outputRoom_; }
    // Recorded by the top-level parser at the end, where it knows a line.
    bool outputExceeded() const { return outputExceeded_; }
    bool copiesExceeded() const { return copiesExceeded_; }

    const std::vector<std::string>& entries() const { return entries_; }

private:
    void record(bool& recorded, const char* message, unsigned line);

    const RenderLimits limits_;
    RenderBudget* previous_;
    unsigned depth_ = 0;
    unsigned long loopPasses_ = 0;
    unsigned long nestedRuns_ = 0;
    unsigned long copiedElements_ = 0;
    size_t outputRoom_;
    bool depthExceeded_ = false;
    bool loopsExceeded_ = false;
    bool runsExceeded_ = false;
    bool outputExceeded_ = false;
    bool copiesExceeded_ = false;
    std::vector<std::string> entries_;
};

// Holds one nesting level for a scope when `entered()`.
class NestingLevel
{
public:
    NestingLevel(RenderBudget& budget, unsigned line) : budget_(budget), entered_(budget.enter(line)) {}
    ~NestingLevel()
    {
        if (entered_)
            budget_.leave();
    }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    bool entered() const { return entered_; }

private:
    RenderBudget& budget_;
    bool entered_;
};

} // namespace TPT
