// StreamRings: the rings a stream's control block works on, its send ring,
// its receive ring and the receive ring's data area, a window of segments
// (1.4 MB with the usual settings). Memory that size comes fresh from the
// system: every page a stream writes costs a page fault and the area an
// unmapping when the stream goes, which with hundreds of short streams at
// once cost a tunnel about 7 % of its CPU. A released stream's rings are kept
// for the next stream of the same settings; its sequence numbers start
// where the last one's did, so the pages it writes first are mapped
// already. What is kept is bounded by their number and by the pages their
// streams used.
// Thread-safe.
#pragma once

#include "uzarvo/uzarvo_stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zarvo {

class StreamRings
{
public:
    // Kept rings, of streams that used little of their windows or of some
    // that used all of theirs, at most this many bytes of them
    static const size_t keptBytesAtMost;
    // and at most this many.
    static const size_t keptAtMost;

    // Rings for cfg's windows, every slot empty, kept ones where there are;
    // null when there is no memory for them.
    static std::unique_ptr<StreamRings> take(const zarvo_stream_tcb_config& cfg);
    // Keeps rings whose stream wrote usedSlots slots of its receive ring,
    // while that keeps within both bounds; else frees them.
    static void giveBack(std::unique_ptr<StreamRings> rings, uint32_t usedSlots);
    // The bytes the kept rings used.
    static size_t keptBytes();

    zarvo_xmit_buffer* xmit() { return xmit_.data(); }
    zarvo_recv_buffer* recv() { return recv_.data(); }

private:
    explicit StreamRings(const zarvo_stream_tcb_config& cfg);

    bool fits(const zarvo_stream_tcb_config& cfg) const;
    void empty();
    size_t usedBytes(uint32_t usedSlots) const;

    const uint16_t recvPacketSize_;
    std::vector<zarvo_xmit_buffer> xmit_;
    std::vector<zarvo_recv_buffer> recv_;
    // Left unzeroed: a slot is only read up to what was received into it,
    // and clearing a whole window's worth held up every stream's opening
    // packet on each side.
    std::unique_ptr<uint8_t[]> data_;
};

} // namespace zarvo
