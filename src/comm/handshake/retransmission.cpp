#include "comm/handshake/retransmission.h"

#include "base/log.h"
#include "crypto/random.h"

ZARVO_LOG_MODULE(FACADE);

namespace zarvo {

namespace {

// Before the first reset nothing may be resent: an interval far beyond any
// handshake.
const uint32_t unsetInterval = 999999999;
// Up to this interval (interval * 255) fits in 32 bits.
const uint32_t largestExactJitter = 0x1000000;
// Intervals from 0x33333334 on no longer double, so that a doubled interval
// stays well inside 32 bits.
const uint32_t largestDoubledInterval = 0x33333333;

uint8_t randomByte()
{
    Random random(false);
    return static_cast<uint8_t>(random() & 0xFF);
}

} // namespace

Retransmission::Retransmission(uint32_t maxDoublings)
    : maxDoublings_(maxDoublings), initialInterval_(unsetInterval), count_(0), currentInterval_(0),
      maxCount_(0)
{
}

void Retransmission::resetRetransmit()
{
    currentInterval_ = initialInterval_;
    count_ = 0;
}

uint32_t Retransmission::interval(uint32_t* count) const
{
    if (count)
        *count = count_;
    return currentInterval_;
}

uint32_t Retransmission::jitteredInterval(uint32_t* count) const
{
    if (count)
        *count = count_;
    return jitter(currentInterval_);
}

uint32_t Retransmission::jitter(uint32_t interval) const
{
    return withJitter(interval, randomByte());
}

uint32_t Retransmission::withJitter(uint32_t interval, uint8_t r)
{
    const uint32_t added = interval <= largestExactJitter ? (interval * r) >> 10 : (interval >> 10) * r;
    return interval + added;
}

bool Retransmission::sendAfterTimeout()
{
    if (count_ >= maxCount_) {
        ZLOG_DEBUG << "Giving up, before retransmission no " << count_;
        return false;
    }
    if (count_ < maxDoublings_ && currentInterval_ <= largestDoubledInterval)
        currentInterval_ *= 2;
    ++count_;
    return true;
}

} // namespace zarvo
