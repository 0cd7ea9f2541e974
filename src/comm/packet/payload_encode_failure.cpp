/*
 * Gives failing payload encoders a common exit that logs, rewinds the writer and reports failure.
 */
#include "comm/packet/payload_encode_failure.h"

#include "base/log.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

bool logEncodeFailure(OBuffer& out, const uint8_t* start)
{
    ZLOG_AT(LogMask::user1) << "Could not encode payload";
    out.goBack(start);
    return false;
}

} // namespace zarvo
