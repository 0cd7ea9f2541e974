// The request side's view of one device connection: a blocking exchange in a
// shared buffer (the reply overwrites the request), and what the device
// announced about itself. Wrappers live in the session's connection cache
// and are shared by every request to that device host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

class AbstractConnection;

namespace zarvo {

// The kind of a device connection as the request side reports it.
enum class ConnectionType : int {
    P2P = 0,
    TCP = 1,
    HTTP = 2,
    LocalLegacy = 3,
    LocalConnection = 4,
    Framing = 5,
    Unknown = 6,
};

// Prints the type's text ("P2P", "TCP", ...); a value outside the
// enumeration prints nothing.
std::ostream& operator<<(std::ostream& out, ConnectionType type);

class UZarvoConnectionWrapperInterface
{
public:
    // Sends the first requestLength bytes of buffer and writes the reply to
    // the buffer's start. True when the device answered normally; otherwise
    // eventCode says why, and appException holds the device application's
    // exception number when eventCode is UZARVO_APPLICATION_EXCEPTION.
    virtual bool sendAndReceive(uint8_t* buffer, size_t capacity, size_t requestLength, size_t& received,
                                size_t completeTimeoutMs, size_t transmitTimeoutMs, int& eventCode,
                                int& appException) = 0;
    virtual void close() = 0;
    virtual bool isOpen() = 0;
    virtual std::string customUrl() = 0;
    virtual void setCustomUrl(const std::string& url) = 0;
    virtual std::string microVersion() = 0;
    virtual void setMicroVersion(const std::string& version) = 0;
    virtual ConnectionType connectionType() = 0;
    virtual std::shared_ptr<AbstractConnection> getConnection() = 0;
    virtual ~UZarvoConnectionWrapperInterface() = default;

    // Turns a framing's exchange result into the event code and, for an
    // exception of the device application, its number read from the reply.
    // True only for a normal answer.
    static bool handleSendAndReceiveResult(int framingResult, const uint8_t* buffer, size_t received,
                                           int& eventCode, int& appException);
};

using UZarvoConnectionWrapperPtr = std::shared_ptr<UZarvoConnectionWrapperInterface>;

} // namespace zarvo
