// PacketInbox: the received packets of one stream on their way from the
// framing's receive loop to the io worker that handles them. First in, first
// out; one worker drains at a time; at most a limit wait, as a peer fills it.
// Thread-safe.
#pragma once

#include "util/adaptive_mutex.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zarvo {

class Packet;

class PacketInbox
{
public:
    enum class Added {
        // Waits for the worker draining already.
        QUEUED,
        // Waits, and nobody drains: the caller starts a drain.
        START_DRAIN,
        // Not kept: limit packets wait already.
        DROPPED
    };

    explicit PacketInbox(size_t limit) : limit_(limit) {}
    PacketInbox(const PacketInbox&) = delete;
    PacketInbox& operator=(const PacketInbox&) = delete;

    Added add(std::shared_ptr<Packet> packet);
    // No packet waits and no worker drains: a packet handled at once by the
    // only thread that adds comes after all the earlier ones.
    bool idle();
    // The draining worker's: every waiting packet, oldest first, swapped into
    // taken, which the caller has emptied. False when none waits, and the
    // drain has ended; the next add starts another.
    bool take(std::vector<std::shared_ptr<Packet>>& taken);

private:
    const size_t limit_;
    AdaptiveMutex mutex_;
    std::vector<std::shared_ptr<Packet>> waiting_;
    bool draining_ = false;
};

} // namespace zarvo
