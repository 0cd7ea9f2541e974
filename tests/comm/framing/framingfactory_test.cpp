// The framing factory and the connect records' createFraming: names, the
// crypto helper's counter, which transceivers a framing gets, and requests
// carried end to end over each transport to an in-test device.
#include "comm/framing/framingfactory.h"

#include "app/clientpeer/cp_connectiondata.h"
#include "base/configuration.h"
#include "comm/framing/framingmicrolocal.h"
#include "comm/framing/transceiverUDP.h"
#include "comm/framing/uzarvoconnection.h"
#include "support/device_peer.h"
#include "support/fallback_fakes.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/test_file_selection.h"
#include "support/test_framing_device.h"
#include "support/threads_test_util.h"
#include "support/udp_test_peer.h"
#include "util/zarvo_io_service.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zarvo::loopbackEndpoint;
using zarvo::openLoopbackSocket;
using zarvo::ClientPeerConnectData;
using zarvo::FakeFallbackConnection;
using zarvo::Framing;
using zarvo::FramingFactory;
using zarvo::NSI;
using zarvo::PeerCapability;
using zarvo::test::waitUntil;
typedef std::vector<uint8_t> Bytes;
typedef boost::asio::ip::udp::endpoint UdpEndpoint;

ZARVO_TEST_FILE_ENVIRONMENT(new zarvo::PacketTestEnvironment);

// The session id of the data-phase ends of device_peer.
const NSI sessionId{7, 9, 0};

// With defined false the tags argument is ignored: (false, true) leaves TAGS unset, which the
// tests tell apart from (true, false), where it is set to false.
PeerCapability capabilityWithTags(bool defined, bool tags)
{
    PeerCapability capability;
    if (defined)
        capability.setCapability(PeerCapability::TAGS, tags);
    return capability;
}

// Collects what a test creates, so relays can be connected by hand and framings closed at the end.
// A test goes through record(), then a factory call or createFraming, then keep().
class FramingFactoryTest : public ::testing::Test
{
protected:
    // A client record with the capability and count relays. Each record has
    // a crypto helper of its own, as each connect does; the end-to-end rows
    // give the client end of their pair.
    std::unique_ptr<ClientPeerConnectData> record(const PeerCapability& capability, int relays,
                                                  const boost::shared_ptr<zarvo::CryptoHelper>& helper = nullptr)
    {
        auto made = std::make_unique<ClientPeerConnectData>(boost::make_shared<uint32_t>(0));
        // Without a given helper a fresh pair is made and only its client end is kept, so setting
        // a counter on one record's helper leaves the other records alone.
        made->setCryptoHelper(helper ? helper : zarvo::dataPhaseEnds(zarvo::CryptoContext::CRYPT_W_NULL_DATA).client);
        made->setAdditional(sessionId, 1, capability);
        ClientPeerConnectData::FallbackSet set;
        // Names restart at "fb0" on each call while relays_ keeps growing, so after several
        // records index 0 still means the first relay made since the last clear.
        for (int i = 0; i < relays; ++i) {
            relays_.push_back(FakeFallbackConnection::create(io_->getIoService(), "fb" + std::to_string(i)));
            set.insert(relays_.back());
        }
        made->addFbs(set);
        return made;
    }
    // Whether the framing started a relay transceiver: only then does a
    // relay connection have a connect to complete, which opens it at once.
    bool relayStarted()
    {
        // Looks at the first relay only, and at() throws if no record has asked for one. The call
        // opens a started relay, so it changes state as well as reporting it.
        relays_.at(0)->completeConnect({});
        return relays_[0]->isOpen();
    }
    // Null is accepted, since TearDown skips it. Tests can therefore keep a result before
    // asserting on it, and a failed assertion still gets the framing closed.
    void keep(const boost::shared_ptr<Framing>& framing) { framings_.push_back(framing); }
    void TearDown() override
    {
        // Framings are closed while the io service still runs; stopping it comes last.
        for (const auto& framing : framings_)
            if (framing)
                framing->framingClose();
        framings_.clear();
        io_->stop();
    }

    // Declared before the relays built on its io service, so it is destroyed after them and after
    // the framings.
    std::shared_ptr<zarvo::ZarvoIoService> io_ = zarvo::ZarvoIoService::createStarted("factory fakes", 1);
    std::vector<boost::shared_ptr<FakeFallbackConnection>> relays_;
    std::vector<boost::shared_ptr<Framing>> framings_;
};

TEST_F(FramingFactoryTest, Names)
{
    EXPECT_EQ(FramingFactory::makeId(NSI{1, 2, 3}, "dev"), "(1.2.3) dev");
    // An empty and a null name give the same id, with no trailing space after the bracket.
    EXPECT_EQ(FramingFactory::makeId(NSI{1, 2, 3}, ""), "(1.2.3)");
    EXPECT_EQ(FramingFactory::makeId(NSI{1, 2, 3}, nullptr), "(1.2.3)");
}

TEST_F(FramingFactoryTest, OnlyTheMicroFramingSetsTheCounterToThree)
{
    auto data = record(capabilityWithTags(true, true), 1);
    const auto& helper = data->cryptoHelper();
    // Any value other than 3 would do: it shows both that the first two framings leave the counter
    // alone and that the micro framing overwrites it.
    helper->setSequenceCounter(77);
    keep(FramingFactory::createClientFraming(*data, "dev"));
    keep(FramingFactory::createLocalMicroFraming(boost::make_shared<zarvo::UZarvoConnection>("l"), sessionId, "dev"));
    EXPECT_EQ(helper->sequenceCounter(), 77);
    keep(FramingFactory::createMicroFraming(*data, "dev", nullptr));
    EXPECT_EQ(helper->sequenceCounter(), 3);
}

TEST_F(FramingFactoryTest, AMicroFramingRelaysOnlyWithTagsAndRelays)
{
    // Relaying needs all three conditions, so each later row takes away just one. In "undefined"
    // the tags value of true has no effect.
    struct Row
    {
        const char* name;
        bool defined, tags;
        int relays;
        bool relayed;
    };
    for (const Row& row : {Row{"tags", true, true, 3, true}, Row{"no tags", true, false, 3, false},
                           Row{"undefined", false, true, 3, false}, Row{"no relays", true, true, 0, false}}) {
        SCOPED_TRACE(row.name);
        // relayStarted() reads index 0. Without this the "no tags" row would find the relay that
        // the "tags" row had already opened, and wrongly report true.
        relays_.clear();
        auto data = record(capabilityWithTags(row.defined, row.tags), row.relays);
        // The null transceiver leaves the relays as the only way this framing could connect.
        const auto framing = FramingFactory::createMicroFraming(*data, "dev", nullptr);
        keep(framing);
        ASSERT_TRUE(framing);
        EXPECT_EQ(framing->name(), "(7.9.0) dev");
        // A row without relays can't call relayStarted(), whose at(0) would throw; its framing
        // settles by itself instead.
        if (row.relays > 0)
            EXPECT_EQ(relayStarted(), row.relayed);
        else
            EXPECT_TRUE(waitUntil([&] { return framing->isUnique(); })) << "nothing to connect: failed at once";
    }
}

TEST_F(FramingFactoryTest, RelayOnlyFramings)
{
    zarvo::LogCapture capture;
    auto none = record(capabilityWithTags(true, true), 0);
    EXPECT_FALSE(FramingFactory::createClientFraming(*none, "dev"));
    EXPECT_TRUE(capture.contains("(7.9.0) dev No Transceiver created: fb=0"));

    // The previous record added no relays, so this one's three take indexes 0 to 2 and
    // relayStarted() below tests this framing. The tagged record's relay lands at index 3.
    auto untagged = record(capabilityWithTags(false, true), 3);
    const auto framing = FramingFactory::createClientFraming(*untagged, "dev");
    keep(framing);
    ASSERT_TRUE(framing);
    EXPECT_TRUE(framing->clientRole());
    EXPECT_TRUE(capture.contains("(7.9.0) dev Connecting using Standard Framing with no tags and TCP"));
    EXPECT_TRUE(relayStarted());

    auto tagged = record(capabilityWithTags(true, true), 1);
    keep(FramingFactory::createClientFraming(*tagged, "dev"));
    EXPECT_TRUE(capture.contains("(7.9.0) dev Connecting using Standard Framing with TAGs and TCP"));

    // The same record has just produced a client framing: the role follows from the factory
    // function called, not from the record.
    const auto server = FramingFactory::createServerFraming(*tagged, nullptr);
    keep(server);
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->clientRole());
    zarvo::ConnectionData& base = *tagged;
    // The qualified name bypasses virtual dispatch, so the base class version runs although the
    // object is a client record. It gives the server role.
    const auto viaBase = base.ConnectionData::createFraming("x");
    keep(viaBase);
    ASSERT_TRUE(viaBase);
    EXPECT_FALSE(viaBase->clientRole());
}

TEST_F(FramingFactoryTest, ALocalMicroFramingWrapsTheLink)
{
    auto link = boost::make_shared<zarvo::UZarvoConnection>("link");
    const auto framing = FramingFactory::createLocalMicroFraming(link, sessionId, "dev");
    keep(framing);
    // The cast of a null framing is null too, so this one assertion also guards the calls below.
    ASSERT_TRUE(boost::dynamic_pointer_cast<zarvo::FramingMicroLocal>(framing));
    EXPECT_EQ(framing->name(), "(7.9.0) dev");
    EXPECT_TRUE(framing->clientRole());
}

TEST_F(FramingFactoryTest, ClientRecordsCreateByState)
{
    zarvo::LogCapture capture;
    zarvo::UdpTestPeer device;

    auto direct = record(capabilityWithTags(true, true), 0);
    direct->connectedToUDevice(zarvo::TransceiverUDP::create("udp", true, device.endpoint()));
    const auto first = direct->createFraming("dev");
    keep(first);
    ASSERT_TRUE(first);
    EXPECT_FALSE(direct->transceiver()) << "the record gave its transceiver up";
    ASSERT_TRUE(waitUntil([&] { return first->isUnique(); }));
    EXPECT_TRUE(first->isOpen());
    EXPECT_EQ(first->framingType(), Framing::UDP_LOCAL);
    // The first call took the transceiver and the record has no relays, so this framing is still
    // created but ends up closed.
    const auto second = direct->createFraming("dev");
    keep(second);
    ASSERT_TRUE(second);
    ASSERT_TRUE(waitUntil([&] { return second->isUnique(); }));
    EXPECT_TRUE(second->isClosed()) << "no transceiver the second time";

    auto remote = record(capabilityWithTags(true, true), 0);
    // Even a null transceiver selects this state, and a framing is still returned, unlike the null
    // link below, which gives none.
    remote->connectedToUDevice(nullptr);
    keep(remote->createFraming("dev"));
    EXPECT_TRUE(framings_.back());

    auto local = record(capabilityWithTags(true, true), 0);
    local->connectedToLegacyDevice(nullptr);
    EXPECT_FALSE(local->createFraming("dev"));
    EXPECT_TRUE(capture.contains(
        "createFraming (7.9.0): Cannot create framing in state U_LOCAL: No micro connection registered."));
    // The failed attempt doesn't spoil the record: registering a real link afterwards lets the
    // same record create its framing.
    local->connectedToLegacyDevice(boost::make_shared<zarvo::UZarvoConnection>("link"));
    keep(local->createFraming("dev"));
    EXPECT_TRUE(boost::dynamic_pointer_cast<zarvo::FramingMicroLocal>(framings_.back()));
    EXPECT_FALSE(local->legacyLink()) << "the record gave its link up";

    // No connectedTo call was made, so creation falls back to the relays. The earlier records
    // asked for none, which makes this relay index 0.
    auto relayOnly = record(capabilityWithTags(true, true), 1);
    keep(relayOnly->createFraming("dev"));
    ASSERT_TRUE(framings_.back());
    EXPECT_TRUE(relayStarted());
}

// Requests through a framing the factory made, to the in-test device over
// each transport, under both data codes.
enum class Transport { lan, rendezvous, relay };

struct EndToEndRow
{
    const char* name;
    Transport transport;
    zarvo::CryptoContext::code_t code;
};

class FramingEndToEndTest : public FramingFactoryTest, public ::testing::WithParamInterface<EndToEndRow>
{
};

TEST_P(FramingEndToEndTest, RequestsComeBack)
{
    const EndToEndRow& row = GetParam();
    // Both ends come from one call: the device gets one and the client record the other, so they
    // belong together.
    const zarvo::DataPhaseEnds ends = zarvo::dataPhaseEnds(row.code);
    // The configuration is shared by the whole process, so the last line of the test sets this
    // item again for whatever runs next.
    zarvo::Configuration::instance->updateItems({"rendezvousTimeout=3000"});
    auto device = zarvo::TestFramingDevice::create(ends.device);
    // Only the relay row gets a relay; in the others the transceiver is the sole path, so a reply
    // proves that transport works.
    auto data = record(capabilityWithTags(true, true), row.transport == Transport::relay ? 1 : 0, ends.client);
    const auto deviceSocket = openLoopbackSocket();
    switch (row.transport) {
    case Transport::lan:
        device->serveUdp(deviceSocket);
        data->connectedToUDevice(zarvo::TransceiverUDP::create("lan", true, loopbackEndpoint(deviceSocket)));
        break;
    case Transport::rendezvous: {
        const auto clientSocket = openLoopbackSocket();
        // On loopback one endpoint serves for both address arguments.
        const zarvo::IPXdata clientIpx(loopbackEndpoint(clientSocket), loopbackEndpoint(clientSocket), 0);
        const zarvo::IPXdata deviceIpx(loopbackEndpoint(deviceSocket), loopbackEndpoint(deviceSocket), 0);
        // The two ends receive mirrored arguments, each its own addresses first and then the
        // peer's, with the same sessionId.sp.
        device->rendezvousThenServe(deviceSocket, sessionId.sp, deviceIpx, clientIpx);
        data->connectedToUDevice(zarvo::TransceiverUDP::createOnSocket("remote", clientSocket, sessionId.sp, true,
                                                                       clientIpx, deviceIpx));
        break;
    }
    case Transport::relay:
        device->serveRelay(relays_[0]);
        break;
    }
    const auto framing = data->createFraming("dev");
    keep(framing);
    ASSERT_TRUE(framing);
    // The fake relay connects only when told to, and only once createFraming has started it. The
    // UDP rows need no such push.
    if (row.transport == Transport::relay)
        relays_[0]->completeConnect({});
    // Being unique isn't success: a framing whose attempts all failed gets there too, closed.
    // Hence the separate check that it is open.
    ASSERT_TRUE(waitUntil([&] { return framing->isUnique(); }));
    ASSERT_TRUE(framing->isOpen());

    // Two requests of different length, 2 and 14 bytes, show that the framing stays usable after
    // its first exchange.
    for (const std::string request : {"R1", "second request"}) {
        // The buffer carries the request out and the reply back, so it must hold the longer of
        // them: "reply second request" takes 20 of the 64 bytes.
        uint8_t buffer[64] = {};
        std::copy(request.begin(), request.end(), buffer);
        size_t replyLength = 0;
        ASSERT_EQ(framing->sendRecv(buffer, sizeof buffer, request.size(), replyLength, 2000, 300), Framing::OK);
        EXPECT_EQ(std::string(buffer, buffer + replyLength), "reply " + request);
    }
    // Closed here so that the client end goes before the device stops. TearDown closes it a second
    // time.
    framing->framingClose();
    device->stop();
    zarvo::Configuration::instance->updateItems({"rendezvousTimeout=5000"});
}

// Each transport runs under both data codes. The row's name becomes part of the test name, so it
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Transports, FramingEndToEndTest,
    ::testing::Values(EndToEndRow{"LanNull", Transport::lan, zarvo::CryptoContext::CRYPT_W_NULL_DATA},
                      EndToEndRow{"LanAes", Transport::lan, zarvo::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256},
                      EndToEndRow{"RendezvousNull", Transport::rendezvous, zarvo::CryptoContext::CRYPT_W_NULL_DATA},
                      EndToEndRow{"RendezvousAes", Transport::rendezvous,
                                  zarvo::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256},
                      EndToEndRow{"RelayNull", Transport::relay, zarvo::CryptoContext::CRYPT_W_NULL_DATA},
                      EndToEndRow{"RelayAes", Transport::relay, zarvo::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256}),
    [](const ::testing::TestParamInfo<EndToEndRow>& info) { return std::string(info.param.name); });

} // namespace
