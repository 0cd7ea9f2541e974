// The data-phase contexts the benchmarks seal and open with: both ends keyed
// for 0x230A from one fixed pre-shared key.
#pragma once

#include "crypto/cryptocontext.h"

#include <boost/shared_ptr.hpp>

#include <array>
#include <cstdint>

inline boost::shared_ptr<zarvo::CryptoContext> aesContext(bool initiator)
{
    std::array<uint8_t, 16> key;
    key.fill(0x42);
    auto context = zarvo::CryptoContext::create();
    context->initUzarvoSharedKey(initiator, "device.example.invalid", key);
    return context;
}
