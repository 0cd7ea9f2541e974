// A device's handshake answer with one capability bit changed, for devices
// of the tests that announce what the device role does not: the answer is
// decoded again, its CAPABILITY payload changed and the packet encoded anew.
#pragma once

#include "comm/packet/peercapability.h"
#include "support/packet_fixtures.h"

namespace zarvo {

// The answer unchanged when it has no CAPABILITY payload.
Bytes withCapability(const Bytes& answer, PeerCapability::Capability_t bit, bool on);

} // namespace zarvo
