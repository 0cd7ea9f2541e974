// The connect-result record: result names, the crypto and direct-path
// questions, and the relay connections it collects.
#include "app/common/connection/connectiondata.h"
#include "comm/handshake/cryptohelper.h"
#include "crypto/cryptocontext.h"
#include "support/opaque_reference.h"
#include "support/packet_fixtures.h"
#include "support/test_file_selection.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

using boost::asio::ip::make_address;
using Udp = boost::asio::ip::udp::endpoint;

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

// Each helper gets the same NSI and the same 2, so callers differ only in the crypto context and a
// changed answer from hasNullCrypto() can come only from that context.
boost::shared_ptr<CryptoHelper> helperWith(const boost::shared_ptr<CryptoContext>& context)
{
    return CryptoHelper::createHelper(context, NSI{1, 2, 3}, 2);
}

// The empty pointer is typed to say that the record has no helper at all. Tests that are not about
// crypto start from this record too.
ConnectionData withoutHelper() { return ConnectionData(boost::shared_ptr<CryptoHelper>()); }

TEST(ConnectionData, ResultNames)
{
    struct Row
    {
        uint32_t value;
        const char* name;
    };
    // Values 0 to 3 have names; any other value comes back as its decimal digits. The last row is
    // the largest uint32_t and must print unsigned, not as -1.
    const Row rows[] = {{0, "FAILURE"}, {1, "UDT"}, {2, "TCP"}, {3, "UDP"}, {7, "7"}, {4294967295u, "4294967295"}};
    for (const Row& row : rows)
        EXPECT_EQ(row.name, ConnectionData::connectResultStr(ConnectionData::connect_t(row.value)));
}

TEST(ConnectionData, NullCryptoFollowsTheHelper)
{
    // Having no helper counts as null crypto, just like a helper built on a null context.
    EXPECT_TRUE(withoutHelper().hasNullCrypto());
    EXPECT_TRUE(ConnectionData(helperWith(CryptoContext::createNullCrypto())).hasNullCrypto());
    ConnectionData aes(helperWith(aesContextPair().first));
    EXPECT_FALSE(aes.hasNullCrypto());
    // Taking the helper away turns the answer from false to true, so it has to follow the current
    // helper and not the one given at construction.
    aes.setCryptoHelper(boost::shared_ptr<CryptoHelper>());
    EXPECT_TRUE(aes.hasNullCrypto());
}

TEST(ConnectionData, StartsEmpty)
{
    ConnectionData data = withoutHelper();
    EXPECT_EQ(NSI(), data.nsi());
    EXPECT_EQ(0, data.protocolFlag());
    EXPECT_EQ(0u, data.peerCapability().mask());
    EXPECT_TRUE(data.fbs().empty());
    EXPECT_FALSE(data.statistics());
    EXPECT_FALSE(data.cryptoHelper());
}

TEST(ConnectionData, DirectlyConnectedOnlyWithAnEndpoint)
{
    ConnectionData data = withoutHelper();
    const Udp untouched(make_address("198.51.100.1"), 9);
    // Prefilled with a recognisable endpoint: a query that answers false must leave the caller's
    // variable as it was.
    Udp out = untouched;
    EXPECT_FALSE(data.directlyConnected(&out));
    EXPECT_EQ(untouched, out);
    EXPECT_FALSE(data.directlyConnected());

    // What counts is that an endpoint was set, not its value. The unspecified addresses and port 0
    // are therefore in the list, and none of them may serve as a marker for "no endpoint".
    for (const Udp& direct : {Udp(make_address("192.0.2.5"), 6000), Udp(make_address("0.0.0.0"), 1),
                              Udp(make_address("::"), 0), Udp(make_address("2001:db8::5"), 6000)}) {
        // The record is reused, so each pass also checks that a new endpoint replaces the last
        // one, including the changes between IPv4 and IPv6.
        data.setDirectEndpoint(direct);
        EXPECT_TRUE(data.directlyConnected()) << direct;
        EXPECT_TRUE(data.directlyConnected(&out)) << direct;
        EXPECT_EQ(direct, out);
    }
}

TEST(ConnectionData, SetAdditionalStoresTheHandshakeResults)
{
    ConnectionData data = withoutHelper();
    PeerCapability capability;
    capability.setCapability(PeerCapability::TAGS, true);
    capability.addEncryptionCode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    data.setAdditional(NSI{4, 5, 6}, 1, capability);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((NSI{4, 5, 6}), data.nsi());
    EXPECT_EQ(1, data.protocolFlag());
    // Starts false, so the true expected below must have been written by getCapability().
    bool tags = false;
    EXPECT_TRUE(data.peerCapability().getCapability(PeerCapability::TAGS, tags));
    EXPECT_TRUE(tags);
    EXPECT_TRUE(data.peerCapability().hasEncryptionCode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256));
}

TEST(ConnectionData, RelayConnectionsAreUnitedAndHandedOutAsACopy)
{
    ConnectionData data = withoutHelper();
    const auto a = opaqueReference<FallbackConnection>();
    const auto b = opaqueReference<FallbackConnection>();
    const auto c = opaqueReference<FallbackConnection>();
    data.addFbs({a, b});
    // b is in both calls. The second call must add to the set rather than replace it, and must not
    // count b twice: 2 + 2 entries give 3.
    data.addFbs({b, c});
    EXPECT_EQ((ConnectionData::FallbackSet{a, b, c}), data.fbs());

    ConnectionData::FallbackSet copy = data.fbs();
    copy.clear();
    EXPECT_EQ(3u, data.fbs().size());
}

TEST(ConnectionData, KeepsTheStatisticsClient)
{
    ConnectionData data = withoutHelper();
    const auto statistics = opaqueReference<StatisticsMessageClient>();
    data.setStatistics(statistics);
    EXPECT_EQ(statistics, data.statistics());
}

} // namespace
} // namespace zarvo
