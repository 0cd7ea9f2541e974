// When a STUN request is sent again and when it gives up. One instance per
// request: the policies count the sends of their own request.
#pragma once

#include <cstdint>

namespace zarvo {
namespace stun {

class RetransmissionPolicy
{
public:
    virtual ~RetransmissionPolicy() = default;
    virtual bool shouldRetransmit() = 0;
    // Counts one send.
    virtual void transmitPacket() = 0;
    // The wait after the latest send, in milliseconds.
    virtual int32_t getRetransmissionTimeout() = 0;
};

// 7 sends at 0, 200, 500, 900, 1400, 2000 and 2700 ms; gives up at 3500 ms.
class DefaultRetransmissionPolicy : public RetransmissionPolicy
{
public:
    bool shouldRetransmit() override { return count_ < 7; }
    void transmitPacket() override { ++count_; }
    int32_t getRetransmissionTimeout() override { return 100 * count_ + 100; }

private:
    int32_t count_ = 0;
};

// 3 sends 10 ms apart; gives up at 30 ms.
class FastRetransmissionPolicy : public RetransmissionPolicy
{
public:
    bool shouldRetransmit() override { return count_ < 3; }
    void transmitPacket() override { ++count_; }
    int32_t getRetransmissionTimeout() override { return 10; }

private:
    int32_t count_ = 0;
};

} // namespace stun
} // namespace zarvo
