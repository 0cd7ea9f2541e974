#include "app/clientpeer/debug_http_server.h"

#include "base/log.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

ZARVO_LOG_MODULE(CONNECTION);

namespace zarvo {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// One connection: read one request, answer it, close.
class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(tcp::socket socket, const DebugHttpServer& server) : socket_(std::move(socket)), server_(server) {}

    void start()
    {
        auto self = shared_from_this();
        // Beast's default parser limits apply; a request over them fails the read.
        http::async_read(socket_, buffer_, request_,
                         [self](const boost::system::error_code& error, size_t) { self->onRead(error); });
    }

private:
    void onRead(const boost::system::error_code& error)
    {
        if (error) {
            close();
            return;
        }
        std::string body;
        const std::string path(request_.target());
        response_.version(request_.version());
        response_.result(server_.answer(path, body) ? http::status::ok : http::status::not_found);
        response_.body() = body;
        response_.keep_alive(false);
        response_.prepare_payload();
        auto self = shared_from_this();
        http::async_write(socket_, response_,
                          [self](const boost::system::error_code&, size_t) { self->close(); });
    }

    void close()
    {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    const DebugHttpServer& server_;
    boost::beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

} // namespace

struct DebugHttpServer::Listener
{
    explicit Listener(boost::asio::io_context& io) : acceptor(io) {}

    void accept(const DebugHttpServer& server)
    {
        acceptor.async_accept([this, &server](const boost::system::error_code& error, tcp::socket socket) {
            if (error == boost::asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (!error)
                std::make_shared<Session>(std::move(socket), server)->start();
            accept(server);
        });
    }

    tcp::acceptor acceptor;
};

std::unique_ptr<DebugHttpServer> DebugHttpServer::create(uint16_t port)
{
    auto ioService = std::make_shared<ZarvoIoService>("ClientPeerWebService");
    auto listener = std::make_unique<Listener>(ioService->getIoService());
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
