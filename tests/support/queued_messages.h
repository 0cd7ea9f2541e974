// Counts the messages websocket connections queue as they arrive, by their
// trace line, for a test that must know when a connection holds enough
// unread messages to have paused its reading.
#pragma once

#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/threads_test_util.h"

#include <cstddef>

namespace zarvo {

class QueuedMessages
{
public:
    bool waitFor(std::size_t count)
    {
        return test::waitUntil([&] { return log_.linesContaining("::onMessage").size() >= count; });
    }

private:
    PacketLogLevel trace_{Log::DEFAULT, LogMask::trace};
    LogCapture log_;
};

} // namespace zarvo
