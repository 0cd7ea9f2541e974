// The interfaces of everything that feeds an application from outside its
// automata: channels (timer, network) and the factory that turns received
// bytes into messages.
#pragma once

#include "framework/message.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

class AutomataList;

namespace zarvo {
class Endpoint;
class OBufferOwner;
class Packet;
} // namespace zarvo

class Channel
{
public:
    virtual ~Channel() = default;

    // Prepares the channel; false with a reason code on failure.
    virtual bool initialise(int& reason) = 0;
    // Starts receiving.
    virtual bool run() = 0;
    // Closes the transport (a socket, or the io service of the timer channel).
    virtual void close() = 0;
    // Ends the channel for good: pending work is cancelled, no further messages.
    virtual void stop() = 0;
    virtual std::string getName() const = 0;
};

// Turns received bytes into a message for the automata that must handle
// them; a null result means the bytes make no message.
class NetworkMessageFactory
{
public:
    virtual ~NetworkMessageFactory() = default;
    virtual boost::shared_ptr<Message> createMessage(const unsigned char* bytes, unsigned long length,
                                                     zarvo::Endpoint sender) = 0;
};

class NetworkChannel : public Channel
{
public:
    // Whether this channel can reach the endpoint.
    virtual bool canSendMessage(const zarvo::Endpoint& destination) = 0;
    // The message must also be a SerializableMessage.
    virtual bool sendMessage(const zarvo::Endpoint& destination, boost::shared_ptr<Message> message) = 0;
    // The packet must be encoded already.
    virtual bool sendMessage(const zarvo::Endpoint& destination, std::shared_ptr<zarvo::Packet> packet) = 0;
    virtual bool sendMessage(const zarvo::Endpoint& destination, const unsigned char* bytes,
                             unsigned long length) = 0;

protected:
    NetworkChannel(boost::shared_ptr<NetworkMessageFactory> factory, std::shared_ptr<AutomataList> automataList)
        : factory_(std::move(factory)), automataList_(std::move(automataList))
    {
    }

    // Sends the bytes of a packet that is encoded already, as raw bytes.
    bool sendEncoded(const zarvo::Endpoint& destination, const std::shared_ptr<zarvo::Packet>& packet);
    // The output buffer of a packet that is encoded already; null after
    // logging when there is none.
    std::shared_ptr<zarvo::OBufferOwner> encodedBytes(const std::shared_ptr<zarvo::Packet>& packet) const;
    // The bytes of `message` and their count, where `sendable` is the message
    // as the type this channel sends (null when it is not); null after logging
    // why there are none.
    boost::shared_ptr<unsigned char[]> serialise(const Message* message, const SerializableMessage* sendable,
                                                 uint32_t& size) const;
    // A copy of the bytes that a send can own until it completes; null when
    // memory is short, for the caller to report.
    static boost::shared_ptr<unsigned char[]> copyForSending(const unsigned char* bytes, unsigned long length);

    const boost::shared_ptr<NetworkMessageFactory>& messageFactory() const { return factory_; }
    const std::shared_ptr<AutomataList>& automataList() const { return automataList_; }

private:
    boost::shared_ptr<NetworkMessageFactory> factory_;
    std::shared_ptr<AutomataList> automataList_;
};
