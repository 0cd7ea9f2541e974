// FramingStreamConfig: what a stream offers its peer when it opens, from its
// own point of view. Copied field by field into the stream's requested
// configuration.
#pragma once

#include <cstdint>

namespace zarvo {

struct FramingStreamConfig
{
    uint16_t recvPacketSize = 0;
    uint16_t recvWinSize = 0;
    uint16_t xmitPacketSize = 0;
    uint16_t xmitWinSize = 0;
    uint16_t maxRetrans = 0;
    uint16_t timeoutMsec = 0;
    bool enableWSRF = false;
    bool enableSACK = false;
};

} // namespace zarvo
