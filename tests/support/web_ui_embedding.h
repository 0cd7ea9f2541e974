// The embedding application as the browser tests play it: an HTTP proxy on
// 127.0.0.1 that a browser uses for every host. Requests for `attacker.test`
// get static pages of another origin, and each is logged; every other
// request goes to the web UI of one session through the C API, its URL
// unchanged (the browser's scheme, http, is the one the web UI then writes
// into its links). The browser never loads the library: only this does.
#pragma once

#include "app/client/api/zarvo_client_api.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarvo_test {

class WebUiEmbedding
{
public:
    // The host of the other origin's pages.
    static constexpr const char* attackerHost = "attacker.test";

    struct Request
    {
        std::string method;
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    explicit WebUiEmbedding(zarvo_opaque_handle session);
    // Stops serving and joins every connection's thread.
    ~WebUiEmbedding();
    WebUiEmbedding(const WebUiEmbedding&) = delete;
    WebUiEmbedding& operator=(const WebUiEmbedding&) = delete;

    // Listens on a free loopback port; false when it cannot.
    bool start();
    uint16_t port() const { return port_; }

    // `attacker.test` answers `path` (the request target's path and query)
    // with 200, this type and body; any other path with 404.
    void setAttackerPage(const std::string& path, const std::string& contentType, const std::string& body);
    std::vector<Request> attackerRequests() const;
    // Every URL handed to the library, in order.
    std::vector<std::string> libraryUrls() const;

private:
    struct Answer
    {
        int status = 200;
        std::string contentType;
        std::string body;
    };

    void acceptUntilStopped();
    void serveConnection(int descriptor);
    Answer answer(const Request& request, const std::string& body, const std::string& contentType);
    Answer answerAsAttacker(const Request& request);
    Answer answerThroughLibrary(const Request& request, const std::string& body, const std::string& contentType);

    const zarvo_opaque_handle session_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<int> openDescriptors_;
    std::map<std::string, std::pair<std::string, std::string>> attackerPages_;
    std::vector<Request> attackerRequests_;
    std::vector<std::string> libraryUrls_;
};

} // namespace zarvo_test
