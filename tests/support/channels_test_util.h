// A message factory that records what the network channels hand it, for the
// channel tests.
#pragma once

#include "framework/channel.h"
#include "framework/message.h"
#include "util/zarvoendpoint.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace channels_test {

// Datagrams or packets whose first byte is this make no message.
const uint8_t noMessageMarker = 'N';

struct Received
{
    std::vector<uint8_t> bytes;
    zarvo::Endpoint sender;
};

class RecordingFactory : public NetworkMessageFactory
{
public:
    explicit RecordingFactory(const AutomataId& destination) : destination_(destination) {}

    boost::shared_ptr<Message> createMessage(const unsigned char* bytes, unsigned long length,
                                             zarvo::Endpoint sender) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(Received{std::vector<uint8_t>(bytes, bytes + length), sender});
        }
        if (onCreate)
            onCreate();
        if (length > 0 && bytes[0] == noMessageMarker)
            return boost::shared_ptr<Message>();
        return boost::shared_ptr<Message>(new Message(destination_, AutomataId()));
    }

    std::vector<Received> received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_.size();
    }

    // Runs inside createMessage, on the channel's thread; set it before traffic starts.
    std::function<void()> onCreate;

private:
    AutomataId destination_;
    std::mutex mutex_;
    std::vector<Received> received_;
};

} // namespace channels_test
