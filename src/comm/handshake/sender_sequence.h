// The sequence numbers a peer gives the packets it numbers on its own, and
// which of them is fresh: one that no packet before it carried, as far as a
// 16-bit number that wraps can tell. A new address that speaks for the peer
// is believed only on a fresh packet, so that a replayed one moves nothing.
#pragma once

#include <boost/optional.hpp>

#include <cstdint>

namespace zarvo {

class SenderSequence
{
public:
    // How far ahead of the highest number so far a fresh one may be: room
    // for a burst of lost packets, and a window that a captured packet
    // reaches again only some 64,000 packets later.
    static constexpr uint16_t freshWindow = 1024;

    // Notes the number of a packet that the session vouches for; true when
    // it is 1 to freshWindow ahead of the highest one so far, which it then
    // becomes. The first number is only a start: nothing is known before it.
    // From the peer's own address a number further ahead (within half the
    // number space) is taken too, after a longer loss; from elsewhere it is
    // not, so that replays from far behind cannot move the window.
    bool noteFresh(uint16_t sequence, bool fromPeer);

private:
    boost::optional<uint16_t> highest_;
};

} // namespace zarvo
