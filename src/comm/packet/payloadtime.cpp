/*
 * Carries a clock reading that encode refreshes, so a payload built early or encoded again goes
 * out with the current time. A decoded payload holds the sender's time until it is encoded itself.
 */
#include "comm/packet/payloadtime.h"

#include <ctime>

namespace zarvo {

namespace {
// One byte of time type and four of seconds.
const size_t timeBody = 5;
}

PayloadTime::PayloadTime() : Payload(TIME, 0, headLength + timeBody, ENCODABLE), seconds_(now()) {}

PayloadTime::PayloadTime(const IBuffer& body)
{
    if (body.read(timeType_) && body.read(seconds_))
        state_ = DECODED;
}

uint32_t PayloadTime::now() { return static_cast<uint32_t>(std::time(nullptr)); }

bool PayloadTime::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    const uint32_t stamp = now();
    if (!(encodeHeader(out) && out.write(timeType_) && out.write(stamp)))
        return rollBack(out, start);
    // Stored only after every write succeeded, so a failed encode leaves the earlier time in
    // place.
    seconds_ = stamp;
    return true;
}

bool PayloadTime::getTimeType(int& type) const
{
    type = timeType_;
    return true;
}

bool PayloadTime::getTime(int64_t& seconds) const
{
    if (timeType_ != 0)
        return false;
    seconds = seconds_;
    return true;
}

std::ostream& PayloadTime::print(std::ostream& os) const
{
    printHeader(os, "TIME");
    return os << "Time         : (" << unsigned(timeType_) << ") " << seconds_ << "\n";
}

} // namespace zarvo
