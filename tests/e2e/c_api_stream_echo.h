// A byte stream of the C API echoed by its far end, as an application
// drives it: one thread writes while another reads.
#pragma once

#include "app/client/api/zarvo_client_api.h"

#include <cstdint>
#include <vector>

namespace zarvo {

// Writes the bytes on a thread of its own, in 64 KiB pieces, while the
// calling thread reads as many back; what came back, shorter when a read
// failed. A stream whose read failed is closed (which ends a writer stuck
// on it): the caller closes only a stream that echoed everything.
std::vector<uint8_t> echoThroughStream(zarvo_opaque_stream stream, const std::vector<uint8_t>& out);

} // namespace zarvo
