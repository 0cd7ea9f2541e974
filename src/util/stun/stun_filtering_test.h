// Classifies how the local NAT filters unsolicited inbound UDP: from a socket
// of its own it asks the STUN server to answer once from its other address
// and once from its other port, and reads which answers got through. There is
// no completion: the verdict is whatever has arrived when it is read.
#pragma once

#include "util/stun/retransmitable_stun_request.h"
#include "util/stun/stun_result.h"

#include <memory>
#include <mutex>

namespace zarvo {
namespace stun {

class StunFilteringTest : public std::enable_shared_from_this<StunFilteringTest>
{
public:
    StunFilteringTest();
    StunFilteringTest(const StunFilteringTest&) = delete;
    StunFilteringTest& operator=(const StunFilteringTest&) = delete;

    // Starts both requests; a second call is ignored.
    void doTest(const UdpEndpoint& server);
    // INDEPENDENT, ADDRESS_DEPENDENT or PORT_DEPENDENT (also before and during the test).
    StunFilteringType getFilteringType() const;
    // Ends both requests; what had arrived is kept.
    void cancel();

private:
    // The handler sets `answered` or, on any error, `failed`; mutex_ held.
    std::shared_ptr<RetransmitableStunRequest> startRequest(bool changePort, bool changeIp, bool& answered,
                                                            bool& failed);

    std::shared_ptr<StunSocket> socket_;
    std::shared_ptr<RetransmitableStunRequest> changeAddressRequest_;
    std::shared_ptr<RetransmitableStunRequest> changePortRequest_;
    UdpEndpoint serverEndpoint_;
    bool changeAddressAnswered_ = false;
    bool changeAddressFailed_ = false;
    bool changePortAnswered_ = false;
    bool changePortFailed_ = false;
    mutable std::mutex mutex_;
};

} // namespace stun
} // namespace zarvo
