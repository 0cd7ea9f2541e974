/*
 * Does the checking and copying that network channels need before a send. Packets must arrive
 * encoded, while messages are turned into bytes here. Failures come back as false or null, and all
 * but those of copyForSending are logged.
 */
#include "framework/channel.h"

#include "base/log.h"
#include "comm/packet/packet.h"

#include <cstring>
#include <new>

ZARVO_LOG_MODULE(MESSAGE);

bool NetworkChannel::sendEncoded(const zarvo::Endpoint& destination, const std::shared_ptr<zarvo::Packet>& packet)
{
    // The local pointer keeps the buffer alive during the call; the raw overload receives no
    // ownership of the bytes.
    const std::shared_ptr<zarvo::OBufferOwner> out = encodedBytes(packet);
    return out && sendMessage(destination, out->start(), out->used());
}

std::shared_ptr<zarvo::OBufferOwner> NetworkChannel::encodedBytes(const std::shared_ptr<zarvo::Packet>& packet) const
{
    if (!packet || !packet->getOBuffer()) {
        ZLOG_ERROR << getName() << ": Cannot send a packet that is not encoded";
        return nullptr;
    }
    return packet->getOBuffer();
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
    // Set before the buffer is requested so that a failure can log it; the early returns above
    // leave the caller's value untouched.
    size = sendable->messageBufferSize();
    boost::shared_ptr<unsigned char[]> data = sendable->toBuffer();
    if (!data) {
        ZLOG_ERROR << getName() << ": Error creating buffer for UDP message - or out of memory (" << size
                   << " bytes) sending UDPMessage";
    }
    return data;
}

boost::shared_ptr<unsigned char[]> NetworkChannel::copyForSending(const unsigned char* bytes, unsigned long length)
{
    boost::shared_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[length]);
    // A zero length still gives a non-null pointer, so an empty payload is not mistaken for lack
    // of memory.
    if (data && length > 0)
        std::memcpy(data.get(), bytes, length);
    return data;
}
