#include "comm/streaming/packet_inbox.h"

#include <utility>

namespace zarvo {

PacketInbox::Added PacketInbox::add(std::shared_ptr<Packet> packet)
{
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    if (waiting_.size() >= limit_)
        return Added::DROPPED;
    waiting_.push_back(std::move(packet));
    if (draining_)
        return Added::QUEUED;
    draining_ = true;
    return Added::START_DRAIN;
}

bool PacketInbox::idle()
{
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    return !draining_;
}

bool PacketInbox::take(std::vector<std::shared_ptr<Packet>>& taken)
{
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    if (waiting_.empty()) {
        draining_ = false;
        return false;
    }
    // The emptied vector comes back with its room, so neither side
    // allocates once both have grown.
    taken.swap(waiting_);
    return true;
}

} // namespace zarvo
