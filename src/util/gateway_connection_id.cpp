/*
 * Holds the bytes that identify a relay connection and moves them between the random source,
 * packet buffers and text: decode() or generateId() fills the one id_ vector, which encode(),
 * toString() and the stream operator then read.
 */
#include "util/gateway_connection_id.h"

#include "base/log.h"

#include <openssl/rand.h>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

bool GatewayConnectionId::decode(const IBuffer& in)
{
    return in.read(id_, idLength);
}

bool GatewayConnectionId::encode(OBuffer& out) const
{
    return out.write(id_);
}

void GatewayConnectionId::generateId()
{
    // Zero-filled first, so that a failing source never exposes uninitialised memory.
    std::vector<uint8_t> fresh(idLength, 0);
    int status = RAND_bytes(fresh.data(), static_cast<int>(fresh.size()));
    if (status != 1) {
        ZLOG_WARN << "Rand bytes returned: " << status << ". status 1 was expected.";
    }
    id_.swap(fresh);
}

std::string GatewayConnectionId::toString() const
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(id_.size() * 2);
    for (uint8_t byte : id_) {
        // The high four bits come first, so byte 0x3F adds '3' and then 'F'.
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::ostream& operator<<(std::ostream& os, const GatewayConnectionId& id)
{
    return os << "GatewayConnectionId " << BufPH(id.id());
}

} // namespace zarvo
