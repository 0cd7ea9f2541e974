// Fuzz target: query-model XML text into the model factory.
#include "app/client/impl/uzarvo/query_model.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int event = 0;
    zarvo::QueryModelFactory(nullptr, std::string(reinterpret_cast<const char*>(data), size))
        .findAll(event);
    return 0;
}
