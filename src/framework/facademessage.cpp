/*
 * Turns a handshake facade into the bytes and log text of an automata message. The facade may
 * still be missing, so each method tests it first. messageBufferSize and toBuffer fetch the
 * facade's transmit buffer separately, so length and copy agree only while that buffer stays
 * unchanged between the two calls.
 */
#include "framework/facademessage.h"

#include "base/log.h"
#include "comm/handshake/facade.h"
#include "comm/packet/zarvopacketph.h"

#include <cstring>
#include <new>
#include <sstream>

ZARVO_LOG_MODULE(FACADE);

namespace {

const uint32_t noBufferSize = 0xFFFFFFFF;

} // namespace

FacadeMessage::FacadeMessage(const boost::shared_ptr<zarvo::Facade>& facade,
                             const AutomataId& destination)
    : Message(destination, AutomataId()), facade_(facade)
{
}

std::string FacadeMessage::noFacadeText() const
{
    std::ostringstream os;
    os << "<no facade yet> id=" << getAutomataId() << " zink=" << getZink();
    return os.str();
}

std::string FacadeMessage::toString() const
{
    if (!facade_)
        return noFacadeText();
    std::ostringstream os;
    facade_->print(os);
    return os.str();
}

uint32_t FacadeMessage::messageBufferSize() const
{
    const auto buffer = facade_ ? facade_->getTransmitBuffer() : nullptr;
    if (!buffer) {
        ZLOG_ERROR << "Could not get buffer from facade";
        return noBufferSize;
    }
    return static_cast<uint32_t>(buffer->size());
}

boost::shared_ptr<unsigned char[]> FacadeMessage::toBuffer() const
{
    const auto buffer = facade_ ? facade_->getTransmitBuffer() : nullptr;
    if (!buffer) {
        ZLOG_ERROR << "Could not get buffer from facade";
        return {};
    }
    // The nothrow form yields null when memory runs out, so the failure is logged and returned as
    // an empty pointer.
    boost::shared_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[buffer->size()]);
    if (!copy) {
        ZLOG_ERROR << "could not allocate buffer.";
        return {};
    }
    std::memcpy(copy.get(), buffer->start(), buffer->size());
    return copy;
}

void FacadeMessage::printCompact(std::ostream& os) const
{
    // Needs a packet as well as a facade, whereas toString needs just the facade. A facade without
    // a packet therefore prints the placeholder here.
    if (facade_ && facade_->packet())
        os << zarvo::PacketHdrPH(*facade_->packet(), true);
    else
        os << noFacadeText();
}
