/*
 * Backs the stream tests with a per-class count of live objects, fed through the installed object
 * tracker, and with helpers that move bytes through streams. A counting scope installs its own
 * counter and puts the former handler back at its end, so nested scopes must end in reverse order.
 * The echo run uses the bounded read for each stream whose send went through whole.
 */
#include "support/stream_test_support.h"

#include "comm/framing/framing.h"
#include "comm/streaming/framingstreammanager.h"
#include "comm/streaming/streamc.h"
#include "comm/streaming/streaminginterface.h"
#include "support/stream_responder.h"
#include "support/threads_test_util.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace zarvo {

void LiveObjectCounter::incObjectCount(const std::string& className)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[className];
}

// A decrement with no increment before it leaves -1, which waitForNone does not take for none.
void LiveObjectCounter::decObjectCount(const std::string& className)
{
    std::lock_guard<std::mutex> lock(mutex_);
    --counts_[className];
}

int LiveObjectCounter::count(const std::string& className)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[className];
}

ScopedObjectCount::ScopedObjectCount()
    : counter_(new LiveObjectCounter()), previous_(ObjectTrackerSingleton::installed())
{
    ObjectTrackerSingleton::install(boost::shared_ptr<ObjectTrackerHandler>(counter_));
}

ScopedObjectCount::~ScopedObjectCount()
{
    ObjectTrackerSingleton::install(previous_);
}

bool ScopedObjectCount::waitForNone(const std::string& className)
{
    // A stream whose last close packets were lost lives until its linger
    // bound has passed.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(StreamC::LINGER_MS) + test::boundedWait;
    while (count(className) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t scaledTransfer(size_t bytes, size_t minimum)
{
    // An unset, non-numeric, zero or negative scale divides by 1. With a scale of 10, 1000000
    // bytes and a minimum of 200000, the quotient 100000 gives way to 200000.
    const char* scale = std::getenv("ZARVO_TEST_SCALE");
    long divisor = scale != nullptr ? std::strtol(scale, nullptr, 10) : 1;
    return std::max(bytes / static_cast<size_t>(std::max(divisor, 1L)), minimum);
}

std::vector<uint8_t> receiveBytes(StreamingInterface& stream, size_t bytes, std::chrono::seconds limit)
{
    std::vector<uint8_t> in;
    std::vector<uint8_t> buffer(8000);
    // One deadline covers all the reads, so data that trickles in cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The last read may overshoot by up to 7999 bytes, as it asks for a full buffer even when one
    // byte is due.
    while (in.size() < bytes) {
        size_t read = 0;
        if (stream.recvWaiting(buffer.data(), buffer.size(), read, deadline) != Framing::OK)
            break;
        in.insert(in.end(), buffer.begin(), buffer.begin() + static_cast<long>(read));
    }
    return in;
}

size_t shortEchoedStreams(const boost::shared_ptr<Framing>& framing, size_t count, const std::vector<uint8_t>& out)
{
    boost::shared_ptr<FramingStreamManager> manager = framing->getStreamManager();
    auto config = boost::make_shared<FramingStreamConfig>(defaultFramingStreamConfig());
    size_t echoed = 0;
    for (size_t i = 0; i < count; ++i) {
        boost::shared_ptr<StreamingInterface> stream = manager ? manager->open(framing, config, 8000) : nullptr;
        if (!stream)
            break;
        size_t written = 0;
        const bool sent = stream->send(out.data(), out.size(), written) == Framing::OK && written == out.size();
        // Missing, altered or surplus bytes all fail the comparison, and a short send skips the
        // read.
        echoed += sent && receiveBytes(*stream, out.size(), std::chrono::seconds(20)) == out;
        // Failed echoes let go of their stream too. The cast is unchecked: it relies on the
        // manager's streams being StreamC.
        boost::static_pointer_cast<StreamC>(stream)->releaseWhenClosed();
    }
    return echoed;
}

} // namespace zarvo
