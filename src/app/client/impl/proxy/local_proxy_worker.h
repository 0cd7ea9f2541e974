// LocalProxyWorker: carries one accepted local TCP client through a tunnel.
// It opens a stream on the device connection and writes the tunnel command;
// then two pumps copy bytes both ways, one 64 KiB read outstanding per
// direction, in buffers taken when they start (PumpBuffers). Every path ends
// in one stop with its manager. On a connection that is ready the opening is
// awaited as a completion on the io service; only a connection still to be
// made or settling takes a set-up thread, which may block while it connects.
#pragma once

#include "app/client/impl/proxy/open_deadlines.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo {

class LocalProxyWorkerManager;
class PumpBuffers;
class SessionInterface;
class StreamingInterface;
class ZarvoBasicThread;

class LocalProxyWorker : public std::enable_shared_from_this<LocalProxyWorker>
{
public:
    static std::shared_ptr<LocalProxyWorker> create(const std::weak_ptr<LocalProxyWorkerManager>& manager,
                                                    const std::shared_ptr<SessionInterface>& session,
                                                    const std::string& deviceHost, const std::string& remoteHost,
                                                    int32_t remotePort);
    ~LocalProxyWorker();
    LocalProxyWorker(const LocalProxyWorker&) = delete;
    LocalProxyWorker& operator=(const LocalProxyWorker&) = delete;

    // The device reads a host up to the first blank or line end: a host with
    // a control byte, blank or DEL would add fields or lines to the command.
    static bool isValidRemoteHost(const std::string& host);
    // The one line the worker writes first on the stream.
    static std::string tunnelCommand(const std::string& remoteHost, int32_t remotePort);

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // Starts opening the stream; always true.
    bool run();
    // Asks the manager to stop this worker.
    void stop();
    // On the manager's stop thread only: ends both directions and joins the set-up thread.
    bool stopFromManager();
    // Both directions have ended (the client socket is shut both ways, the
    // stream closed) and no set-up thread was started: a stop has nothing
    // left to end, and the worker may go with its last handler.
    bool endedByItself() const;

private:
    LocalProxyWorker(const std::weak_ptr<LocalProxyWorkerManager>& manager,
                     const std::shared_ptr<SessionInterface>& session, const std::string& deviceHost,
                     const std::string& remoteHost, int32_t remotePort);

    // Writes to the client leave as they are made, not held for its acknowledgements.
    void sendWithoutDelay();
    // Lets the pumps read and write the client socket in place when it is ready.
    void tryBeforeWaiting();
    // Without a set-up thread: false when the connection is not ready for it.
    bool startOnSettledConnection();
    // Bounds the opening awaited without a set-up thread.
    void watchOpening();
    void streamOpened(const boost::system::error_code& error);
    void proxyThreadFunc(const std::string& name);
    boost::shared_ptr<StreamingInterface> openStream();
    // Keeps the stream unless a stop came first; false then, with the stream reset.
    bool keepStream(const boost::shared_ptr<StreamingInterface>& stream);
    // Puts the bytes into the stream's send ring: true when it took them
    // all at once, without waiting for a posted completion. Else what it
    // could not take is written asynchronously, and written follows.
    template <typename Written> bool writeToStream(const uint8_t* bytes, size_t length, Written written);
    void sendTunnelCommand();
    void tunnelCommandWritten(const boost::system::error_code& error);
    // Starts both pumps once the tunnel command is in the stream.
    void startForwarding();
    void forwardZarvoToTcp();
    void dataReadFromZarvo(const boost::system::error_code& error, size_t bytes);
    // Writes what the client socket takes without waiting; a full socket is no error.
    size_t writeToTcpNow(const uint8_t* bytes, size_t length, boost::system::error_code& error);
    void dataWroteToTcp(const boost::system::error_code& error);
    void stopZarvoToTcp();
    // Reads the client's bytes into the stream: up to readsInPlace reads in
    // place while the stream takes them whole, then one asynchronously.
    void forwardTcpToZarvo(int readsInPlace);
    void dataReadFromTcp(const boost::system::error_code& error, size_t bytes);
    // True when the stream took what a read brought whole, and the pump reads on now.
    bool putReadIntoStream(const boost::system::error_code& error, size_t bytes);
    void dataWroteToStream(const boost::system::error_code& error);
    // The client-to-device pump's end, for the reason its read or write failed.
    void stopTcpToZarvo(const boost::system::error_code& reason);
    void streamClosed(const boost::system::error_code& error);
    // The device-to-client pump's end and the stream's closing: the second stops the worker.
    void partEnded();
    void shutdownSocket(boost::asio::socket_base::shutdown_type what);
    void joinOrDetachSetupThread();

    boost::asio::ip::tcp::socket socket_;
    std::mutex mutex_;
    std::unique_ptr<ZarvoBasicThread> setupThread_;
    // The opening's deadline, when it is awaited without a set-up thread.
    std::shared_ptr<OpenDeadlines> openDeadlines_;
    OpenDeadlines::Watch openWatch_ = 0;
    // Set once while the stream opens; stopFromManager reads it under streamMutex_.
    boost::shared_ptr<StreamingInterface> stream_;
    std::mutex streamMutex_;
    bool stoppedFromManager_ = false;
    std::atomic<int> endedParts_{0};
    // Set before the set-up thread starts, so that whatever the thread does comes after it.
    std::atomic<bool> setupThreadStarted_{false};
    std::string remoteHost_;
    int32_t remotePort_;
    std::string deviceHost_;
    std::weak_ptr<LocalProxyWorkerManager> manager_;
    std::shared_ptr<SessionInterface> session_;
    // Taken once the tunnel command is in the stream; given back with the worker.
    std::unique_ptr<PumpBuffers> pumpBuffers_;
};

} // namespace zarvo
