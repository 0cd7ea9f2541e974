#include "framework/channel.h"

#include "base/log.h"
#include "comm/packet/packet.h"

ZARVO_LOG_MODULE(MESSAGE);

bool NetworkChannel::sendEncoded(const zarvo::Endpoint& destination, const std::shared_ptr<zarvo::Packet>& packet)
{
    if (!packet || !packet->getOBuffer()) {
        ZLOG_ERROR << getName() << ": Cannot send a packet that is not encoded";
        return false;
    }
    const zarvo::OBuffer& out = *packet->getOBuffer();
    return sendMessage(destination, out.start(), out.used());
}

boost::shared_ptr<unsigned char[]> NetworkChannel::serialise(const Message* message,
                                                             const SerializableMessage* sendable,
                                                             uint32_t& size) const
{
    if (!message) {
        ZLOG_ERROR << getName() << ": Got null message";
        return nullptr;
    }
    if (!sendable) {
        ZLOG_ERROR << getName() << ": Received message of wrong type (not FacadeMessage): " << message;
        return nullptr;
    }
    size = sendable->messageBufferSize();
    boost::shared_ptr<unsigned char[]> data = sendable->toBuffer();
    if (!data) {
        ZLOG_ERROR << getName() << ": Error creating buffer for UDP message - or out of memory (" << size
                   << " bytes) sending UDPMessage";
    }
    return data;
}
