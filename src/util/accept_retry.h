// How long a listener waits before it accepts again after an accept failed.
// The failures that let it go on (out of descriptors, buffers or memory)
// last until something is freed; accepting again at once would spin a core
// on the connection still waiting in the backlog. A tenth of a second is
// short beside a person waiting for a page and costs nothing while it lasts.
#pragma once

#include <chrono>

namespace zarvo {

constexpr std::chrono::milliseconds acceptRetryDelay{100};

} // namespace zarvo
