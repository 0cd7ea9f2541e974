// LocalProxyServer: a tunnel's listener. It accepts local TCP clients on the
// tunnel's port, one accept outstanding and then the clients queued behind
// it, and hands each to a new worker under its worker manager. stop closes
// the port and stops every worker.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zarvo {

class LocalProxyWorker;
class LocalProxyWorkerManager;
class SessionInterface;

class LocalProxyServer : public std::enable_shared_from_this<LocalProxyServer>
{
public:
    // port is checked by start: only 0..65535 can be bound.
    LocalProxyServer(int32_t port, const std::string& deviceHost, const std::string& remoteHost, int32_t remotePort,
                     const std::shared_ptr<SessionInterface>& session);
    ~LocalProxyServer();
    LocalProxyServer(const LocalProxyServer&) = delete;
    LocalProxyServer& operator=(const LocalProxyServer&) = delete;

    // Opens, binds 0.0.0.0 and listens, then accepts; false with error set.
    bool start(boost::system::error_code& error);
    // The port asked for until start succeeded, the bound port afterwards.
    uint16_t getPort() const { return port_; }
    // Returns once the port is closed and every worker has been stopped.
    bool stop();

private:
    bool openAndListen(boost::system::error_code& error);
    std::shared_ptr<LocalProxyWorker> newWorker();
    void asyncAccept();
    // Takes the clients the system has queued already, without waiting.
    void acceptWaitingClients();
    void socketAccepted(const boost::system::error_code& error, const std::shared_ptr<LocalProxyWorker>& worker);
    // A transient accept failure (EMFILE, ENOBUFS, ...) is retried after acceptRetryDelay.
    void retryAccept();
    void log(const std::string& text);

    // The acceptor and the retry timer are used on this strand only, once accepting began.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retryTimer_;
    int32_t requestedPort_;
    std::atomic<uint16_t> port_;
    bool stopped_ = false;
    // The acceptor does not block, so that the queued clients can be taken.
    bool acceptsWaitingClients_ = false;
    std::shared_ptr<SessionInterface> session_;
    std::shared_ptr<LocalProxyWorkerManager> manager_;
    std::string remoteHost_;
    int32_t remotePort_;
    std::string deviceHost_;
};

} // namespace zarvo
