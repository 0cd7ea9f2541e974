/*
 * Serves HTTP on a loopback port, answering for one host from pages the test has set and for the
 * others through the client library. start() opens the listener and runs an acceptor thread, which
 * gives each connection a thread of its own. That thread reads a request, lets answer() choose the
 * source by host and writes the reply, until the connection ends. mutex_ guards the pages, the
 * logs and the lists of connections, which these threads share with the test.
 */
#include "support/web_ui_embedding.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace zarvo_test {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// How often the acceptor looks whether it is to stop.
constexpr int stopCheckMs = 100;

// The host of a proxy request's absolute URL ("http://host[:port]/..."), or
// the Host header for a request in origin form.
std::string hostOf(const std::string& target, const std::string& hostHeader)
{
    const std::string separator = "://";
    const size_t schemeEnd = target.find(separator);
    if (target.empty() || target[0] == '/' || schemeEnd == std::string::npos)
        return hostHeader.substr(0, hostHeader.find(':'));
    const size_t begin = schemeEnd + separator.size();
    const size_t end = target.find_first_of("/?#:", begin);
    return target.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The URL as the browser gave it; a request in origin form (not sent to a
// proxy) gets the scheme the browser would have used, http.
std::string absoluteUrl(const std::string& target, const std::string& hostHeader)
{
    if (!target.empty() && target[0] == '/')
        return "http://" + hostHeader + target;
    return target;
}

// The path and query of an absolute URL.
std::string pathOf(const std::string& url)
{
    const std::string separator = "://";
    const size_t schemeEnd = url.find(separator);
    if (schemeEnd == std::string::npos)
        return url;
    const size_t path = url.find_first_of("/?", schemeEnd + separator.size());
    return path == std::string::npos ? "/" : url.substr(path);
}

int listenOnFreeLoopbackPort(uint16_t& port)
{
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    // The port stays 0, so the system picks a free one, which getsockname reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(descriptor, SOMAXCONN) != 0 ||
        getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(descriptor);
        return -1;
    }
    port = ntohs(address.sin_port);
    return descriptor;
}

} // namespace

WebUiEmbedding::WebUiEmbedding(zarvo_opaque_handle session) : session_(session) {}

WebUiEmbedding::~WebUiEmbedding()
{
    // The acceptor sees this when its poll of at most 100 ms ends, a connection's thread before
    // its next request.
    stopping_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Wakes threads blocked in a read but leaves the descriptor open, as the connection's
        // thread closes it itself. The lock ends before the joins, since each thread takes mutex_
        // on its way out.
        for (int descriptor : openDescriptors_)
            shutdown(descriptor, SHUT_RDWR);
    }
    // No new connection comes once the acceptor has ended.
    for (std::thread& connection : connections_)
        connection.join();
    if (listener_ >= 0)
        close(listener_);
}

bool WebUiEmbedding::start()
{
    listener_ = listenOnFreeLoopbackPort(port_);
    if (listener_ < 0)
        return false;
    acceptor_ = std::thread([this] { acceptUntilStopped(); });
    return true;
}

void WebUiEmbedding::setAttackerPage(const std::string& path, const std::string& contentType, const std::string& body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    attackerPages_[path] = {contentType, body};
}

std::vector<WebUiEmbedding::Request> WebUiEmbedding::attackerRequests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return attackerRequests_;
}

std::vector<std::string> WebUiEmbedding::libraryUrls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return libraryUrls_;
}

void WebUiEmbedding::acceptUntilStopped()
{
    while (!stopping_) {
        pollfd ready{listener_, POLLIN, 0};
        if (poll(&ready, 1, stopCheckMs) <= 0)
            continue;
        const int descriptor = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // The descriptor is listed before its thread starts, so that the thread finds it to remove
        // when it ends.
        openDescriptors_.push_back(descriptor);
        connections_.emplace_back([this, descriptor] { serveConnection(descriptor); });
    }
}

// One thread per connection: a web-UI request may block for as long as a
// LAN discovery, and the browser's other requests go on meanwhile.
void WebUiEmbedding::serveConnection(int descriptor)
{
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.assign(tcp::v4(), descriptor, error);
    // Lives as long as the connection: a read may bring in the start of the next request, which
    // must not be lost.
    boost::beast::flat_buffer buffer;
    while (!error && !stopping_) {
        http::request<http::string_body> received;
        http::read(socket, buffer, received, error);
        if (error)
            break;
        Request request;
        request.method = std::string(received.method_string());
        const std::string hostHeader(received[http::field::host]);
        request.url = absoluteUrl(std::string(received.target()), hostHeader);
        for (const auto& field : received)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        const Answer answered =
            answer(request, received.body(), std::string(received[http::field::content_type]));

        http::response<http::string_body> response{static_cast<http::status>(answered.status), received.version()};
        response.set(http::field::content_type, answered.contentType);
        response.body() = answered.body;
        response.keep_alive(received.keep_alive());
        // Sets the length from the body, so the browser knows where the answer ends on a
        // connection that stays open.
        response.prepare_payload();
        http::write(socket, response, error);
        if (!received.keep_alive())
            break;
    }
    // Unlisting and closing share one lock: a closed descriptor's number may be reused at once,
    // and the destructor would then shut down whatever had taken it.
    std::lock_guard<std::mutex> lock(mutex_);
    openDescriptors_.erase(std::remove(openDescriptors_.begin(), openDescriptors_.end(), descriptor),
                           openDescriptors_.end());
    socket.close(error);
}

WebUiEmbedding::Answer WebUiEmbedding::answer(const Request& request, const std::string& body,
                                              const std::string& contentType)
{
    const auto hostHeader = std::find_if(request.headers.begin(), request.headers.end(),
                                         [](const auto& header) { return header.first == "Host"; });
    const std::string host = hostOf(request.url, hostHeader == request.headers.end() ? "" : hostHeader->second);
    // Tested before the method, so a CONNECT to this host is logged as well.
    if (host == attackerHost)
        return answerAsAttacker(request);
    if (request.method == "CONNECT")
        return {502, "text/plain", "the embedding makes no tunnels"};
    return answerThroughLibrary(request, body, contentType);
}

WebUiEmbedding::Answer WebUiEmbedding::answerAsAttacker(const Request& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before the lookup, so requests for pages that were not set appear too.
    attackerRequests_.push_back(request);
    const auto page = attackerPages_.find(pathOf(request.url));
    if (page == attackerPages_.end())
        return {404, "text/plain", "no such page"};
    return {200, page->second.first, page->second.second};
}

// ZARVO_OK gives the bytes, by length (images are binary), with exactly
// their MIME type; a redirect is the page the library returns; any other
// status is a bad gateway with the status's text.
WebUiEmbedding::Answer WebUiEmbedding::answerThroughLibrary(const Request& request, const std::string& body,
                                                            const std::string& contentType)
{
    {
        // The lock covers the log alone; held through the library call, it would stall other
        // connections that need it.
        std::lock_guard<std::mutex> lock(mutex_);
        libraryUrls_.push_back(request.url);
    }
    char* result = nullptr;
    uint64_t length = 0;
    char* mimeType = nullptr;
    // Only POST passes its body on; other methods are fetched by URL.
    const zarvo_status status =
        request.method == "POST"
            ? zarvoSubmitPostData(session_, request.url.c_str(), body.data(), body.size(), contentType.c_str(),
                                  &result, &length, &mimeType)
            : zarvoFetchUrl(session_, request.url.c_str(), &result, &length, &mimeType);
    Answer answered;
    if (status == ZARVO_OK) {
        answered.contentType = mimeType ? mimeType : "";
        // Copied before the buffers are freed below; a null result gives an empty body whatever
        // the length says.
        answered.body.assign(result ? result : "", result ? length : 0);
    } else {
        answered = {502, "text/plain", zarvoStatusStr(status)};
    }
    zarvoFree(result);
    zarvoFree(mimeType);
    return answered;
}

} // namespace zarvo_test
