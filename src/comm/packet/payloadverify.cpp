/*
 * Holds a hash value whose size is fixed before the value is known. A sender reserves the size,
 * encodes the head, and later stores the value with insertVerification; a receiver reads it with
 * getVerification.
 */
#include "comm/packet/payloadverify.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"

#include <algorithm>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

// The length counts the n bytes that encode does not write: 16 gives headLength + 16.
PayloadVerify::PayloadVerify(size_t n)
    : Payload(VERIFY, 0, headLength + n, n > 0 ? ENCODABLE : CREATED), value_(n, 0)
{
}

PayloadVerify::PayloadVerify(const IBuffer& body)
{
    if (body.free() == 0) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't verify";
        return;
    }
    body.read(value_, body.free());
    state_ = DECODED;
}

bool PayloadVerify::encode(OBuffer& out) const { return encodeHeader(out); }

bool PayloadVerify::getVerification(const uint8_t** bytes, size_t* n) const
{
    if (value_.empty())
        return false;
    // Either output may be null if not wanted. The pointer refers to this payload's own storage
    // and must not outlive it.
    if (bytes)
        *bytes = value_.data();
    if (n)
        *n = value_.size();
    return true;
}

bool PayloadVerify::insertVerification(const uint8_t* bytes, size_t n)
{
    if (n != value_.size())
        return false;
    if (n > 0)
        std::copy(bytes, bytes + n, value_.begin());
    return true;
}

std::ostream& PayloadVerify::print(std::ostream& os) const
{
    printHeader(os, "VERIFY");
    os << "Size         : " << value_.size() << "\n";
    return os << BufPH(value_.data(), value_.size(), 0);
}

} // namespace zarvo
