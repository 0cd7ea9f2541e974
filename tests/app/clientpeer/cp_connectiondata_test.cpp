// The client's connect record: its fresh state and the device links it records.
#include "app/clientpeer/cp_connectiondata.h"
#include "comm/handshake/cryptohelper.h"
#include "crypto/cryptocontext.h"
#include "support/opaque_reference.h"
#include "support/packet_fixtures.h"
#include "support/test_file_selection.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// Drives a client connect record through its setters and compares the getters and the printed text
// with what should follow. The two device reports move the state away from U_NONE:
// connectedToUDevice leads to U_REMOTE or U_DIRECT, depending on whether it is handed a
// transceiver, and connectedToLegacyDevice leads to U_LOCAL. The printing test replays these calls
// row by row on a new record and matches the whole line. The last test leaves the record aside and
// calls the static result text function from four threads at once.
ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

// Allocates a new handle on each call, so no two records made here share one.
ClientPeerConnectData freshRecord() { return ClientPeerConnectData(boost::make_shared<uint32_t>(0)); }

std::string printed(const ConnectionData& data)
{
    std::ostringstream os;
    data.print(os);
    return os.str();
}

TEST(ClientPeerConnectData, StartsWithoutADeviceLink)
{
    const auto handle = boost::make_shared<uint32_t>(0);
    ClientPeerConnectData data(handle);
    EXPECT_EQ(handle, data.handle());
    EXPECT_EQ(ClientPeerConnectData::U_NONE, data.state());
    EXPECT_FALSE(data.transceiver());
    EXPECT_FALSE(data.legacyLink());
    EXPECT_FALSE(data.cryptoHelper());
    // True although no helper is set. The printed NULLCRYPTO flag differs: for the same fresh
    // record it shows 0, and it turns 1 only once a helper with null crypto is present.
    EXPECT_TRUE(data.hasNullCrypto());
    EXPECT_EQ(-1, data.reason());
    EXPECT_EQ("", data.text());
    EXPECT_TRUE(data.deviceInfo().empty());
    EXPECT_EQ(PeerCapability::P2P_ENCRYPTED, data.encryption());
}

TEST(ClientPeerConnectData, AMicroDeviceIsDirectOnlyWithATransceiver)
{
    ClientPeerConnectData data = freshRecord();
    // A null transceiver is a valid report: it still moves the state on from U_NONE, to U_REMOTE.
    data.connectedToUDevice(boost::shared_ptr<Transceiver>());
    EXPECT_EQ(ClientPeerConnectData::U_REMOTE, data.state());
    EXPECT_FALSE(data.transceiver());

    const auto udp = opaqueReference<Transceiver>();
    data.connectedToUDevice(udp);
    EXPECT_EQ(ClientPeerConnectData::U_DIRECT, data.state());
    EXPECT_EQ(udp, data.transceiver());

    // A later report without one keeps the transceiver held.
    data.connectedToUDevice(boost::shared_ptr<Transceiver>());
    // The state follows the latest report while the pointer does not, so a non-null transceiver()
    // alone does not mean that the link is direct.
    EXPECT_EQ(ClientPeerConnectData::U_REMOTE, data.state());
    EXPECT_EQ(udp, data.transceiver());
}

TEST(ClientPeerConnectData, ALegacyLinkMakesItLocal)
{
    ClientPeerConnectData data = freshRecord();
    const auto link = opaqueReference<UZarvoConnection>();
    data.connectedToLegacyDevice(link);
    EXPECT_EQ(ClientPeerConnectData::U_LOCAL, data.state());
    EXPECT_EQ(link, data.legacyLink());
}

TEST(ClientPeerConnectData, PrintsItsFlagsStateAndDeviceInfo)
{
    using boost::asio::ip::make_address;
    using Udp = boost::asio::ip::udp::endpoint;
    struct Row
    {
        const char* what;
        std::function<void(ClientPeerConnectData&)> fill;
        const char* text;
    };
    // The text is matched character by character, separators included: a comma stands before
    // U_NONE, U_LOCAL and U_REMOTE, but a space before U_DIRECT.
    const Row rows[] = {
        {"fresh", [](ClientPeerConnectData&) {},
         "(0.0.0) PROTO=0 FB=0 DIRECT=0 CRYPTO=0 NULLCRYPTO=0,U_NONE,uCon:0,reason:-1,''"},
        {"legacy link with everything set",
         [](ClientPeerConnectData& data) {
             data.setAdditional(NSI{7, 8, 9}, 1, PeerCapability());
             data.addFbs({opaqueReference<FallbackConnection>()});
             data.setDirectEndpoint(Udp(make_address("::1"), 0));
             data.setCryptoHelper(CryptoHelper::createHelper(CryptoContext::createNullCrypto(), NSI{7, 8, 9}, 2));
             data.connectedToLegacyDevice(opaqueReference<UZarvoConnection>());
             data.setReason(2000049);
             data.setText("note");
             // deviceInfo() gives access to the record's own map, so entries written here show up
             // in print, each as ",name:value" after the quoted text.
             data.deviceInfo()[MicroInfo::microVERSION] = "1.2";
             data.deviceInfo()[MicroInfo::microURL] = "http://dd/";
         },
         "(7.8.9) PROTO=1 FB=1 DIRECT=1 CRYPTO=1 NULLCRYPTO=1,U_LOCAL,uCon:1,reason:2000049,'note'"
         ",microVERSION:1.2,microURL:http://dd/"},
        {"remote with an encrypting helper",
         [](ClientPeerConnectData& data) {
             data.setDirectEndpoint(Udp(make_address("0.0.0.0"), 9));
             // The helper gets NSI 1.2.3, yet the line still begins with (0.0.0): the printed
             // numbers come from setAdditional, not from the helper.
             data.setCryptoHelper(CryptoHelper::createHelper(aesContextPair().first, NSI{1, 2, 3}, 2));
             data.connectedToUDevice(boost::shared_ptr<Transceiver>());
             // A reason of 0 is printed as 0 and so stays distinct from the -1 of a record whose
             // reason was never set.
             data.setReason(0);
         },
         "(0.0.0) PROTO=0 FB=0 DIRECT=1 CRYPTO=1 NULLCRYPTO=0,U_REMOTE,uCon:0,reason:0,''"},
        {"direct",
         [](ClientPeerConnectData& data) {
             data.setDirectEndpoint(Udp(make_address("10.0.0.1"), 0));
             // uCon stays 0 even with a transceiver held; among these rows only the legacy link
             // turns it to 1.
             data.connectedToUDevice(opaqueReference<Transceiver>());
         },
         "(0.0.0) PROTO=0 FB=0 DIRECT=1 CRYPTO=0 NULLCRYPTO=0 U_DIRECT,uCon:0,reason:-1,''"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ClientPeerConnectData data = freshRecord();
        row.fill(data);
        EXPECT_EQ(row.text, printed(data));
    }
}

TEST(ConnectionData, ResultTextOfUnknownValuesIsPrivateToEachCaller)
{
    std::vector<std::thread> threads;
    // One slot per thread, sized before the threads start: each thread writes only its own
    // element, so no lock is needed and nothing is reallocated under them.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 2000; ++i) {
                // The ranges never overlap: thread 0 uses 100 to 2099 and thread 3 uses 30100 to
                // 32099. A text that came from another thread can therefore never equal the
                // expected one.
                const uint32_t value = 100 + t * 10000 + i;
                if (ConnectionData::connectResultStr(ConnectionData::connect_t(value)) != std::to_string(value))
                    ++mismatches[t];
            }
        });
    // All threads must be joined before the counts are read, and before the vector is destroyed,
    // since destroying a joinable thread ends the process.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::vector<int>(4, 0), mismatches);
}

} // namespace
} // namespace zarvo
