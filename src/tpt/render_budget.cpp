/*
 * Counts what a rendering uses and refuses more once a limit is reached. Each budget installs
 * itself as the thread's current one and restores the previous one when it ends, so budgets must
 * end in reverse order of creation. The exceeded flags are never cleared.
 */
#include "tpt/render_budget.h"

#include "tpt/numbers.h"

#include <algorithm>

namespace TPT {

namespace {

thread_local RenderBudget* currentBudget = nullptr;

} // namespace

RenderBudget::RenderBudget(const RenderLimits& limits)
    : limits_(limits), previous_(currentBudget), outputRoom_(limits.outputBytes)
{
    currentBudget = this;
}

RenderBudget::~RenderBudget() { currentBudget = previous_; }

RenderBudget* RenderBudget::current() { return currentBudget; }

// One entry for each limit, however often it is hit.
void RenderBudget::record(bool& recorded, const char* message, unsigned line)
{
    if (recorded)
        return;
    recorded = true;
    entries_.push_back(std::string(message) + " at line " + num2str(line));
}

bool RenderBudget::enter(unsigned line)
{
    if (depth_ >= kMaxNestingDepth) {
        record(depthExceeded_, "Error: nesting too deep", line);
        return false;
    }
    ++depth_;
    return true;
}

bool RenderBudget::startNestedRun(unsigned line)
{
    // After one refusal for depth no further nested run starts, even from a shallower level.
    if (depthExceeded_ || runsExceeded_)
        return false;
    if (++nestedRuns_ > limits_.nestedRuns) {
        record(runsExceeded_, "Error: call limit reached", line);
        return false;
    }
    return true;
}

bool RenderBudget::countLoopPass(unsigned line)
{
    // Once nothing more can be written or copied, more passes are only work.
    if (loopsExceeded_ || outputExceeded_ || copiesExceeded_)
        return false;
    if (++loopPasses_ > limits_.loopPasses) {
        record(loopsExceeded_, "Error: loop limit reached", line);
        return false;
    }
    return true;
}

bool RenderBudget::chargeCopy(size_t count)
{
    RenderBudget* budget = currentBudget;
    if (!budget || count == 0)
        return true;
    // Subtracting avoids an overflow in the sum; copiedElements_ never passes the limit, so the
    // difference cannot wrap.
    if (budget->copiesExceeded_ || count > budget->limits_.copiedElements - budget->copiedElements_) {
        budget->copiesExceeded_ = true;
        return false;
    }
    budget->copiedElements_ += count;
    return true;
}

size_t RenderBudget::claimOutput(size_t wanted)
{
    // Grants what is left: 10 bytes wanted with 4 remaining gives 4 and sets the flag.
    const size_t granted = std::min(wanted, outputRoom_);
    outputRoom_ -= granted;
    if (granted < wanted)
        outputExceeded_ = true;
    return granted;
}

} // namespace TPT
