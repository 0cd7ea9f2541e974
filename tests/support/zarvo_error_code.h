// An error of the project's own category by its number, the form in which
// peers and callers see it; tests that pin numbers, or give unknown ones,
// build their codes here.
#pragma once

#include "util/zarvo_error.h"

namespace zarvo {
namespace test {

inline boost::system::error_code zarvoError(int code)
{
    return boost::system::error_code(code, ZarvoErrorCategoryContainer::category());
}

} // namespace test
} // namespace zarvo
