#include "app/client/impl/proxy/local_proxy_server.h"

#include "app/client/impl/proxy/local_proxy_worker.h"
#include "app/client/impl/proxy/local_proxy_worker_manager.h"
#include "app/client/impl/proxy/run_on_io_service.h"
#include "base/log.h"
#include "util/accept_retry.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>

#include <chrono>
#include <sstream>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

const int32_t HIGHEST_PORT = 65535;
// Connections the system queues for us while accepts complete: as many as
// it allows (net.core.somaxconn caps it), since many clients may connect
// at once and one the queue has no room for waits a second for its SYN to
// be sent again.
const int LISTEN_BACKLOG = boost::asio::socket_base::max_listen_connections;
// Clients the system has queued already are taken in the same turn on the
// strand as the one an accept completed with: through the asynchronous
// accept each cost a hand-over to the strand and often a thread's wake-up,
// and a burst of clients waited longer for their streams. At most this many
// a turn, so that a stop queued on the strand waits for no more starts.
const int ACCEPTS_PER_TURN = 64;

} // namespace

LocalProxyServer::LocalProxyServer(int32_t port, const std::string& deviceHost, const std::string& remoteHost,
                                   int32_t remotePort, const std::shared_ptr<SessionInterface>& session)
    : strand_(boost::asio::make_strand(ZarvoIoServiceSingleton::instance())),
      acceptor_(ZarvoIoServiceSingleton::instance()), retryTimer_(strand_), requestedPort_(port),
      port_(port >= 0 && port <= HIGHEST_PORT ? static_cast<uint16_t>(port) : 0), session_(session),
      manager_(std::make_shared<LocalProxyWorkerManager>()), remoteHost_(remoteHost), remotePort_(remotePort),
      deviceHost_(deviceHost)
{
    ZLOG_TRACE << "Created local proxy server for " << deviceHost_;
}

LocalProxyServer::~LocalProxyServer()
{
    ZLOG_TRACE << "Deleting LocalProxyServer";
    log("Deleting proxy");
}

bool LocalProxyServer::start(boost::system::error_code& error)
{
    // Nothing is truncated: 70000 must not become port 4464.
    if (requestedPort_ < 0 || requestedPort_ > HIGHEST_PORT) {
        error = boost::asio::error::invalid_argument;
        ZLOG_ERROR << "Invalid local port " << requestedPort_;
        return false;
    }
    if (!openAndListen(error))
        return false;
    asyncAccept();
    return true;
}

bool LocalProxyServer::openAndListen(boost::system::error_code& error)
{
    acceptor_.open(boost::asio::ip::tcp::v4(), error);
    if (error) {
        ZLOG_ERROR << error.message();
        return false;
    }
    boost::system::error_code optionError;
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true), optionError);
    if (optionError)
        ZLOG_WARN << optionError.message() << " reuse address feature not supported";
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), port_);
    acceptor_.bind(endpoint, error);
    if (error) {
        ZLOG_ERROR << "Cannot bind to endpoint " << endpoint << " " << error.message();
        return false;
    }
    acceptor_.listen(LISTEN_BACKLOG, error);
    if (error) {
        ZLOG_ERROR << "Cannot listen " << error.message();
        return false;
    }
    // A blocking acceptor would hold the strand until the next client came.
    acceptor_.non_blocking(true, optionError);
    acceptsWaitingClients_ = !optionError;
    boost::asio::ip::tcp::endpoint bound = acceptor_.local_endpoint(error);
    if (error)
        return false;
    port_ = bound.port();
    return true;
}

std::shared_ptr<LocalProxyWorker> LocalProxyServer::newWorker()
{
    return LocalProxyWorker::create(manager_, session_, deviceHost_, remoteHost_, remotePort_);
}

void LocalProxyServer::asyncAccept()
{
    std::shared_ptr<LocalProxyWorker> worker = newWorker();
    std::shared_ptr<LocalProxyServer> self = shared_from_this();
    acceptor_.async_accept(worker->socket(),
                           boost::asio::bind_executor(strand_, [self, worker](const boost::system::error_code& error) {
                               self->socketAccepted(error, worker);
                           }));
}

void LocalProxyServer::socketAccepted(const boost::system::error_code& error,
                                      const std::shared_ptr<LocalProxyWorker>& worker)
{
    if (!error) {
        manager_->start(worker);
        acceptWaitingClients();
        asyncAccept();
        return;
    }
    log("accept failed");
    // Only stop ends accepting: any other failure may pass (out of descriptors, buffers).
    if (stopped_ || error == boost::asio::error::operation_aborted)
        return;
    std::shared_ptr<LocalProxyServer> self = shared_from_this();
    retryTimer_.expires_after(acceptRetryDelay);
    retryTimer_.async_wait([self](const boost::system::error_code& timerError) {
        if (!timerError)
            self->retryAccept();
    });
}

void LocalProxyServer::acceptWaitingClients()
{
    for (int k = 0; acceptsWaitingClients_ && k < ACCEPTS_PER_TURN; ++k) {
        boost::system::error_code error;
        boost::asio::ip::tcp::socket client = acceptor_.accept(error);
        // None waits, or a failure that the asynchronous accept meets again.
        if (error)
            return;
        std::shared_ptr<LocalProxyWorker> worker = newWorker();
        worker->socket() = std::move(client);
        manager_->start(worker);
    }
}

void LocalProxyServer::retryAccept()
{
    if (!stopped_)
        asyncAccept();
}

bool LocalProxyServer::stop()
{
    log("Proxy server stop requested");
    runOnIoService(strand_, [this] {
        stopped_ = true;
        retryTimer_.cancel();
        boost::system::error_code error;
        acceptor_.close(error);
        if (error)
            ZLOG_ERROR << "close: " << error.message();
    });
    manager_->stopManager();
    return true;
}

void LocalProxyServer::log(const std::string& text)
{
    ZLOG_DEBUG << "LocalProxyServer [" << port_ << " => " << deviceHost_ << "]: " << text
               << ", #workers=" << manager_->size() << ", stop=" << 0;
}

} // namespace zarvo
