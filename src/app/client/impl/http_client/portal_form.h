// One form POST to the portal: the URL is the configured portal scheme, the
// portal host and a path, joined as they stand (so a host may carry a port);
// the body is name=value pairs, joined with "&" in the order added.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zarvo {

class PortalForm
{
public:
    PortalForm(const std::string& portalHost, const std::string& path);

    // The value goes out percent-encoded.
    void add(const std::string& name, const std::string& value);
    // For fixed texts of our own only: the value goes out as written.
    void addVerbatim(const std::string& name, const std::string& value);

    const std::string& url() const { return url_; }
    std::string body() const;
    // The body with the value of `name` shown as "***": what may be logged.
    std::string maskedBody(const std::string& name) const;

    // Posts the form as "application/x-www-form-urlencoded". True, with the
    // reply body, when the portal answered with a status from 200 to 299;
    // false for any other status and for a transfer that failed.
    bool post(std::string& reply) const;

private:
    std::string url_;
    std::vector<std::pair<std::string, std::string>> fields_; // name, value as sent
};

} // namespace zarvo
