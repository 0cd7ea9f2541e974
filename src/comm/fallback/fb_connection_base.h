// FallbackConnection: one relay connection through a relay gateway, carrying
// the packets of one device connection over TCP or a websocket.
//
// The contract every implementation keeps:
// - asyncConnect opens the transport and runs the relay handshake; its
//   handler runs exactly once, with success once the connection is in its
//   data phase (isOpen() true), otherwise with the error.
// - asyncSendPacket sends exactly one encoded packet; the caller keeps the
//   bytes alive and unchanged and starts no second send until the handler ran.
// - asyncRecvPacket delivers exactly one whole packet; at most one receive is
//   outstanding.
// - Every completion is posted to an io thread: never run inline, and never
//   from inside asyncConnect or stop().
// - isOpen to getConnectionStats may be called from any thread and take no lock.
// Always owned through boost::shared_ptr.
#pragma once

#include "comm/fallback/fb_connection_context.h"
#include "comm/packet/nsi.h"
#include "util/zarvoendpoint.h"

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

namespace zarvo {

// Traffic of one connection.
struct ConnectionStats
{
    uint64_t numread = 0;
    uint64_t readbytes = 0;
    uint64_t numwrite = 0;
    uint64_t writebytes = 0;
};

// The traffic counts a connection keeps while it runs; any thread may count
// or read them.
class ConnectionCounters
{
public:
    void sent(std::size_t bytes)
    {
        ++numwrite_;
        writebytes_ += bytes;
    }
    void received(std::size_t bytes)
    {
        ++numread_;
        readbytes_ += bytes;
    }
    ConnectionStats stats() const
    {
        ConnectionStats stats;
        stats.numread = numread_;
        stats.readbytes = readbytes_;
        stats.numwrite = numwrite_;
        stats.writebytes = writebytes_;
        return stats;
    }

private:
    std::atomic<uint64_t> numread_{0};
    std::atomic<uint64_t> readbytes_{0};
    std::atomic<uint64_t> numwrite_{0};
    std::atomic<uint64_t> writebytes_{0};
};

class FallbackConnection : private boost::noncopyable
{
public:
    typedef boost::function<void(const boost::system::error_code&)> ConnectHandler;
    typedef boost::function<void(const boost::system::error_code&)> SendHandler;
    // The error and the length of the packet received.
    typedef boost::function<void(const boost::system::error_code&, std::size_t)> RecvHandler;

    virtual ~FallbackConnection() = default;

    virtual void asyncConnect(ConnectHandler handler) = 0;
    virtual void asyncSendPacket(const uint8_t* data, std::size_t length, SendHandler handler) = 0;
    virtual void asyncRecvPacket(uint8_t* buffer, std::size_t capacity, RecvHandler handler) = 0;
    // Ends the connection for good; a second stop does nothing.
    virtual bool stop() = 0;
    virtual bool close() = 0;
    virtual bool isOpen() const = 0;
    virtual bool isClosed() const = 0;
    virtual bool isReliable() const = 0;
    // The far end is a device on the unencrypted relay.
    virtual bool isMicroTcpFallback() const = 0;
    virtual bool requiresKeepAlive() const = 0;
    virtual NSI nsi() const = 0;
    virtual std::string name() const = 0;
    // The gateway side.
    virtual Endpoint endpoint() const = 0;
    // This side.
    virtual Endpoint local() const = 0;
    virtual std::string stateString() const = 0;
    virtual ConnectionStats getConnectionStats() const = 0;
};

class Packet;

// The relay handshake that opens every relay connection, TCP or websocket:
// one request out (GW_CONN, encrypted, or GW_CONN_U), one answer in, checked
// against the context. Stateless; `name` only prefixes the log lines.
class FallbackConnectionBase
{
public:
    typedef boost::optional<std::vector<uint8_t>> Bytes;
    typedef FallbackConnectionContext::Ptr Context;

    // The encoded request, or nothing when it cannot be built.
    static Bytes buildHandshakePacket(const std::string& name, const Context& context);
    static Bytes buildEncryptedHandshakePacket(const std::string& name, const Context& context);
    // Adds this end's role bit to the context's localFbFlags.
    static Bytes buildUnEncryptedHandshakePacket(const std::string& name, const Context& context);

    // True when the answer is accepted. The answer's type, not the context,
    // decides which rules apply. The received bytes only serve a
    // log line; the context changes only when a GW_CONN_U answer is accepted.
    static bool verifyHandshake(const uint8_t* bytes, std::size_t length, Packet& packet, const std::string& name,
                                const Context& context);
    static bool verifyEncryptedHandshake(Packet& packet, const std::string& name, const Context& context);
    static bool verifyUnEncryptedHandshake(Packet& packet, const std::string& name, const Context& context);

    static std::string nameGwConnUType(int type);
    static std::string nameGwConnUFlags(unsigned flags);
};

} // namespace zarvo
