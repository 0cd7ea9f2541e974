// Reads one payload at a reader's position for the packet's chain and for
// the chain inside a decrypted CRYPTO payload.
#pragma once

#include "comm/packet/payload.h"

#include <boost/shared_ptr.hpp>

#include <memory>

namespace zarvo {

class CryptoContext;

class PayloadDecoder
{
public:
    // nestingDepth counts the CRYPTO payloads around the reader's bytes, so
    // that hostile input cannot nest them without bound. storage, when given,
    // keeps the reader's bytes alive, and payloads that keep bytes share it
    // instead of copying them.
    static std::shared_ptr<Payload> create(const IBuffer& in,
                                           const boost::shared_ptr<CryptoContext>& context,
                                           unsigned nestingDepth,
                                           const std::shared_ptr<const void>& storage = {});
};

} // namespace zarvo
