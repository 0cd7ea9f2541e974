/*
 * Splits a portal reply once, on construction, so that callers can read lines by index without
 * range checks of their own.
 */
#include "app/client/impl/http_client/portal_reply.h"

#include "util/decimal.h"
#include "util/util.h"

namespace zarvo {

PortalReply::PortalReply(const std::string& body)
{
    tokenize(body, "\n", lines_);
}

std::string PortalReply::line(size_t n) const
{
    return n < lines_.size() ? lines_[n] : std::string();
}

bool PortalReply::status(int32_t& status) const
{
    return parseInt32(line(0), status);
}

} // namespace zarvo
