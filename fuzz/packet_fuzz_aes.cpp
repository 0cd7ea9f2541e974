// Fuzz target: received packets decoded with context kind "aes".
#include "packet_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zarvo_fuzz::decodePacket(data, size, zarvo_fuzz::ContextKind::aes);
    return 0;
}
