/*
 * Runs the NAT tests side by side and derives one StunResult from what they recorded.
 * asyncSymnatTest() starts the tests that need no server, and the first working server starts the
 * other two. Completions set flags through testDone(), and the last one leads to doCallback(),
 * which stops whatever still runs and posts the callback. The getters compute their values from
 * the tests' current state on each call, so they also work on a partial analysis. AnalyzeSTUN
 * wraps this in a blocking call with a time limit.
 */
#include "util/stun/stun_client.h"

#include "base/configuration.h"
#include "base/log.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

#include <future>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace stun {

namespace {

// The STUN port of the fixed address toward which the local address is looked up.
constexpr uint16_t stunPort = 3478;
// How long AnalyzeSTUN lets the tests run.
constexpr auto analysisLimit = std::chrono::seconds(5);
constexpr uint8_t symNatType = 7;

uint32_t wholeMilliseconds(std::chrono::steady_clock::duration duration)
{
    // Fractions are cut off, so 1.9 ms gives 1. The duration must not be negative, as the unsigned
    // cast would turn it into a huge value.
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

} // namespace

// Compares the external endpoints seen through three destinations. Say the mapped one has port
// 40000, the one from the changed address 40002 and the one from the changed port 40000, all with
// one external address: the INDEPENDENT test fails, the next matches, and the type is
// ADDRESS_DEPENDENT. The unset checks come before the comparisons they protect, because two
// missing endpoints could otherwise compare equal and pass for a real match.
StunMappingType classifyMapping(const UdpEndpoint& local, const UdpEndpoint& mapped,
                                const UdpEndpoint& changedAddress, const UdpEndpoint& changedPort)
{
    if (StunUtils::isUnset(mapped))
        return StunMappingType::BLOCKED;
    if (local == mapped)
        return StunMappingType::NO_NAT;
    if (StunUtils::isUnset(changedAddress) || StunUtils::isUnset(changedPort))
        return StunMappingType::NAT;
    if (mapped == changedAddress)
        return StunMappingType::INDEPENDENT;
    if (mapped == changedPort)
        return StunMappingType::ADDRESS_DEPENDENT;
    return StunMappingType::PORT_DEPENDENT;
}

bool isSymmetric(StunMappingType type)
{
    return type == StunMappingType::ADDRESS_DEPENDENT || type == StunMappingType::PORT_DEPENDENT;
}

uint8_t ipxFlags(StunMappingType type)
{
    return isSymmetric(type) ? symNatType : 0;
}

bool globalIpChanges(const UdpEndpoint& mapped, const UdpEndpoint& changedAddress)
{
    return mapped.address() != changedAddress.address();
}

bool portPreserving(uint16_t localPort, const UdpEndpoint& mapped)
{
    return !StunUtils::isUnset(mapped) && localPort == mapped.port();
}

std::shared_ptr<StunClient> StunClient::createSymnatTest(boost::asio::io_context& ioService,
                                                         const std::string& hostName, Callback callback)
{
    auto client = std::make_shared<StunClient>(ioService);
    // init() creates the test objects that asyncSymnatTest() dereferences, so it has to come
    // first.
    client->init();
    client->asyncSymnatTest(hostName, std::move(callback));
    return client;
}

StunClient::StunClient(boost::asio::io_context& ioService)
    : ioService_(ioService), findLocalIp_(FindLocalIp::create())
{
}

void StunClient::init()
{
    mapping_ = StunMapping::create();
    filteringTest_ = std::make_shared<StunFilteringTest>();
    defectFirewall_ = StunDefectFirewall::create();
    nat64Test_ = Nat64Test::create();
}

void StunClient::asyncSymnatTest(const std::string& hostName, Callback callback)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = std::move(callback);
    }
    // The lock is released by now because the handlers lock mutex_ themselves. Each handler holds
    // self, so the client lives as long as a test keeps its handler.
    auto self = shared_from_this();
    mapping_->doTest(
        hostName,
        [self](const boost::system::error_code& error, const UdpEndpoint& server) {
            self->handleFoundWorkingStunServer(error, server);
        },
        [self] { self->handleMappingTestDone(); });
    // The same address as the default STUN server, so the two cannot drift apart.
    const UdpEndpoint target(boost::asio::ip::make_address(Configuration::instance->stunServer(true)), stunPort);
    // The target above needs a numeric address from stunServer(true), because make_address
    // resolves no names.
    findLocalIp_->asyncGetLocalIp(target, [self](const boost::system::error_code& error,
                                                 const boost::asio::ip::address& address) {
        self->handleGotLocalIp(error, address);
    });
    nat64Test_->startNat64Test([self](const boost::system::error_code& error) { self->handleNat64TestDone(error); });
}

void StunClient::handleFoundWorkingStunServer(const boost::system::error_code& error, const UdpEndpoint& server)
{
    if (error)
        return;
    // The filtering test takes no handler and has no done flag: the analysis does not wait for it,
    // and doCallback() cancels it if it is still running.
    filteringTest_->doTest(server);
    defectFirewall_->doTest(server, [self = shared_from_this()](const boost::system::error_code& completion) {
        self->handleDefectFirewallTestCompleted(completion);
    });
}

// The error can be ignored because a failed search delivers the unspecified address, which is also
// the initial value of localIp_.
void StunClient::handleGotLocalIp(const boost::system::error_code&, const boost::asio::ip::address& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    localIp_ = address;
}

void StunClient::handleMappingTestDone()
{
    ZLOG_TRACE << "StunClient::handleMappingTestDone";
    testDone(mappingDone_);
}

void StunClient::handleNat64TestDone(const boost::system::error_code&)
{
    ZLOG_TRACE << "StunClient::handleNat64TestDone";
    testDone(nat64Done_);
}

void StunClient::handleDefectFirewallTestCompleted(const boost::system::error_code&)
{
    ZLOG_TRACE << "StunClient::handleDefectFirewallTestCompleted";
    testDone(defectFirewallDone_);
}

// The flag is a reference to a member guarded by mutex_, so it is touched only under the lock. The
// lock ends before doCallback(), which takes it again. Completions that arrive after the end may
// get that far too; done_ stops them there.
void StunClient::testDone(bool& flag)
{
    bool all = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flag = true;
        all = mappingDone_ && defectFirewallDone_ && nat64Done_;
    }
    if (all)
        doCallback();
}

void StunClient::cancel()
{
    doCallback();
}

void StunClient::doCallback()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
        return;
    done_ = true;
    // The tests are cancelled with mutex_ held, so their handlers must be posted and not called
    // from within cancel(): they lock the same mutex.
    mapping_->cancel();
    findLocalIp_->cancel();
    filteringTest_->cancel();
    defectFirewall_->cancel();
    nat64Test_->cancel();
    if (callback_) {
        boost::asio::post(ioService_, callback_);
        callback_ = nullptr;
    }
}

void StunClient::addServer(const UdpEndpoint& server)
{
    mapping_->addServer(server);
}

UdpEndpoint StunClient::getLocalEp() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The port comes from the mapping test's socket, as the mapped endpoint was observed through
    // that one. Until the search delivers, the address is unspecified and cannot equal a real
    // mapped address.
    return UdpEndpoint(localIp_, mapping_->socket()->localPort());
}

StunMappingType StunClient::getMappingType() const
{
    // No lock is held here, because getLocalEp() takes the non-recursive mutex_. While tests run,
    // the endpoints may therefore stem from different moments.
    return classifyMapping(getLocalEp(), mapping_->mappedEndpoint(), mapping_->changedAddressEndpoint(),
                           mapping_->changedPortEndpoint());
}

IPXdata StunClient::getIPX() const
{
    const IPXdata ipx(getLocalEp(), mapping_->mappedEndpoint(), ipxFlags(getMappingType()));
    ZLOG_TRACE << "getIPX " << ipx;
    return ipx;
}

StunResult StunClient::getStunResult() const
{
    StunResult result;
    result.nat64 = nat64Test_->result();
    result.filteringType = filteringTest_->getFilteringType();
    result.mappingType = getMappingType();
    // Needs mappingType from the line above: for a symmetric mapping the verdict is left empty.
    result.missingRouterFirewall = defectFirewall_->isDefectFirewall(isSymmetric(result.mappingType));
    result.mappedEndpoint = mapping_->mappedEndpoint();
    result.localEndpoint = getLocalEp();
    result.portPreserving = portPreserving(result.localEndpoint.port(), result.mappedEndpoint);
    result.hairpin = mapping_->hairpin();
    result.genericNatAlg = mapping_->genericNatAlg();
    result.changedAddressEndpoint = mapping_->changedAddressEndpoint();
    result.changedPortEndpoint = mapping_->changedPortEndpoint();
    result.globalIpChanges = globalIpChanges(result.mappedEndpoint, result.changedAddressEndpoint);
    result.dnsLatency = wholeMilliseconds(mapping_->resolveLatency());
    result.udpLatency = wholeMilliseconds(mapping_->changedPortLatency());
    result.servers = mapping_->getServerList();
    result.fastestServer = mapping_->serverEndpoint();
    return result;
}

AnalyzeSTUN::AnalyzeSTUN()
{
    // Shared with the callback, so the promise exists until the callback has run. set_value() may
    // be called only once, which holds because the client posts its callback once.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    auto client = StunClient::createSymnatTest(ZarvoIoServiceSingleton::instance(),
                                               Configuration::instance->stunServer(false),
                                               [done] { done->set_value(); });
    finished.wait_for(analysisLimit);
    // Does nothing if the analysis has already ended; otherwise it cuts it short and posts the
    // callback. The wait below then lasts until the io service has run it, so constructing this
    // object on the only thread that runs the io service would block forever.
    client->doCallback();
    finished.wait();
    result_ = client->getStunResult();
}

std::ostream& operator<<(std::ostream& os, const AnalyzeSTUN& analysis)
{
    return os << analysis.result();
}

} // namespace stun
} // namespace zarvo
