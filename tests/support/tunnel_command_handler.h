// The device end of a tunnel for tests: reads the tunnel command line from an
// accepted stream, connects to the named port on 127.0.0.1 and pumps bytes
// both ways, passing each side's end on to the other as a half-close.
#pragma once

#include "app/client/impl/proxy/pump_buffers.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo {

class StreamC;

class TunnelCommandHandler : public boost::enable_shared_from_this<TunnelCommandHandler>
{
public:
    explicit TunnelCommandHandler(boost::shared_ptr<StreamC> stream);
    ~TunnelCommandHandler();

    void start();
    // Starts with the first bytes of the stream, read already.
    void startWith(const uint8_t* bytes, size_t length);
    // Whether a stream that begins with these bytes opens with a tunnel command.
    static bool opensWithCommand(const uint8_t* bytes, size_t length);

    // "tunnel version=0 type=tcp[ host=H][ port=P]" without its line feed;
    // false for anything else.
    static bool parseCommand(const std::string& line, std::string& host, int32_t& port);

private:
    void readCommand();
    void commandRead(const boost::system::error_code& error, size_t bytes);
    // The service listens on this machine's loopback, where a connection is
    // made within the connect call: it is taken up at once, not when the io
    // service reports it on another thread.
    void connectToService(uint16_t port, size_t firstBytes);
    // Connects without waiting: in_progress where the connection is not made yet.
    boost::system::error_code startConnect(uint16_t port);
    boost::system::error_code connectOutcome();
    // Starts both pumps, the first with the bytes that followed the command.
    void connected(const boost::system::error_code& error, size_t firstBytes);
    // Writes fromStream_[from, to) to the service, in place as far as the
    // socket takes it, then reads on.
    void writeToService(size_t from, size_t to);
    void readFromStream();
    // Reads the service's bytes into the stream: up to readsInPlace reads in
    // place while the stream takes them whole, then one asynchronously.
    void readFromService(int readsInPlace);
    // True when the stream took what a read brought whole, and the pump reads on now.
    bool putIntoStream(const boost::system::error_code& error, size_t bytes);
    void directionDone(bool& direction);
    // The service's end, as the client's has ended.
    void shutdownSocket();
    void fail();
    // Fails, saying why, where the handler got no buffers.
    bool failedWithoutBuffers();

    boost::shared_ptr<StreamC> stream_;
    boost::asio::ip::tcp::socket socket_;
    // Pooled as the client's are, so that a burst of connections costs the
    // device no fresh memory either; null when there was none. Not cleared:
    // each is written before anything reads it.
    std::unique_ptr<PumpBuffers> buffers_;
    uint8_t* const fromStream_;
    uint8_t* const fromService_;
    std::string line_;
    // The two pumps run on different io workers, and a failure on either
    // closes the socket: every use of the socket, and the directions' ends,
    // take it.
    std::mutex mutex_;
    bool streamToServiceDone_ = false;
    bool serviceToStreamDone_ = false;
};

} // namespace zarvo
