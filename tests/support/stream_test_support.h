// What the stream tests share: a live-object count per class name, the
// divisor by which long transfers shrink (ZARVO_TEST_SCALE, 1 by default),
// a bounded read of a stream, and a run of short echoed streams.
#pragma once

#include "util/object_tracker.h"

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

class Framing;
class StreamingInterface;

class LiveObjectCounter : public ObjectTrackerHandler
{
public:
    void incObjectCount(const std::string& className) override;
    void decObjectCount(const std::string& className) override;
    int count(const std::string& className);

private:
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};

// Counts the objects made while it lives; the handler it replaced comes back.
class ScopedObjectCount
{
public:
    ScopedObjectCount();
    ~ScopedObjectCount();
    ScopedObjectCount(const ScopedObjectCount&) = delete;
    ScopedObjectCount& operator=(const ScopedObjectCount&) = delete;

    int count(const std::string& className) { return counter_->count(className); }
    // Waits, bounded, until no object of the class is alive.
    bool waitForNone(const std::string& className);

private:
    boost::shared_ptr<LiveObjectCounter> counter_;
    boost::shared_ptr<ObjectTrackerHandler> previous_;
};

// bytes divided by ZARVO_TEST_SCALE, but never below minimum.
size_t scaledTransfer(size_t bytes, size_t minimum);

// Waits on the stream until `bytes` arrived, it ended or `limit` passed; what arrived.
std::vector<uint8_t> receiveBytes(StreamingInterface& stream, size_t bytes, std::chrono::seconds limit);

// Opens `count` streams one after another through the framing's stream
// manager, against an echoing peer. Each sends `out`, reads it back and is
// let go as a stream handle lets go of its stream. Stops at the first stream
// that does not open; the number of streams whose echo came back whole.
size_t shortEchoedStreams(const boost::shared_ptr<Framing>& framing, size_t count, const std::vector<uint8_t>& out);

} // namespace zarvo
