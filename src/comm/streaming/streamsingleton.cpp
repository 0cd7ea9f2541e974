/*
 * Each method locks one mutex around one map, whose entries stay until remove erases them.
 */
#include "comm/streaming/streamsingleton.h"

#include "base/log.h"
#include "comm/streaming/streamc.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

void StreamSingleton::add(const boost::shared_ptr<StreamC>& stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[stream->controlBlock()] = stream;
}

boost::shared_ptr<StreamC> StreamSingleton::getStream(const zarvo_stream_s* block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = streams_.find(block);
    // The returned pointer shares ownership, so the stream outlives the lookup while the caller
    // holds it.
    return found == streams_.end() ? boost::shared_ptr<StreamC>() : found->second.lock();
}

void StreamSingleton::remove(const zarvo_stream_s* block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(block);
}

size_t StreamSingleton::size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries whose stream has expired still count until removed.
    return streams_.size();
}

} // namespace zarvo
