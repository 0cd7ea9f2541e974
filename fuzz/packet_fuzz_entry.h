// The one entry point through which fuzzers, corpus replays and mutation
// runs feed arbitrary bytes to the packet decoders.
#pragma once

#include "crypto/cryptocontext.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>

namespace zarvo_fuzz {

// Once per process: configured defaults read from an empty configuration,
// the PROTOCOL mask at its deepest print level, and the log lines taken off
// the queue (until an output is activated the queue keeps them, run after run).
void prepareProcessOnce();

enum class ContextKind { none, nullCode, aes };

// The receiving side's context; the AES pair is keyed from a fixed secret so
// that corpus packets sealed by the initiator open here.
boost::shared_ptr<zarvo::CryptoContext> makeContext(ContextKind kind, bool initiator);

// A packet of the bytes, its payloads read with the context, its validity
// asked and its full form printed at the deepest detail; returns the validity.
bool decodePacket(const uint8_t* data, size_t size, ContextKind kind);

} // namespace zarvo_fuzz
