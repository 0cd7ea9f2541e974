// Stream configurations the engine tests start from.
#pragma once

#include "uzarvo/uzarvo_stream.h"

namespace zarvo_test {

// The client's defaults: 1400-byte segments, 1000-slot windows, 12
// retransmissions, 1000 ms, WSRF and SACK offered.
inline zarvo_stream_tcb_config defaultStreamConfig()
{
    return zarvo_stream_tcb_config{1400, 1000, 1400, 1000, 12, 1000, 1, 1};
}

} // namespace zarvo_test
