// StreamRings: the rings a stream's control block works on, its send ring,
// its receive ring and the receive ring's data area, a window of segments
// (1.4 MB with the usual settings). Memory that size comes fresh from the
// system: every page a stream writes costs a page fault and the area an
// unmapping when the stream goes, which with hundreds of short streams at
// once cost a tunnel about 7 % of its CPU. A released stream's rings are kept
// for the next stream of the same settings; its sequence numbers start
// where the last one's did, so the pages it writes first are mapped
// already. New rings come with the pages of a new stream's first received
// data in place (MappedPages); of the slots' records only those a stream
// uses are ever touched. What is kept is bounded by their number and by the
// pages their streams used.
// Thread-safe.
#pragma once

#include "util/mapped_pages.h"
#include "uzarvo/uzarvo_stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zarvo {

class StreamRings
{
public:
    // The slots a stream wrote: of each ring a run from its first slot on,
    // around the ring's end.
    struct Used
    {
        uint32_t firstSendSlot;
        uint32_t sendSlots;
        uint32_t firstReceiveSlot;
        uint32_t receiveSlots;
    };

    // Kept rings, of streams that used little of their windows or of some
    // that used all of theirs, at most this many bytes of them
    static const size_t keptBytesAtMost;
    // and at most this many.
    static const size_t keptAtMost;

    // Rings for cfg's windows, every slot empty, kept ones where there are;
    // null when there is no memory for them. New rings have the data of the
    // receive slots from firstReceiveSlot on in place.
    static std::unique_ptr<StreamRings> take(const zarvo_stream_tcb_config& cfg, uint32_t firstReceiveSlot);
    // Keeps rings, emptied of the slots their stream used, while that keeps
    // within both bounds; else frees them.
    static void giveBack(std::unique_ptr<StreamRings> rings, const Used& used);
    // The bytes the kept rings used.
    static size_t keptBytes();

    ~StreamRings();
    StreamRings(const StreamRings&) = delete;
    StreamRings& operator=(const StreamRings&) = delete;

    zarvo_xmit_buffer* xmit() { return xmit_; }
    zarvo_recv_buffer* recv() { return recv_; }
    uint8_t* recvData() { return data_; }

private:
    StreamRings(const zarvo_stream_tcb_config& cfg, MappedPages pages, uint32_t firstReceiveSlot);

    bool fits(const zarvo_stream_tcb_config& cfg) const;
    // Clears the records of the slots used: every other one was never
    // written, and clearing all would touch pages no stream used.
    void empty(const Used& used);
    // Puts in place the data of the receive slots from firstReceiveSlot on
    // that a new stream's first received bytes fill.
    void populateFirstData(uint32_t firstReceiveSlot);
    size_t usedBytes(uint32_t usedSlots) const;

    const uint16_t recvPacketSize_;
    const uint16_t xmitSlots_;
    const uint16_t recvSlots_;
    // The send and the receive slots' records, then from a page boundary on
    // the receive ring's data. The data is never cleared: a slot is only read
    // up to what was received into it, and clearing a whole window's worth
    // held up every stream's opening packet on each side.
    MappedPages pages_;
    zarvo_xmit_buffer* const xmit_;
    zarvo_recv_buffer* const recv_;
    uint8_t* const data_;
};

} // namespace zarvo
