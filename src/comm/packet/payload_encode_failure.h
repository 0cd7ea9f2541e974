// The end of a failed payload encode for the kinds that report it in the log.
#pragma once

#include "util/buffer.h"

namespace zarvo {

// Logs "Could not encode payload", puts the writer back to start and returns false.
bool logEncodeFailure(OBuffer& out, const uint8_t* start);

} // namespace zarvo
