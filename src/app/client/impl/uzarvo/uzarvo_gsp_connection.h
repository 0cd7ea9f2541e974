// The device connection wrapper over a framed connection of the connection
// layer: it waits until the framing has settled, then runs one request and
// response on it. It takes no lock: the framing serialises the requests on
// one framing, so concurrent callers each get the reply to their own request.
// Dropping the last reference closes the connection.
#pragma once

#include "app/client/impl/uzarvo/uzarvo_connection_wrapper.h"

#include <boost/shared_ptr.hpp>

namespace zarvo {

class Framing;

class UZarvoGspConnection : public UZarvoConnectionWrapperInterface
{
public:
    // A connect that has ended hands out a settled framing at once; this
    // bounds the wait for one that is still connecting.
    static constexpr uint32_t readyWaitMs = 12500;

    explicit UZarvoGspConnection(std::shared_ptr<AbstractConnection> connection);
    ~UZarvoGspConnection() override;
    UZarvoGspConnection(const UZarvoGspConnection&) = delete;
    UZarvoGspConnection& operator=(const UZarvoGspConnection&) = delete;

    // Without a framing, or with one that does not settle in time, returns
    // false and leaves eventCode and appException as they were.
    bool sendAndReceive(uint8_t* buffer, size_t capacity, size_t requestLength, size_t& received,
                        size_t completeTimeoutMs, size_t transmitTimeoutMs, int& eventCode,
                        int& appException) override;
    void close() override;
    bool isOpen() override;
    std::string customUrl() override;
    void setCustomUrl(const std::string& url) override;
    std::string microVersion() override;
    void setMicroVersion(const std::string& version) override;
    ConnectionType connectionType() override;
    std::shared_ptr<AbstractConnection> getConnection() override;

private:
    // Empty unless the connection is a framing adapter with a framing.
    boost::shared_ptr<Framing> framing() const;
    bool waitUntilReady(Framing& framing) const;

    std::shared_ptr<AbstractConnection> connection_;
};

} // namespace zarvo
