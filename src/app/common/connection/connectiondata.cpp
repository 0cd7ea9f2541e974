/*
 * Keeps what a connect learned about its device and turns it into a framing. The setters fill the
 * record piece by piece, and createFraming() hands the whole record to FramingFactory, so whatever
 * the framing needs has to be set before that call. No lock guards the fields.
 */
#include "app/common/connection/connectiondata.h"

#include "comm/framing/framing.h"
#include "comm/framing/framingfactory.h"
#include "comm/handshake/cryptohelper.h"

namespace zarvo {

namespace {

const boost::asio::ip::udp::endpoint noEndpoint(boost::asio::ip::address_v4::any(), 0);

} // namespace

ConnectionData::ConnectionData(const boost::shared_ptr<CryptoHelper>& cryptoHelper)
    : cryptoHelper_(cryptoHelper), protocolFlag_(0), directEndpoint_(noEndpoint)
{
}

ConnectionData::~ConnectionData() = default;

boost::shared_ptr<Framing> ConnectionData::createFraming(const char* text)
{
    return FramingFactory::createServerFraming(*this, text);
}

void ConnectionData::print(std::ostream& os) const
{
    // The cast prints the uint8_t flag as a number instead of a character. Without a helper
    // NULLCRYPTO shows 0, although hasNullCrypto() returns true then.
    os << nsi_ << " PROTO=" << static_cast<unsigned>(protocolFlag_) << " FB=" << (fbs_.empty() ? 0 : 1)
       << " DIRECT=" << (directlyConnected() ? 1 : 0) << " CRYPTO=" << (cryptoHelper_ ? 1 : 0)
       << " NULLCRYPTO=" << (cryptoHelper_ && cryptoHelper_->hasNullCrypto() ? 1 : 0);
}

std::string ConnectionData::connectResultStr(connect_t result)
{
    switch (result) {
    case FAILURE: return "FAILURE";
    case UDT: return "UDT";
    case TCP: return "TCP";
    case UDP: return "UDP";
    }
    return std::to_string(static_cast<uint32_t>(result));
}

bool ConnectionData::hasNullCrypto() const
{
    return !cryptoHelper_ || cryptoHelper_->hasNullCrypto();
}

bool ConnectionData::directlyConnected(boost::asio::ip::udp::endpoint* endpoint) const
{
    if (directEndpoint_ == noEndpoint)
        return false;
    if (endpoint)
        *endpoint = directEndpoint_;
    return true;
}

void ConnectionData::setAdditional(const NSI& nsi, uint8_t protocolFlag,
                                   const PeerCapability& capability)
{
    nsi_ = nsi;
    protocolFlag_ = protocolFlag;
    peerCapability_ = capability;
}

void ConnectionData::addFbs(const FallbackSet& connections)
{
    // Duplicates are recognised by shared pointer, not by the connections' contents.
    fbs_.insert(connections.begin(), connections.end());
}

} // namespace zarvo
