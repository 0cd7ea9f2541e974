// The handshake contexts: protocol-version settlement in every role, the
// resend gate on the last message, state names, print layouts and the
// connect context's capability and IPX records.
#include "comm/handshake/facadecontextconnect.h"
#include "crypto/cryptocontext.h"
#include "support/opaque_reference.h"
#include "support/packet_fixtures.h"
#include "support/test_file_selection.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace zarvo {
namespace {

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

// A context as a role would make it: its own print, and a record of timeouts.
template <class Base>
class RoleContext : public Base
{
public:
    using Base::Base;
    using Base::print;
    // Supplies a fixed role label and state name to the three-argument print of the base. The
    // using-declaration for print is needed because this override would otherwise hide that
    // overload.
    void print(std::ostream& os) const override { Base::print(os, "Role", "ROLE::IDLE"); }
    // Counts the calls, so a test can tell that the retry limit was reached, and how often.
    void timeout() override { ++timeouts; }
    int timeouts = 0;
};

// The second constructor argument ends up in maxDoublings_. Distinct numbers in the NSI make
// swapped parts visible in the printed text.
struct BaseContext : RoleContext<FacadeContext>
{
    BaseContext() : RoleContext<FacadeContext>(NSI{1, 2, 3}, 2) {}
};
typedef RoleContext<FacadeContextConnect> ConnectContext;

// The contexts only compare message references.
boost::shared_ptr<Facade> someMessage() { return opaqueReference<Facade>(); }

// Goes through the stream operator, so the test covers the path from there into the role's own
// print.
std::string printed(const FacadeContext& context)
{
    std::ostringstream os;
    os << context;
    return os.str();
}

// Pins the values that later code reads as "not set yet": version 0, failure code 0, no last sent
// message and a retry limit of 0.
TEST(FacadeContext, StartsEmpty)
{
    BaseContext context;
    EXPECT_EQ(0u, static_cast<uint32_t>(context.peerVersion_.role()));
    EXPECT_EQ(Version(0, 0, 0, std::nullopt, std::nullopt), context.peerVersion_.version());
    EXPECT_EQ((NSI{1, 2, 3}), context.nsi_);
    EXPECT_EQ(0, context.protocolVersion_);
    EXPECT_EQ(0, context.offeredVersion_);
    EXPECT_EQ(2u, context.maxDoublings_);
    EXPECT_EQ(0u, context.maxCount_);
    EXPECT_EQ(0u, context.accessFailureCode_);
    // The crypto context exists from construction on, so the tests can set its forwarder flag
    // without creating one.
    ASSERT_TRUE(context.cryptoContext_);
    EXPECT_FALSE(context.lastSent_);
    EXPECT_EQ("0.0.0.0:0", boost::lexical_cast<std::string>(context.stunServerEndpoint_));
    EXPECT_TRUE(context.basestationAuth_.empty());
}

// The role is no argument of the call. A non-zero offered version marks an initiator, a zero one a
// responder, and the forwarder flag of the crypto context marks a forwarder. Result 0 is
// acceptance as is, 1 acceptance of a different version, 2 an unacceptable first packet at a
// responder or forwarder, and 3 a refusal.
TEST(FacadeContext, VerifyProtocolVersionPerRole)
{
    // Only the forwarder value is read by the loop; the other two label the rows, whose offered
    // version makes the difference.
    enum Role { initiator, responder, forwarder };
    struct Row
    {
        const char* name;
        Role role;
        uint8_t offered;
        uint8_t settled; // protocolVersion before the call
        uint8_t received;
        int result;
        uint8_t protocolAfter;
        uint8_t offeredAfter;
        uint32_t failureAfter;
    };
    // An initiator that offered 2 and receives 3 takes over the 3 and records failure 1, but once
    // 2 is settled a 3 is refused and the 2 stays. A responder that receives 5 falls back to 2,
    // remembers 5 as offered and records no failure. A forwarder leaves both versions at 0,
    // whatever passes through.
    const Row rows[] = {
        {"initiator, answer as offered", initiator, 2, 0, 2, 0, 2, 2, 0},
        {"initiator, answer differs but acceptable", initiator, 3, 0, 2, 1, 2, 3, 0},
        {"initiator, answer not acceptable", initiator, 2, 0, 3, 3, 3, 2, 1},
        {"settled, same version", initiator, 2, 2, 2, 0, 2, 2, 0},
        {"settled, other version", initiator, 2, 2, 3, 3, 2, 2, 1},
        {"responder, first packet acceptable", responder, 0, 0, 2, 0, 2, 2, 0},
        {"responder, first packet not acceptable", responder, 0, 0, 5, 2, 2, 5, 0},
        {"forwarder, acceptable", forwarder, 0, 0, 2, 0, 0, 0, 0},
        {"forwarder, not acceptable", forwarder, 0, 0, 5, 2, 0, 0, 0},
    };
    for (const Row& row : rows) {
        // A new context for each row, because the call itself changes the versions and the failure
        // code.
        BaseContext context;
        context.offeredVersion_ = row.offered;
        context.protocolVersion_ = row.settled;
        context.cryptoContext_->forwarder_ = row.role == forwarder;
        EXPECT_EQ(row.result, context.verifyProtocolVersion(row.received)) << row.name;
        EXPECT_EQ(row.protocolAfter, context.protocolVersion_) << row.name;
        EXPECT_EQ(row.offeredAfter, context.offeredVersion_) << row.name;
        EXPECT_EQ(row.failureAfter, context.accessFailureCode_) << row.name;
    }
}

// The first answer settles the version, and from then on a differing one is refused although the
// initiator never changed its offer.
TEST(FacadeContext, AnInitiatorRefusesALaterAnswerWithAnotherVersion)
{
    BaseContext context;
    context.offeredVersion_ = 2;
    EXPECT_EQ(FacadeContext::VERSION_ACCEPTED, context.verifyProtocolVersion(2));
    EXPECT_EQ(FacadeContext::VERSION_REFUSED, context.verifyProtocolVersion(3));
    EXPECT_EQ(FacadeContext::ERROR_PROTOCOL_VERSION, context.accessFailureCode_);
    // A later failure replaces the recorded one: the code goes from the version failure to 5.
    context.accessFailure(FacadeContext::ERROR_BAD_CERT_ID);
    EXPECT_EQ(5u, context.accessFailureCode_);
}

// A message may be resent only while it is the last one sent. This keeps a timer that still holds
// an older message from sending it again.
TEST(FacadeContext, OnlyTheLastSentMessageIsResent)
{
    BaseContext context;
    const auto sent = someMessage();
    const auto earlier = someMessage();
    // Nothing has been sent yet, so the last sent reference is null as well. Two null references
    // must not count as a match.
    EXPECT_FALSE(context.retransmitAllowed(boost::shared_ptr<Facade>()));
    EXPECT_FALSE(context.retransmitAllowed(sent));

    context.lastSent_ = sent;
    context.initialInterval_ = 500;
    // One resend is allowed, so the second timeout already reaches the limit.
    context.maxCount_ = 1;
    context.resetRetransmit();
    EXPECT_TRUE(context.retransmitAllowed(sent));
    EXPECT_FALSE(context.retransmitAllowed(earlier));

    // A refused message must not use up a retry: the count stays 0 and the next call for the right
    // message still succeeds.
    EXPECT_FALSE(context.sendAfterTimeout(earlier));
    EXPECT_EQ(0u, context.count_);
    EXPECT_TRUE(context.sendAfterTimeout(sent));
    EXPECT_EQ(0, context.timeouts);
    // The limit is reached, so the call returns false and reports timeout() once instead of
    // sending.
    EXPECT_FALSE(context.sendAfterTimeout(sent));
    EXPECT_EQ(1, context.timeouts);
}

// An index below 0 or at the table size and beyond must not be used to read the table. With five
// names, 4 is the last valid index, and 5 and -1 are the nearest ones outside.
TEST(FacadeContext, StateNamesOutsideTheTableAreNumbered)
{
    const char* const names[] = {"IDLE", "REQ", "CONN", "DONE", "ERROR"};
    struct Row
    {
        int index;
        const char* expected;
    };
    const Row rows[] = {{0, "CP_SP::IDLE"}, {4, "CP_SP::ERROR"}, {5, "CP_SP::unknown(5)"},
                        {7, "CP_SP::unknown(7)"}, {-1, "CP_SP::unknown(-1)"}};
    for (const Row& row : rows) {
        // The name is appended, so the caller's prefix has to be in the string beforehand.
        std::string text = "CP_SP::";
        FacadeContext::setStateName(text, row.index, names, 5);
        EXPECT_EQ(row.expected, text);
    }
}

TEST(FacadeContext, PrintsItsLines)
{
    BaseContext context;
    // Different numbers for the two sequence counters, so that exchanged lines would fail the
    // comparison.
    context.seqI_ = 4;
    context.seqR_ = 5;
    context.gateway_ = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.7"), 443);
    EXPECT_EQ("Role:"
              "\n    nsi        = (1.2.3)"
              "\n    seqI       = 4"
              "\n    seqR       = 5"
              "\n    state      = ROLE::IDLE"
              "\n    gateway    = 192.0.2.7:443"
              "\n    peer       = " +
                  boost::lexical_cast<std::string>(Endpoint()),
              printed(context));
}

// The connect context appends both ends after the common lines, so just the end of the text is
// compared. The peer's global address is IPv6 and must be printed in brackets to keep the port
// apart.
TEST(FacadeContextConnect, PrintsBothEnds)
{
    ConnectContext context(NSI{8, 9, 10});
    using boost::asio::ip::make_address;
    using Udp = boost::asio::ip::udp::endpoint;
    context.ownIpx_ = IPXdata(Udp(make_address("10.0.0.2"), 1000), Udp(make_address("192.0.2.2"), 2000), 4);
    context.ipxPeer(IPXdata(Udp(make_address("10.0.0.3"), 3000), Udp(make_address("2001:db8::3"), 4000), 0x87));
    const std::string text = printed(context);
    EXPECT_NE(std::string::npos, text.find("\n    nsi        = (8.9.10)")) << text;
    const std::string ends = "\n    this_end   = private= 10.0.0.2:1000  global= 192.0.2.2:2000"
                             "\n    other_end  = private= 10.0.0.3:3000  global= [2001:db8::3]:4000";
    // The sizes are unsigned. Without this check a shorter text would make the subtraction below
    // wrap around.
    ASSERT_GE(text.size(), ends.size());
    EXPECT_EQ(ends, text.substr(text.size() - ends.size()));
    EXPECT_EQ(0x87, context.peerIpx_.typeNAT());
}

// Bits and mask both start at 0x3: two capabilities, each defined and switched on, and no
// encryption codes.
TEST(FacadeContextConnect, CapabilitiesStartAsDirectAndRelay)
{
    ConnectContext context(NSI{});
    EXPECT_EQ(2u, context.maxDoublings_);
    EXPECT_FALSE(context.asyncDialogue_);
    EXPECT_EQ(0u, context.notifyCode_);
    EXPECT_EQ(0u, context.p2pEncryption_);
    PeerCapability capabilities;
    ASSERT_TRUE(context.getPeerCapabilities(capabilities));
    EXPECT_EQ(0, capabilities.type());
    EXPECT_EQ(0x3u, capabilities.bits());
    EXPECT_EQ(0x3u, capabilities.mask());
    EXPECT_TRUE(capabilities.encryptionCodes().empty());

    // The base context has no capability set and says so by returning false.
    BaseContext base;
    EXPECT_FALSE(base.getPeerCapabilities(capabilities));
}

// ASYNC counts as usable only when it is both defined and on; undefined and defined-but-off both
// give false.
TEST(FacadeContextConnect, SettersMarkTheirBitsDefinedAndOn)
{
    ConnectContext context(NSI{});
    EXPECT_FALSE(context.useAsyncPeer());
    context.peerCapabilities_.setCapability(PeerCapability::ASYNC, false);
    EXPECT_FALSE(context.useAsyncPeer());
    context.peerCapabilities_.setCapability(PeerCapability::ASYNC, true);
    EXPECT_TRUE(context.useAsyncPeer());

    context.setOtherPeerEnableMicroFB();
    context.setOtherPeerAllowHandshakeU();
    // The initial 0x3 stays, and ASYNC together with the two setters adds 0x700. Equal bits and
    // mask show that each setter also marks its bit as defined.
    EXPECT_EQ(0x703u, context.peerCapabilities_.bits());
    EXPECT_EQ(0x703u, context.peerCapabilities_.mask());

    // The base context keeps no capabilities: both do nothing.
    BaseContext base;
    base.setOtherPeerEnableMicroFB();
    base.setOtherPeerAllowHandshakeU();
}

TEST(FacadeContextConnect, GatewayConnectionIdIsReplacedWhole)
{
    ConnectContext context(NSI{});
    GatewayConnectionId id;
    id.generateId();
    context.setGwConnId(id);
    EXPECT_EQ(id, context.gwConnId());
    GatewayConnectionId other;
    other.generateId();
    // The accessor returns a reference to the stored id, so assigning through it changes the
    // context itself.
    context.gwConnId() = other;
    EXPECT_EQ(other, context.gatewayConnId_);
}

TEST(FacadeContextDeathTest, IpxPeerOnTheBaseEndsTheProcess)
{
    // The threadsafe style starts the test program again for the child process instead of
    // continuing from a plain fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BaseContext context;
    // The process has to leave through an ordinary exit with status 1; ending by a signal would
    // fail the test.
    EXPECT_EXIT(context.ipxPeer(IPXdata()), ::testing::ExitedWithCode(1), "");
}

} // namespace
} // namespace zarvo
