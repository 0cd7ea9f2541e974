// DebugHttpServer: the client peer's local diagnostics service. It serves
// JSON dumps of the process's registries on 127.0.0.1 only, since they show
// thread names, endpoints and session ids. One request per connection, any
// method, status 200 with the resource's text or 404 for other paths. A
// request must name a loopback Host (403 otherwise): a web page that has a
// name of its own resolve to 127.0.0.1 (DNS rebinding) must not read the
// dumps. Runs on its own io service with one thread; destruction joins it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo {

class ZarvoIoService;

class DebugHttpServer
{
public:
    typedef std::function<std::string()> Handler;

    // A connection must deliver its whole request within this long, else it
    // is closed: any local web page can open connections here and leave
    // them unfinished. A local client sends its request at once.
    static constexpr std::chrono::milliseconds requestDeadline{10000};
    // At most this many connections at a time. Each holds a descriptor and
    // buffers, and without a cap a local web page could hold as many as the
    // process may open. At the cap a new connection takes the place of the
    // oldest one that has not yet delivered its whole request head, so that
    // connections left waiting do not starve real ones; when every one has
    // delivered its head, the new one is closed as soon as it is accepted.
    // Far above what a person with a browser or curl uses.
    static constexpr size_t maxConnections = 64;

    // Null, after an error line, when the port cannot be bound or no
    // thread starts to serve it. Tests
    // shorten the deadline.
    static std::unique_ptr<DebugHttpServer> create(uint16_t port,
                                                   std::chrono::milliseconds deadline = requestDeadline);
    ~DebugHttpServer();
    DebugHttpServer(const DebugHttpServer&) = delete;
    DebugHttpServer& operator=(const DebugHttpServer&) = delete;

    // May be called while the server runs.
    void addResource(const std::string& path, Handler handler);
    uint16_t port() const { return port_; }

    // The body for a path; false when no resource has it.
    bool answer(const std::string& path, std::string& body) const;

private:
    class Session;
    struct Listener;
    DebugHttpServer(std::shared_ptr<ZarvoIoService> ioService, std::unique_ptr<Listener> listener, uint16_t port);

    std::shared_ptr<ZarvoIoService> ioService_;
    std::unique_ptr<Listener> listener_;
    const uint16_t port_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> resources_;
};

} // namespace zarvo
