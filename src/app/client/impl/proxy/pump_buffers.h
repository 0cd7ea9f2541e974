// PumpBuffers: the two buffers through which a tunnel's worker copies a
// client's bytes, one for each direction. An ended worker's buffers are kept
// for the next one, as many as a burst of some hundreds of connections used,
// so that a tunnel serving connection after connection neither maps memory
// for each nor faults its pages in again; new buffers come with their pages
// in place (MappedPages), since a worker writes both at once.
// Thread-safe.
#pragma once

#include "util/mapped_pages.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zarvo {

class PumpBuffers
{
public:
    // What one read in each direction takes at most.
    static constexpr size_t BUFFER_SIZE = 65536;
    // The buffers of a burst of 256 connections, 32 MiB, at most are kept.
    static const size_t keptAtMost;

    // Kept buffers where there are, else new ones; null when the system gives no memory.
    static std::unique_ptr<PumpBuffers> take();
    // Keeps buffers while fewer than keptAtMost are kept; else unmaps them.
    static void giveBack(std::unique_ptr<PumpBuffers> buffers);
    static size_t keptCount();

    // Bytes on their way from the device to the client.
    uint8_t* toClient() { return pages_.data(); }
    // Bytes on their way from the client to the device.
    uint8_t* toDevice() { return pages_.data() + BUFFER_SIZE; }

private:
    explicit PumpBuffers(MappedPages pages);

    MappedPages pages_;
};

} // namespace zarvo
