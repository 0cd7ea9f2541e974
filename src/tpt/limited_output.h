// An output stream buffer that charges every byte to the rendering's budget
// and drops what exceeds it; with no target it discards (a syntax pass).
#pragma once

#include "tpt/render_budget.h"

#include <streambuf>

namespace TPT {

class LimitedOutput : public std::streambuf
{
public:
    LimitedOutput(std::streambuf* target, RenderBudget& budget) : target_(target), budget_(budget) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type c) override;

private:
    std::streambuf* target_;
    RenderBudget& budget_;
};

} // namespace TPT
