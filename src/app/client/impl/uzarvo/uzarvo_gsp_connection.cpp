/*
 * Runs one blocking exchange with a device over a framing that it digs out of a generic
 * connection. Each exchange fetches the framing, waits for it to become ready, sends the request
 * and lets the base class translate the framing's result into an event code. The remaining methods
 * pass through to the connection, or map the framing's type to the reported one. The connection is
 * shared with whoever obtained it through getConnection, yet this object's destructor closes it
 * for them too.
 */
#include "app/client/impl/uzarvo/uzarvo_gsp_connection.h"

#include "app/common/connection/framing_connection_adapter.h"
#include "base/log.h"
#include "comm/framing/framing.h"

#include <algorithm>
#include <chrono>
#include <climits>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// Caps the value before narrowing, since a larger one could turn negative as an int: 5000 stays
// 5000, while 3000000000 becomes 2147483647.
int milliseconds(size_t value)
{
    return static_cast<int>(std::min<size_t>(value, INT_MAX));
}

} // namespace

UZarvoGspConnection::UZarvoGspConnection(std::shared_ptr<AbstractConnection> connection)
    : connection_(std::move(connection))
{
}

UZarvoGspConnection::~UZarvoGspConnection()
{
    // The connection may be null here, and one that was closed earlier is not closed a second
    // time.
    if (connection_ && connection_->isOpen())
        connection_->close();
}

bool UZarvoGspConnection::sendAndReceive(uint8_t* buffer, size_t capacity, size_t requestLength, size_t& received,
                                         size_t completeTimeoutMs, size_t transmitTimeoutMs, int& eventCode,
                                         int& appException)
{
    // The local pointer keeps the framing alive through both the wait and the exchange.
    const boost::shared_ptr<Framing> framing = this->framing();
    if (!framing) {
        ZLOG_WARN << "Framing pointer not available";
        return false;
    }
    if (!waitUntilReady(*framing))
        return false;
    const int result = framing->sendRecv(buffer, capacity, requestLength, received, milliseconds(completeTimeoutMs),
                                         milliseconds(transmitTimeoutMs));
    return handleSendAndReceiveResult(result, buffer, received, eventCode, appException);
}

bool UZarvoGspConnection::waitUntilReady(Framing& framing) const
{
    if (!framing.awaitUnique(std::chrono::milliseconds(readyWaitMs))) {
        ZLOG_WARN << "Framing not ready within " << readyWaitMs << " ms";
        return false;
    }
    ZLOG_DEBUG << "Framing is ready, continuing";
    return true;
}

boost::shared_ptr<Framing> UZarvoGspConnection::framing() const
{
    // The cast gives null for a null connection as well as for another connection type, so both
    // count as having no framing.
    const auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection_);
    return adapter ? adapter->framing() : nullptr;
}

void UZarvoGspConnection::close()
{
    connection_->close();
}

bool UZarvoGspConnection::isOpen()
{
    return connection_->isOpen();
}

std::string UZarvoGspConnection::customUrl()
{
    return connection_->customUrl();
}

void UZarvoGspConnection::setCustomUrl(const std::string& url)
{
    connection_->setCustomUrl(url);
}

std::string UZarvoGspConnection::microVersion()
{
    return connection_->microVersion();
}

void UZarvoGspConnection::setMicroVersion(const std::string& version)
{
    connection_->setMicroVersion(version);
}

ConnectionType UZarvoGspConnection::connectionType()
{
    const boost::shared_ptr<Framing> framing = this->framing();
    if (!framing)
        return ConnectionType::Unknown;
    // Only TCP, LocalLegacy, P2P, LocalConnection and Unknown can come out of this mapping.
    switch (static_cast<int>(framing->framingType())) {
    case Framing::FB_RELAY:
    case 3: // no framing reports it; counted with the relays
    case Framing::FB_MICRO_RELAY:
        return ConnectionType::TCP;
    case Framing::MICRO_LOCAL: return ConnectionType::LocalLegacy;
    case Framing::UDP_P2P: return ConnectionType::P2P;
    case Framing::UDP_LOCAL: return ConnectionType::LocalConnection;
    default: return ConnectionType::Unknown;
    }
}

std::shared_ptr<AbstractConnection> UZarvoGspConnection::getConnection()
{
    return connection_;
}

} // namespace zarvo
