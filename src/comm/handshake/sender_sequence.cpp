#include "comm/handshake/sender_sequence.h"

namespace zarvo {

namespace {

// A distance of half the number space or more is behind, not ahead.
const uint16_t halfNumberSpace = 0x8000;

} // namespace

bool SenderSequence::noteFresh(uint16_t sequence, bool fromPeer)
{
    if (!highest_) {
        highest_ = sequence;
        return false;
    }
    const uint16_t ahead = static_cast<uint16_t>(sequence - *highest_);
    const bool fresh = ahead != 0 && ahead <= freshWindow;
    if (fresh || (fromPeer && ahead != 0 && ahead < halfNumberSpace))
        highest_ = sequence;
    return fresh;
}

} // namespace zarvo
