// The check of a fuzz target's property: a broken one aborts, so that
// libFuzzer keeps the input that broke it as a crash.
#pragma once

#include <cstdlib>

namespace zarvo_fuzz {

inline void check(bool holds)
{
    if (!holds)
        std::abort();
}

} // namespace zarvo_fuzz
