// Byte buffers for packets, reused: every packet is encoded into one and
// every received or decrypted packet is read from one, so that a steady flow
// of packets costs no allocation once the pool has warmed up. The last
// holder of a buffer hands it back, from any thread.
#pragma once

#include "util/buffer.h"

#include <cstddef>
#include <memory>

namespace zarvo {

class PacketBufferPool
{
public:
    // A writer over exactly size zero bytes, its cursor at the start.
    static std::shared_ptr<OBufferOwner> take(size_t size);

    // Buffers kept for reuse at most; more that come back are freed. A
    // window of stream packets passes through a few at a time, and a relay
    // transceiver holds at most a dozen.
    static constexpr size_t keptBuffers = 64;
    // Larger buffers are not kept: the largest datagram fits.
    static constexpr size_t keptCapacity = 65536;
};

} // namespace zarvo
