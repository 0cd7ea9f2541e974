// What the blocking HTTP(S) client is asked to fetch or post.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace zarvo {

struct HttpRequest
{
    std::string url;
    // As the caller names it; the transfer is a POST exactly when `body` is not empty.
    std::string method;
    std::string body;
    // Sent one line each, in key order.
    std::map<std::string, std::string> headers;
    std::optional<std::pair<std::string, std::string>> credentials; // user name, password
    // Bytes. Unset: 16 MiB for a body collected in the response, no limit
    // for one written to `outputStream`.
    std::optional<int64_t> maxFileSize;
    std::optional<int64_t> maxReceiveSpeed; // bytes per second
    // When set, the response body is written here as it arrives instead of
    // being collected in the response.
    std::shared_ptr<std::ostream> outputStream;
    std::optional<long> timeoutMs; // the whole transfer

    void setContentType(const std::string& type) { headers["Content-Type"] = type; }
};

} // namespace zarvo
