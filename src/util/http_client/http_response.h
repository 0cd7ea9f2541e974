// The result of one completed HTTP(S) transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zarvo {

struct HttpResponse
{
    int status = 0; // of the final response, after redirects; 404 and the like included
    // Seconds since 1970 as the transfer reported it, -1 when the server sent
    // no time; absent when the report failed.
    std::optional<int64_t> fileTime;
    std::string contentType; // empty when the server sent none
    std::string body;        // empty when the request had an output stream
};

} // namespace zarvo
