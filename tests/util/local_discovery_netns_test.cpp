// LAN discovery searches against fake devices on 127.0.0.1. Runs only in the
// loopback-only namespace of netns_run.sh: a search broadcasts from every
// IPv4 interface.
#include "util/local_discovery.h"

#include "base/configuration.h"
#include "support/callback_recorder.h"
#include "support/netns_guard.h"
#include "support/sockets_test_config.h"
#include "support/stun_responder.h"
#include "util/zarvo_io_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zarvo::DiscoveryUtility;
using zarvo::LocalDiscoveredPeer;
using zarvo_test::StunResponder;
using boost::asio::ip::make_address;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<uint8_t>;
using Replies = std::vector<StunResponder::Reply>;
using Clock = std::chrono::steady_clock;

constexpr auto localDiscoveryNetnsPatience = 5s;
// The exact datagram a search for "*" has to send. It ends with the searched id, 0x2A being '*',
// and a zero byte; the first test compares every request the device received with it.
const Bytes allDevicesRequest{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0};

// An answer announcing no address (the source counts), with id and items.
Bytes answer(const std::string& id, const std::map<uint8_t, std::string>& items = {})
{
    // The head has a fixed length and ends with the device type. Everything after it is
    // zero-terminated text, so neither the id nor an item may contain a zero byte.
    Bytes bytes{0x00, 0x80, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, LocalDiscoveredPeer::MicroDevice};
    bytes.insert(bytes.end(), id.begin(), id.end());
    bytes.push_back(0);
    for (const auto& item : items) {
        // An item is its key byte, its text and a zero: {1, "first"} adds 1, the five letters and
        // 0. The map yields the items in ascending key order.
        bytes.push_back(item.first);
        bytes.insert(bytes.end(), item.second.begin(), item.second.end());
        bytes.push_back(0);
    }
    return bytes;
}

using Reports = zarvo_test::CallbackRecorder<const boost::system::error_code&, LocalDiscoveredPeer>;

// Gives each test its own fake device on a free loopback port and a configuration that points at
// it. The configuration is shared by the whole process, so tests that change an item for their own
// purpose set it again at the end.
class LocalDiscoveryTest : public ::testing::Test
{
protected:
    // The result is dropped here because SetUp asks again and skips each test by itself.
    static void SetUpTestSuite() { zarvo_test::loopbackOnlyNamespaceMissing(); }
    void SetUp() override
    {
        // The skip leaves SetUp at once and the test body does not run, so no test meets a null
        // device_.
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
        // Port 0 lets the system choose a free port. The device must therefore be bound before the
        // port can be read back and written into the configuration below.
        device_.reset(new StunResponder({UdpEndpoint(make_address("127.0.0.1"), 0)}));
        port_ = device_->endpoint(0).port();
        // The time bounds in the tests rest on these numbers: 300 ms is why an unanswered search
        // must take at least 290 ms, and 20 ms is the spacing expected between requests.
        zarvo_test::readTestConfiguration("uDevicePort=" + std::to_string(port_) +
                                          "\nlocalDiscoveryTimeout=300\nlocalDiscoveryInterval=20\nlogSetting=*.trace\n");
    }
    // Lets a test answer by request number, counted from 0. Each datagram the script returns
    // becomes one reply, and an empty vector means silence.
    void answerWith(std::function<std::vector<Bytes>(size_t request)> script)
    {
        // The counter is held by pointer because a std::function copies its callable: all copies
        // then count the same requests, and the lambda need not be mutable.
        auto requests = std::make_shared<std::atomic<size_t>>(0);
        device_->setScript([script, requests](const StunResponder::Received&) {
            Replies replies;
            for (Bytes& bytes : script((*requests)++))
                replies.push_back({0, bytes, 0ms});
            return replies;
        });
    }

    std::unique_ptr<StunResponder> device_;
    uint16_t port_ = 0;
};

TEST_F(LocalDiscoveryTest, AllDevicesSearchKeepsTheFirstAnswerPerId)
{
    // Both devices answer every request, so devA is heard several times with different texts. Only
    // the reply to request 0 says "first", which shows below which answer was kept.
    answerWith([](size_t request) {
        return std::vector<Bytes>{answer("devA", {{1, request == 0 ? "first" : "later"}}), answer("devB")};
    });
    auto discovery = DiscoveryUtility::create(zarvo::ZarvoIoServiceSingleton::instance(), port_, "*");
    DiscoveryUtility::PeerSet found;
    const auto started = Clock::now();
    // The search has no way to know that all devices have answered, so it runs until the 300 ms
    // time-out even though answers came early. The lower bound allows 10 ms of slack.
    ASSERT_TRUE(discovery->find(found));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2s);

    ASSERT_EQ(found.size(), 2u);
    // The peers are ordered so that devA comes before devB.
    const LocalDiscoveredPeer& a = *found.begin();
    EXPECT_EQ(a.deviceId, "devA");
    EXPECT_EQ(a.deviceInfo.at(1), "first");
    EXPECT_EQ(a.endpoint, device_->endpoint(0)); // no address announced: the source counts
    EXPECT_EQ(a.localAddress, make_address("127.0.0.1"));

    // 5 requests, 20 ms apart, from the socket on 127.0.0.1 to 127.0.0.1.
    // The spacing is checked over the whole run: on a loaded machine one
    // arrival may be noted late, which shortens the gap after it.
    const auto requests = device_->received();
    ASSERT_EQ(requests.size(), 5u);
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].bytes, allDevicesRequest);
        EXPECT_EQ(requests[i].from.address(), make_address("127.0.0.1"));
    }
    // Five requests have four gaps, nominally 80 ms in all; 60 ms leaves room for a first arrival
    // that is noted late.
    EXPECT_GE(requests.back().at - requests.front().at, 60ms);

    std::set<std::string> ids;
    // No port is passed here: the search takes it from uDevicePort, which SetUp set to the fake
    // device's port.
    EXPECT_TRUE(zarvo::LocalDiscovery::findAll(ids));
    EXPECT_EQ(ids, (std::set<std::string>{"devA", "devB"}));
}
TEST_F(LocalDiscoveryTest, OneSocketPerInterfaceAddressAndRetriesFromConfiguration)
{
    zarvo::Configuration::instance->updateItems({"localDiscoveryMaxRetries=1"});
    auto discovery = DiscoveryUtility::create(zarvo::ZarvoIoServiceSingleton::instance(), port_, "*");
    std::promise<size_t> ended;
    // The device has no script and stays silent, so the callback comes at the time-out with an
    // empty set. A promise can be set only once, so a second call would throw.
    discovery->start([&ended](DiscoveryUtility::PeerSet& found) { ended.set_value(found.size()); });
    EXPECT_EQ(discovery->numberOfSockets(), 2u); // 127.0.0.1 and 127.0.0.2
    auto size = ended.get_future();
    ASSERT_EQ(size.wait_for(localDiscoveryNetnsPatience), std::future_status::ready);
    EXPECT_EQ(size.get(), 0u);
    EXPECT_EQ(device_->received().size(), 1u);
    zarvo::Configuration::instance->updateItems({"localDiscoveryMaxRetries=5"});
}

TEST_F(LocalDiscoveryTest, OneDeviceSearchEndsAtTheAnswerOfTheSearchedId)
{
    // The time-out is raised far above the 1500 ms bound below, so that an early end can only come
    // from the matching answer.
    zarvo::Configuration::instance->updateItems({"localDiscoveryTimeout=3000"});
    answerWith([](size_t) { return std::vector<Bytes>{answer("other", {{4, "1"}}), answer("wanted", {{6, "1"}})}; });
    Reports reports;
    const auto started = Clock::now();
    // The searched id differs from the announced one in case and must still match. The answer of
    // "other", sent first each time, must not end the search.
    zarvo::LocalDiscoverOne search("WANTED", port_, reports.callback());
    const auto reported = reports.waitFor(1, localDiscoveryNetnsPatience);
    EXPECT_LT(Clock::now() - started, 1500ms);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_FALSE(std::get<0>(reported[0]));
    EXPECT_EQ(std::get<1>(reported[0]).deviceId, "wanted");
    EXPECT_TRUE(std::get<1>(reported[0]).deviceInfo.hasInfo(6));
    zarvo::Configuration::instance->updateItems({"localDiscoveryTimeout=300"});
}

TEST_F(LocalDiscoveryTest, NoAnswerIsDeviceNotFoundAfterTheTimeout)
{
    Reports reports;
    const auto started = Clock::now();
    zarvo::LocalDiscoverOne search("nobody", port_, reports.callback());
    const auto reported = reports.waitFor(1, localDiscoveryNetnsPatience);
    EXPECT_GE(Clock::now() - started, 290ms);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(std::get<0>(reported[0]).value(), 16);
    EXPECT_TRUE(std::get<1>(reported[0]).deviceId.empty());
    EXPECT_EQ(std::get<1>(reported[0]).endpoint, UdpEndpoint(make_address("0.0.0.0"), 0));
    EXPECT_FALSE(reports.ranOnCallerThread());
}

TEST_F(LocalDiscoveryTest, AbortRightAfterConstructionReportsOnce)
{
    Reports reports;
    {
        // The search is destroyed straight after the abort, while its report may still be under
        // way. The recorder lives outside this block, so the callback still has somewhere to
        // write.
        zarvo::LocalDiscoverOne search("nobody", port_, reports.callback());
        search.abort();
    }
    const auto reported = reports.waitFor(1, localDiscoveryNetnsPatience);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(std::get<0>(reported[0]).value(), 16);
    // Nothing signals that the search's own end reports nothing more. The
    // abort cancelled its timers, so their handlers, the only other way to a
    // report, ran at once rather than at the 300 ms time-out.
    std::this_thread::sleep_for(50ms);
    // With no patience this only reads what has been recorded by now.
    EXPECT_EQ(reports.waitFor(1, 0ms).size(), 1u);
    EXPECT_FALSE(reports.ranOnCallerThread());
}

TEST_F(LocalDiscoveryTest, DisabledOrPortZeroEndsAtOnceWithoutSending)
{
    // The stale entry shows that the set is emptied even when no search takes place.
    std::set<std::string> ids{"stale"};
    zarvo::Configuration::instance->updateItems({"disableLocalDiscovery=1"});
    auto started = Clock::now();
    EXPECT_FALSE(zarvo::LocalDiscovery::findAll(ids));
    EXPECT_LT(Clock::now() - started, 200ms);
    EXPECT_TRUE(ids.empty());
    // Discovery is enabled again so that port 0 is the only reason left for ending at once.
    zarvo::Configuration::instance->updateItems({"disableLocalDiscovery=0", "uDevicePort=0"});
    started = Clock::now();
    EXPECT_FALSE(zarvo::LocalDiscovery::findAll(ids));
    EXPECT_LT(Clock::now() - started, 100ms);
    // Nothing signals that no datagram comes; one would be on loopback
    // within milliseconds.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(device_->received().empty());
}

// cancel races the answer that ends a one-device search: one callback each time.
TEST_F(LocalDiscoveryTest, CancelRacingTheAnswerCallsBackOnce)
{
    answerWith([](size_t) { return std::vector<Bytes>{answer("dev")}; });
    // The cancel comes after 0, 20, 40 and so on up to 980 microseconds, so that it falls before,
    // during and after the answer in different rounds.
    for (int round = 0; round < 50; ++round) {
        auto discovery = DiscoveryUtility::create(zarvo::ZarvoIoServiceSingleton::instance(), port_, "dev");
        std::atomic<int> calls{0};
        discovery->start([&calls](DiscoveryUtility::PeerSet&) { ++calls; });
        std::thread canceller([&discovery, round] {
            // The cancel's moment is what the round varies.
            std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
            discovery->cancel();
        });
        canceller.join();
        // The count is read without any waiting, so the one callback must have run by the time
        // this cancel returns, whether the answer or the other cancel ended the search.
        discovery->cancel();
        EXPECT_EQ(calls, 1) << round;
    }
}

} // namespace
