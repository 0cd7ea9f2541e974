// One libcurl transfer handle with the CA bundle it verifies servers
// against: the engine under SyncHttpClient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <curl/curl.h>

#include "util/http_client/http_request.h"
#include "util/http_client/http_response.h"

namespace zarvo {

class CurlClient
{
public:
    // The bound of a body collected in memory when the request sets no
    // maxFileSize, so that no peer can make the client buffer without limit.
    static constexpr int64_t defaultMaxCollectedBody = 16 * 1024 * 1024;

    // Where the write callback puts a body, and how much of it may come.
    struct BodySink
    {
        std::ostream* stream = nullptr;
        std::optional<int64_t> limit; // bytes; unset: no limit
        int64_t received = 0;

        bool overLimit() const { return limit && received > *limit; }
    };

    // Finds the CA bundle in the user data directory or the resources,
    // installing the built-in one when it is missing.
    CurlClient();
    virtual ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    // One blocking transfer; empty when it failed.
    std::optional<HttpResponse> executeRequest(const HttpRequest& request);

    // libcurl's write callback: the number of bytes taken, 0 (which aborts
    // the transfer) without a sink, past the sink's limit or when the stream
    // went bad. Counting here bounds every body, also one that carries no
    // Content-Length (chunked or ended by closing the connection).
    static size_t writer(char* data, size_t size, size_t count, BodySink* sink);

private:
    bool findCaBundle(const std::string& relativePath);
    void setOptions(const HttpRequest& request, BodySink* sink, char* errorBuffer, curl_slist* headers);
    std::optional<HttpResponse> readResponse(const HttpRequest& request);

    std::string caBundlePath_; // empty: the TLS layer's default trust store
    CURL* curl_;
};

// Owns a libcurl header list.
class CurlSlist
{
public:
    CurlSlist() = default;
    ~CurlSlist();
    CurlSlist(const CurlSlist&) = delete;
    CurlSlist& operator=(const CurlSlist&) = delete;

    // One "key: value" line per entry, in key order; false when libcurl
    // could not take a line (the list then holds the lines before it).
    bool addHeaders(const std::map<std::string, std::string>& headers);
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

} // namespace zarvo
