// Fuzz target: received packets decoded with context kind "none".
#include "packet_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zarvo_fuzz::decodePacket(data, size, zarvo_fuzz::ContextKind::none);
    return 0;
}
