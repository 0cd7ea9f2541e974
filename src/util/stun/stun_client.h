// One analysis of the local NAT: the mapping test, the local address finder
// and the NAT64 test start at once; the filtering and defect-firewall tests
// join when a working STUN server is found. The completion is posted once,
// when the mapping, defect-firewall and NAT64 tests have finished, or on cancel.
#pragma once

#include "util/ipxdata.h"
#include "util/stun/find_local_ip.h"
#include "util/stun/nat64_test.h"
#include "util/stun/stun_defect_firewall.h"
#include "util/stun/stun_filtering_test.h"
#include "util/stun/stun_mapping.h"
#include "util/stun/stun_result.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo {
namespace stun {

// The classification rules over the recorded endpoints, first match wins.
StunMappingType classifyMapping(const UdpEndpoint& local, const UdpEndpoint& mapped,
                                const UdpEndpoint& changedAddress, const UdpEndpoint& changedPort);
bool isSymmetric(StunMappingType type);
// The NAT type bits of the IPX flags: 7 ("SymNAT") for a symmetric mapping, else 0.
uint8_t ipxFlags(StunMappingType type);
// Ports are not compared; two unset endpoints give false.
bool globalIpChanges(const UdpEndpoint& mapped, const UdpEndpoint& changedAddress);
// Never true while the mapped endpoint is unset: a socket whose port reads 0
// must not pass for a preserved port.
bool portPreserving(uint16_t localPort, const UdpEndpoint& mapped);

class StunClient : public std::enable_shared_from_this<StunClient>
{
public:
    using Callback = std::function<void()>;

    // Starts the analysis; the callback is posted on `ioService` later.
    static std::shared_ptr<StunClient> createSymnatTest(boost::asio::io_context& ioService,
                                                        const std::string& hostName, Callback callback);

    explicit StunClient(boost::asio::io_context& ioService);
    StunClient(const StunClient&) = delete;
    StunClient& operator=(const StunClient&) = delete;

    void init();
    void asyncSymnatTest(const std::string& hostName, Callback callback);
    // Ends every test and posts the callback, once.
    void cancel();
    void doCallback();
    void addServer(const UdpEndpoint& server);

    // Read whatever has arrived so far, in any state.
    StunMappingType getMappingType() const;
    IPXdata getIPX() const;
    StunResult getStunResult() const;
    // The local address found, with the port of the mapping test's socket.
    UdpEndpoint getLocalEp() const;
    // The mapping test, whose socket a direct connection takes over.
    const std::shared_ptr<StunMapping>& mapping() const { return mapping_; }

private:
    void handleFoundWorkingStunServer(const boost::system::error_code& error, const UdpEndpoint& server);
    void handleMappingTestDone();
    void handleGotLocalIp(const boost::system::error_code& error, const boost::asio::ip::address& address);
    void handleNat64TestDone(const boost::system::error_code& error);
    void handleDefectFirewallTestCompleted(const boost::system::error_code& error);
    // Sets one done flag and ends the analysis when all three are set.
    void testDone(bool& flag);

    bool done_ = false;
    boost::asio::io_context& ioService_;
    mutable std::mutex mutex_;
    Callback callback_;
    std::shared_ptr<FindLocalIp> findLocalIp_;
    std::shared_ptr<StunMapping> mapping_;
    std::shared_ptr<StunFilteringTest> filteringTest_;
    std::shared_ptr<StunDefectFirewall> defectFirewall_;
    std::shared_ptr<Nat64Test> nat64Test_;
    bool mappingDone_ = false;
    bool defectFirewallDone_ = false;
    bool nat64Done_ = false;
    boost::asio::ip::address localIp_{boost::asio::ip::address_v4::any()};
};

// One blocking analysis with the configured `stunServer`, of at most about 5 s.
class AnalyzeSTUN
{
public:
    AnalyzeSTUN();
    const StunResult& result() const { return result_; }

private:
    StunResult result_;
};

// The report of the analysis.
std::ostream& operator<<(std::ostream& os, const AnalyzeSTUN& analysis);

} // namespace stun
} // namespace zarvo
