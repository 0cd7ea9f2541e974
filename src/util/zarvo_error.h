// The "Zarvo errors" category: the error codes that the communication layers
// report through boost::system::error_code, with their messages.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace zarvo {

class ZarvoError : public boost::system::error_category
{
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// Every code of this category is built with the one instance returned here:
// categories compare by identity.
class ZarvoErrorCategoryContainer
{
public:
    static const boost::system::error_category& category();
};

} // namespace zarvo
