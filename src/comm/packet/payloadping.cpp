/*
 * Builds, encodes and decodes PING payloads. A request takes the current time; its response
 * repeats both numbers and that timestamp and sets the response flag, so the requester gets its
 * own clock value back. On the wire the second number comes before the first, in encode and decode
 * alike.
 */
#include "comm/packet/payloadping.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"
#include "comm/packet/payload_encode_failure.h"

#include <boost/date_time/posix_time/posix_time.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

PayloadPing::PayloadPing(uint16_t first, uint16_t second)
    : Payload(PING, 0, fixedLength, ENCODABLE), first_(first), second_(second), timestamp_(now())
{
}

PayloadPing::PayloadPing(uint16_t first, uint16_t second, uint64_t timestamp)
    : Payload(PING, 0, fixedLength, ENCODABLE),
      first_(first),
      second_(second),
      pingFlags_(responseFlag),
      timestamp_(timestamp)
{
}

// The length from the head decides how much trailing data is read: fixedLength + 3 means 3 bytes,
// even if the body holds more.
PayloadPing::PayloadPing(const IBuffer& body, uint16_t length)
{
    // A length below the fixed part must fail, not wrap into a huge read.
    const bool read = body.read(second_) && body.read(first_) && body.read(pingFlags_) &&
                      body.read(timestamp_) && length >= fixedLength &&
                      body.read(trailing_, length - fixedLength);
    if (!read) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read ping payload";
        return;
    }
    state_ = DECODED;
}

std::shared_ptr<PayloadPing> PayloadPing::createPingRequest(uint16_t first, uint16_t second)
{
    return std::make_shared<PayloadPing>(first, second);
}

std::shared_ptr<PayloadPing> PayloadPing::createPingResponse(
    const std::shared_ptr<PayloadPing>& request)
{
    // The request must not be null. Its trailing data is not carried over, so a response has just
    // the fixed length.
    return std::make_shared<PayloadPing>(request->first_, request->second_, request->timestamp_);
}

uint64_t PayloadPing::now()
{
    using namespace boost::posix_time;
    const ptime epoch(boost::gregorian::date(1970, 1, 1));
    const time_duration sinceEpoch = microsec_clock::universal_time() - epoch;
    // Microseconds times 1000 give nanoseconds: 1.5 s after the epoch is 1500000 and becomes
    // 1500000000.
    return static_cast<uint64_t>(sinceEpoch.total_microseconds()) * 1000;
}

bool PayloadPing::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    if (encodeHeader(out) && out.write(second_) && out.write(first_) && out.write(pingFlags_) &&
        out.write(timestamp_) && out.write(trailing_))
        return true;
    return logEncodeFailure(out, start);
}

std::ostream& PayloadPing::print(std::ostream& os) const { return os; }

} // namespace zarvo
