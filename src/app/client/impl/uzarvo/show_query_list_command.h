// Answers a device's root URL: the driver's default page when its static
// directory has one, else the skin's list of the driver's queries.
#pragma once

#include "app/client/impl/uzarvo/request_complete_command.h"

#include <string>

namespace zarvo {

class ShowQueryListCommand : public RequestCompleteCommand
{
public:
    bool handleUzarvoTaskComplete(MagicContext* context) override;

    // The first of "index.tpt", "index.html" and "index.htm" that exists in
    // staticDir. The URL is not used.
    bool defaultPageExists(const std::string& staticDir, const std::string& url, std::string& file);
};

} // namespace zarvo
