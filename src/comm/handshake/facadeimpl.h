// The base of the connect handshake's request and response messages, with
// the common gate every received handshake packet passes before a parser
// reads its payloads.
#pragma once

#include "comm/handshake/facade.h"
#include "comm/packet/header.h"
#include "util/buffer.h"

#include <boost/shared_ptr.hpp>

#include <memory>

namespace zarvo {

class FacadeContext;
class Packet;

class FacadeImpl : public Facade
{
public:
    FacadeImpl();

    // True when the parsing constructor accepted the received packet.
    bool validReceived() const { return valid_; }

    // The answer to a probe: the response header only, version 2, no
    // controller part; empty when it cannot be encoded.
    static boost::shared_ptr<Facade> factoryProbe(const std::shared_ptr<Packet>& packet);

protected:
    // Decodes the payloads and checks validity, type, version, direction
    // and sequence number, in this order. The packet becomes this message's
    // packet whatever the result, so that it can be printed. On entry the
    // region's size is the length of the verification value expected at
    // the end; on success it covers the bytes that value is computed over.
    bool receivePck(FacadeContext& context, const std::shared_ptr<Packet>& packet,
                    Header::type_t expectType, bool expectResponse, BufAccess* region = nullptr);

    bool valid_;
};

} // namespace zarvo
