// FramingBuffer: one received frame waiting in a framing's receive queue.
#pragma once

#include <cstdint>
#include <vector>

namespace zarvo {

struct FramingBuffer
{
    std::vector<uint8_t> data;
    uint16_t tag = 0;
    // The sequence number of the packet that carried the frame.
    uint16_t seq = 0;
};

} // namespace zarvo
