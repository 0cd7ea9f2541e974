#include "app/clientpeer/debug_http_server.h"

#include "base/log.h"
#include "util/accept_retry.h"
#include "util/zarvo_io_service.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <deque>
#include <memory>

ZARVO_LOG_MODULE(CONNECTION);

namespace zarvo {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

bool isDecimalPort(const std::string& text)
{
    const size_t longestPort = 5; // "65535"
    return !text.empty() && text.size() <= longestPort &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Host header that names this machine's loopback: "127.0.0.1",
// "localhost" or "[::1]", with or without a port. A page served under a
// name of its own that resolves to 127.0.0.1 sends that name instead.
bool isLoopbackHost(const std::string& host)
{
    static const char* const names[] = {"127.0.0.1", "localhost", "[::1]"};
    for (const char* name : names) {
        const std::string prefix(name);
        if (!boost::algorithm::istarts_with(host, prefix))
            continue;
        if (host.size() == prefix.size())
            return true;
        if (host[prefix.size()] == ':' && isDecimalPort(host.substr(prefix.size() + 1)))
            return true;
    }
    return false;
}

bool namesLoopbackHost(const http::request<http::string_body>& request)
{
    if (request.count(http::field::host) != 1)
        return false;
    return isLoopbackHost(std::string(request[http::field::host]));
}

} // namespace

// One connection: read one request, answer it, close. Runs on the server's
// one thread, as does everything that touches it.
class DebugHttpServer::Session : public std::enable_shared_from_this<Session>
{
public:
    Session(tcp::socket socket, const DebugHttpServer& server, std::chrono::milliseconds deadline)
        : stream_(std::move(socket)), server_(server), deadline_(deadline)
    {
    }

    void start()
    {
        auto self = shared_from_this();
        // Beast's default parser limits apply; a request over them fails the read.
        stream_.expires_after(deadline_);
        http::async_read_header(stream_, buffer_, parser_,
                                [self](const boost::system::error_code& error, size_t) { self->onHead(error); });
    }

    // Whether the whole request head is in: a connection that has not sent
    // it yet may be closed to make room for another.
    bool deliveredHead() const { return headDelivered_; }

    void close()
    {
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

private:
    void onHead(const boost::system::error_code& error)
    {
        if (error) {
            close();
            return;
        }
        headDelivered_ = true;
        auto self = shared_from_this();
        // The body, if any, within what is left of the same deadline.
        http::async_read(stream_, buffer_, parser_,
                         [self](const boost::system::error_code& bodyError, size_t) { self->onRead(bodyError); });
    }

    void onRead(const boost::system::error_code& error)
    {
        if (error) {
            close();
            return;
        }
        const http::request<http::string_body>& request = parser_.get();
        std::string body;
        response_.version(request.version());
        if (!namesLoopbackHost(request)) {
            response_.result(http::status::forbidden);
        } else {
            const std::string path(request.target());
            response_.result(server_.answer(path, body) ? http::status::ok : http::status::not_found);
        }
        response_.body() = body;
        response_.keep_alive(false);
        response_.prepare_payload();
        auto self = shared_from_this();
        // A client that does not take its answer is not waited for either.
        stream_.expires_after(deadline_);
        http::async_write(stream_, response_, [self](const boost::system::error_code&, size_t) { self->close(); });
    }

    boost::beast::tcp_stream stream_;
    const DebugHttpServer& server_;
    const std::chrono::milliseconds deadline_;
    boost::beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    bool headDelivered_ = false;
    http::response<http::string_body> response_;
};

struct DebugHttpServer::Listener
{
    Listener(boost::asio::io_context& io, std::chrono::milliseconds deadline)
        : acceptor(io), retryTimer(io), deadline(deadline)
    {
    }

    void accept(const DebugHttpServer& server)
    {
        acceptor.async_accept([this, &server](const boost::system::error_code& error, tcp::socket socket) {
            if (error == boost::asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (error) {
                retryLater(server, error);
                return;
            }
            // Without room the socket goes with this scope: closed at once.
            if (makeRoom()) {
                auto session = std::make_shared<Session>(std::move(socket), server, deadline);
                sessions.push_back(session);
                session->start();
            }
            accept(server);
        });
    }

    // Whether a new connection may be served: below the cap, or once the
    // oldest connection that has not delivered its whole request head is
    // closed. Connections that only wait, as any local web page can open
    // them, must not lock real clients out; those that sent their heads are
    // served in turn.
    bool makeRoom()
    {
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [](const std::weak_ptr<Session>& session) { return session.expired(); }),
                       sessions.end());
        if (sessions.size() < maxConnections)
            return true;
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            const std::shared_ptr<Session> session = it->lock();
            if (session && !session->deliveredHead()) {
                session->close();
                sessions.erase(it);
                return true;
            }
        }
        return false;
    }

    // The connection that failed stays in the backlog: accepting again at
    // once would fail again at once.
    void retryLater(const DebugHttpServer& server, const boost::system::error_code& error)
    {
        ZLOG_DEBUG << "Debug web service could not accept a connection: " << error.message();
        retryTimer.expires_after(acceptRetryDelay);
        retryTimer.async_wait([this, &server](const boost::system::error_code& timerError) {
            if (!timerError && acceptor.is_open())
                accept(server);
        });
    }

    tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
    const std::chrono::milliseconds deadline;
    // The connections being served, oldest first. A session may outlive the
    // listener, when the io service that holds it is destroyed, so only
    // weak references are kept here.
    std::deque<std::weak_ptr<Session>> sessions;
};

std::unique_ptr<DebugHttpServer> DebugHttpServer::create(uint16_t port, std::chrono::milliseconds deadline)
{
    auto ioService = std::make_shared<ZarvoIoService>("ClientPeerWebService");
    auto listener = std::make_unique<Listener>(ioService->getIoService(), deadline);
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    boost::system::error_code error;
    listener->acceptor.open(endpoint.protocol(), error);
    if (!error)
        listener->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        listener->acceptor.bind(endpoint, error);
    if (!error)
        listener->acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    if (error) {
        ZLOG_ERROR << "Could not start the debug web service on port " << port << ": " << error.message();
        return nullptr;
    }
    std::unique_ptr<DebugHttpServer> server(new DebugHttpServer(ioService, std::move(listener), port));
    server->listener_->accept(*server);
    server->ioService_->start(1);
    // Without its thread the port would take connections and never answer
    // them: closed, it refuses them at once.
    if (server->ioService_->maxThreads() == 0) {
        ZLOG_ERROR << "Could not start the debug web service on port " << port << ": no thread to serve it";
        return nullptr;
    }
    return server;
}

DebugHttpServer::DebugHttpServer(std::shared_ptr<ZarvoIoService> ioService, std::unique_ptr<Listener> listener,
                                 uint16_t port)
    : ioService_(std::move(ioService)), listener_(std::move(listener)), port_(port)
{
}

DebugHttpServer::~DebugHttpServer()
{
    // Joins the worker after its current handler; the sessions still pending
    // go with the io service, which outlives the listener.
    ioService_->shutdown();
    listener_.reset();
    ioService_.reset();
}

void DebugHttpServer::addResource(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    resources_[path] = std::move(handler);
}

bool DebugHttpServer::answer(const std::string& path, std::string& body) const
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = resources_.find(path);
        if (found == resources_.end())
            return false;
        handler = found->second;
    }
    body = handler();
    return true;
}

} // namespace zarvo
