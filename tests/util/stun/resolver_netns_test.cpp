// Names resolved through a private resolver: NAT64 detection against dnsmasq
// serving synthesised IPv6 records for the well-known name, and a STUN server
// name with two addresses in a private /etc/hosts. Runs only in the
// loopback-only namespace of netns_run.sh; it adds a veth pair there for the
// IPv6 address that AI_ADDRCONFIG needs.
#include "util/stun/nat64_test.h"
#include "util/stun/stun_mapping.h"

#include "support/callback_recorder.h"
#include "support/configuration_test_dir.h"
#include "support/netns_guard.h"
#include "support/sockets_test_config.h"
#include "support/startup_external_peer.h"
#include "support/stun_responder.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using namespace zarvo::stun;

// Builds the private resolver once for the suite, since the mount namespace and the name server
// serve all its tests. A step that fails leaves its reason in skip_, and every test is then
// skipped with that text.
class ResolverTest : public ::testing::Test
{
protected:
    // Before any thread exists: a mount namespace cannot be entered by a
    // process that has several threads.
    static void SetUpTestSuite()
    {
        // Nothing is mounted or started outside the loopback-only namespace. skip_ stays empty
        // here, which is why SetUp asks the guard first.
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            return;
        skip_ = fixture();
        zarvo_test::readTestConfiguration("stunServer=127.0.0.1\n");
    }
    static void TearDownTestSuite()
    {
        // The server goes before the directory that holds its log file.
        dnsmasq_.reset();
        dir_.reset();
    }

    // Empty when the resolver is in place, else why not.
    static std::string fixture()
    {
        const std::string dnsmasq = zarvo::ExternalPeer::findProgram("dnsmasq");
        if (dnsmasq.empty())
            return "dnsmasq is not installed";
        // Making all mounts private is part of the isolation: with shared propagation, the bind
        // mounts below could reach the namespace this one was copied from.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "cannot make a private mount namespace";
        // nodad makes the address usable at once; duplicate address detection would keep it
        // tentative for a while.
        if (std::system("ip link add zn64a type veth peer name zn64b && ip link set zn64a up && "
                        "ip link set zn64b up && ip -6 addr add fd00:64::1/64 dev zn64a nodad") != 0)
            return "cannot add a veth pair with an IPv6 address";
        dir_.reset(new zarvo::ConfigurationTestDir);
        // Each temporary stream closes its file at the end of the statement, so both files are
        // complete before they are mounted.
        std::ofstream(dir_->file("resolv.conf")) << "nameserver 127.0.0.1\n";
        // The higher address is listed first on purpose, so that the order of the server list
        // checked later cannot come from this file.
        std::ofstream(dir_->file("hosts")) << "127.0.0.2 two.stun.test\n127.0.0.1 two.stun.test\n";
        // The files are laid over the system's paths only within this mount namespace; the files
        // beneath stay unchanged.
        if (::mount(dir_->file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(dir_->file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            return "cannot bind-mount a private /etc/resolv.conf and /etc/hosts";
        dnsmasq_.reset(new zarvo::ExternalPeer);
        if (!dnsmasq_->start({dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                              "--listen-address=127.0.0.1", "--bind-interfaces",
                              "--host-record=ipv4only.arpa,192.0.0.170,64:ff9b::c000:aa",
                              "--host-record=ipv4only.arpa,192.0.0.171,64:ff9b::c000:ab"},
                             dir_->file("dnsmasq.log"), zarvo::ExternalPeer::Protocol::udp, 53))
            return "dnsmasq did not start";
        return {};
    }

    void SetUp() override
    {
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
    }

    // Static because they are filled once, before the first test object exists, and are shared by
    // all tests of the suite.
    static std::string skip_;
    static std::unique_ptr<zarvo::ConfigurationTestDir> dir_;
    static std::unique_ptr<zarvo::ExternalPeer> dnsmasq_;
};

std::string ResolverTest::skip_;
std::unique_ptr<zarvo::ConfigurationTestDir> ResolverTest::dir_;
std::unique_ptr<zarvo::ExternalPeer> ResolverTest::dnsmasq_;

TEST_F(ResolverTest, Nat64SynthesisedAnswersMeanPresentAndPredictable)
{
    auto test = Nat64Test::create();
    std::promise<boost::system::error_code> done;
    test->startNat64Test([&done](const boost::system::error_code& error) { done.set_value(error); });
    auto error = done.get_future();
    // If the callback has not come by then the test stops here, as get would otherwise block
    // without limit.
    ASSERT_EQ(error.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(error.get().value(), 0);
    const Nat64TestResult result = test->result();
    // Both IPv6 records carry their IPv4 address in the last 32 bits after the same prefix, and
    // that common prefix is what the printed line shows.
    EXPECT_TRUE(result.present);
    EXPECT_TRUE(result.predictable);
    std::ostringstream line;
    line << result;
    EXPECT_EQ(line.str(), "Nat64 Present the Nat64 prefix is predictable the prefix is 64:ff9b::");
}

// Both addresses of the name get a request; the first usable answer wins and
// the list is in address order.
TEST_F(ResolverTest, StunServerNameWithTwoAddresses)
{
    // Both addresses need a listener on the port the search uses, because the second one has to
    // prove that it was asked too.
    zarvo_test::StunResponder first({zarvo_test::udpEndpoint("127.0.0.1", 3478)});
    zarvo_test::StunResponder second({zarvo_test::udpEndpoint("127.0.0.2", 3478)});
    // Only the first server gets a script. Its answer gives the request's own source as the mapped
    // address, as a server sees it without NAT, and names another address and port as the changed
    // one.
    first.setScript([](const zarvo_test::StunResponder::Received& request) {
        return std::vector<zarvo_test::StunResponder::Reply>{
            {0, zarvo_test::StunResponder::answer(
                    request.message, {zarvo_test::StunResponder::address(attributeMappedAddress, request.from),
                                      zarvo_test::StunResponder::address(attributeChangedAddress,
                                                                         zarvo_test::udpEndpoint("127.0.0.2", 3479))}),
             0ms}};
    });
    auto mapping = StunMapping::create();
    zarvo_test::CallbackRecorder<const boost::system::error_code&, const UdpEndpoint&> found;
    zarvo_test::CallbackRecorder<> done;
    mapping->doTest("two.stun.test", found.callback(), done.callback());
    const auto calls = found.waitFor(1, 10s);
    ASSERT_EQ(calls.size(), 1u);
    // The callback reports the server that answered, not the mapped address.
    EXPECT_EQ(std::get<1>(calls[0]), zarvo_test::udpEndpoint("127.0.0.1", 3478));
    // The second server is waited for separately, because its request may arrive after the first
    // answer has already been reported.
    EXPECT_TRUE(second.waitFor(1, 5s));
    EXPECT_EQ(mapping->getServerList(), (std::set<UdpEndpoint>{zarvo_test::udpEndpoint("127.0.0.1", 3478),
                                                               zarvo_test::udpEndpoint("127.0.0.2", 3478)}));
    // The completion callback is expected once after the cancel, and waiting for it keeps both
    // recorders alive until the mapping has finished.
    mapping->cancel();
    EXPECT_EQ(done.waitFor(1, 10s).size(), 1u);
}

} // namespace
