// The packet framing's data path over a pair of in-memory transceivers: a
// client framing on one end, a device (a crypto helper in the responder
// role) on the other. Routing by tag, the send checks, receive errors, the
// close, and requests answered by a device thread.
#include "comm/framing/framingpacket.h"

#include "comm/packet/packet.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadwindow.h"
#include "support/answering_device.h"
#include "support/linked_device.h"
#include "support/device_peer.h"
#include "support/fake_transceiver.h"
#include "support/framing_fakes.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"
#include "support/threads_test_util.h"
#include "util/zarvo_error.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zarvo::LinkedDevice;
using zarvo::FakeTransceiver;
using zarvo::Framing;
using zarvo::LogMask;
using zarvo::PacketFraming;
using zarvo::test::waitUntil;
typedef std::vector<uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;

ZARVO_TEST_FILE_ENVIRONMENT(new zarvo::PacketTestEnvironment);

// Sent as user data behind the packet under test. Frames come off the queue in order, so when the
// next frame read is the marker, nothing before it was queued.
const Bytes marker = {'e', 'n', 'd'};
// A control command is four bytes with the value in the last one. This is the UDT_CLOSED of the
// routing table, kept for the close test.
const Bytes udtClosed = {0, 0, 0, 2};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Bytes to send, with a writer whose cursor stands after them.
struct Outgoing
{
    explicit Outgoing(Bytes content) : bytes(std::move(content)), data(bytes.data(), bytes.size())
    {
        data.skip(bytes.size());
    }
    // Declared before data, whose initialiser reads this vector's pointer and size: members are
    // initialised in the order of their declaration.
    Bytes bytes;
    zarvo::OBuffer data;
};

// A client framing connected over a fake transceiver to a device.
class PacketFramingTest : public ::testing::Test
{
protected:
    // Replaces the pair of an earlier call, so tests with a loop call it once per round after
    // closing the old framing. An ASSERT that fails in here leaves only this function, and the
    // test body still goes on.
    void connect(FakeTransceiver::Settings settings = {}, bool asRelay = false)
    {
        const zarvo::LinkedFraming linked = zarvo::linkedFraming("pf", ends_.client, settings, asRelay);
        client_ = linked.client;
        deviceEnd_ = linked.deviceEnd;
        framing_ = linked.framing;
        device_ = std::make_unique<LinkedDevice>(ends_.device, deviceEnd_);
        // isUnique() also turns true when the connect fails, as the test with the failed connect
        // relies on, so being open is checked separately.
        ASSERT_TRUE(waitUntil([this] { return framing_->isUnique(); }));
        ASSERT_TRUE(framing_->isOpen());
    }

    void TearDown() override
    {
        // Null when a test has already dropped the framing. One that a test has already closed may
        // be closed again: the second call returns CLOSED and sends nothing more.
        if (framing_)
            framing_->framingClose();
    }

    // The next frame the framing queued, waiting up to a second.
    Bytes nextFrame(uint16_t& tag, uint16_t& seq)
    {
        uint8_t buffer[2048] = {};
        zarvo::IBuffer out(buffer, sizeof buffer);
        // A timeout or an error gives the same empty vector as a frame without data, so callers
        // compare with bytes that are not empty.
        if (framing_->recv(out, tag, 1000, &seq) != Framing::OK)
            return {};
        return Bytes(buffer, buffer + out.used());
    }
    Bytes nextFrame()
    {
        uint16_t tag = 0, seq = 0;
        return nextFrame(tag, seq);
    }

    // The control commands the device got from the framing's transceiver.
    std::vector<Bytes> controlCommands() { return device_->controlMessages(client_->handedOver()); }

    // Basic levels switch on together up to the one named: trace brings debug and error.
    zarvo::PacketLogLevel trace_{zarvo::Log::FRAMING, LogMask::trace};
    zarvo::PacketLogLevel user1_{zarvo::Log::FRAMING, LogMask::user1};
    // Made once for each test, so a test that connects several times runs all its framings over
    // the same pair of crypto ends.
    zarvo::DataPhaseEnds ends_ = zarvo::dataPhaseEnds(zarvo::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    boost::shared_ptr<FakeTransceiver> client_;
    boost::shared_ptr<FakeTransceiver> deviceEnd_;
    boost::shared_ptr<PacketFraming> framing_;
    // Declared last and so destroyed first, while the transceiver and the crypto end it was built
    // from still exist.
    std::unique_ptr<LinkedDevice> device_;
};

// Each row sends one packet and then the marker, and looks at the three places where a packet can
// show: the framing's queue, the recorded stream manager and the log.
TEST_F(PacketFramingTest, ReceivedPacketsAreRoutedByTag)
{
    // QUEUED means the packet comes out of recv(), STREAM that the stream manager gets it as a
    // put, and NOTHING that it leaves only its log line.
    enum Route { QUEUED, STREAM, NOTHING };
    struct Row
    {
        const char* name;
        uint16_t tag;
        Bytes data;
        bool window;
        Route route;
        std::string logLine;
    };
    // The log prints tags in decimal: 0x2000 is 8192 and 0x1005 is 4101. A control message of
    // eight bytes logs its counter, here 7; four zero bytes are still a keep-alive, with the
    // counter logged as 0. The last row carries no data, only a window, and must reach the stream
    // manager all the same.
    const Row rows[] = {
        {"user data", 0, bytesOf("hello"), false, QUEUED, "pf irecv(user): 5"},
        {"a free tag", 0x2000, bytesOf("free"), false, QUEUED, "pf irecv(tag=8192): 4"},
        {"a keep-alive", 3, {0, 0, 0, 0, 0, 0, 0, 7}, false, NOTHING, "pf recv(ctrl): 8 bytes: KEEP_ALIVE[7]"},
        {"a keep-alive without counter", 3, {0, 0, 0, 0}, false, NOTHING, "pf recv(ctrl): 4 bytes: KEEP_ALIVE[0]"},
        {"a short control message", 3, {0, 1}, false, NOTHING, "pf recv(ctrl): 2 bytes: 12345678"},
        {"UDT_OK", 3, {0, 0, 0, 1}, false, NOTHING, "pf recv(ctrl): 4 bytes: UDT_OK"},
        {"UDT_CLOSED", 3, {0, 0, 0, 2}, false, NOTHING, "pf recv(ctrl): 4 bytes: UDT_CLOSED"},
        {"UDP_CLOSED", 3, {0, 0, 0, 3}, false, NOTHING, "pf recv(ctrl): 4 bytes: UDP_CLOSED"},
        {"another command", 3, {0, 0, 0, 9}, false, NOTHING, "pf recv(ctrl): 4 bytes: 9"},
        {"stream data", 0x1005, bytesOf("segment"), false, STREAM, "pf Decrypted data (7 bytes) to tag 4101"},
        {"a pure stream ACK", 0x1005, {}, true, STREAM, "pf Decrypted data (0 bytes) to tag 4101"},
    };
    // Set up before connect(), so that the stream manager the framing asks for later is a
    // recording one.
    zarvo::ScopedRecordingStreamManagers managers;
    connect();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zarvo::LogCapture log;
        const uint8_t window[] = {1, 2, 3, 4};
        zarvo::Payloads::List extra;
        if (row.window)
            extra.push_back(std::make_shared<zarvo::PayloadWindow>(window, sizeof window));
        // No manager exists until the first stream packet, so the earlier rows count from 0. The
        // stream data row then goes from 0 to 1 and the ACK row from 1 to 2.
        const size_t putsBefore = managers.made().empty() ? 0 : managers.made().front()->puts().size();
        // The same number in every row: the free tag's packet is queued although the user data
        // before it also came as 17.
        const uint16_t seq = 17;
        device_->send(row.tag, row.data, &seq, extra);
        // Once the marker has been read, the packet ahead of it has been dealt with, so the log
        // and the puts can be checked without a wait.
        device_->send(0, marker);

        uint16_t tag = 0, frameSeq = 0;
        if (row.route == QUEUED) {
            EXPECT_EQ(row.data, nextFrame(tag, frameSeq));
            EXPECT_EQ(row.tag, tag);
            EXPECT_EQ(17, frameSeq);
        }
        EXPECT_EQ(marker, nextFrame()) << "nothing else was queued";
        EXPECT_TRUE(log.contains(row.logLine));

        const size_t putsAfter = managers.made().empty() ? 0 : managers.made().front()->puts().size();
        // An ASSERT, because the checks below take the last put, which must exist.
        ASSERT_EQ(row.route == STREAM ? putsBefore + 1 : putsBefore, putsAfter);
        if (row.route == STREAM) {
            const auto put = managers.made().front()->puts().back();
            EXPECT_EQ(static_cast<Framing*>(framing_.get()), put.first.get());
            EXPECT_EQ(row.tag, put.second->tag());
            EXPECT_EQ(row.window, put.second->payloads().getPayloadTyped<zarvo::PayloadWindow>(
                                      zarvo::Payload::WINDOW) != nullptr);
        }
        EXPECT_TRUE(framing_->isOpen()) << "no control message closes the framing";
    }
    // Both stream rows went to the same manager; a second packet does not make another.
    EXPECT_EQ(1u, managers.made().size());
    // Each recorded put carries a pointer to the framing and one to its packet, so they are let go
    // before the fixture takes the framing down.
    managers.made().front()->clearPuts();
}

// Hands packets straight to dispatchPacket() on the test's own thread, without the transceiver, so
// that the result for each one can be seen.
TEST_F(PacketFramingTest, DispatchReportsWhatAPacketBrought)
{
    connect();
    Bytes tampered = device_->seal(0, bytesOf("data"));
    // One flipped bit keeps the length and breaks the integrity check. The index counts from the
    // end and needs a packet of at least 20 bytes.
    tampered[tampered.size() - 20] ^= 0x01;
    struct Row
    {
        const char* name;
        Bytes bytes;
        Framing::result_t result;
    };
    // A packet without data bytes still counts as OK. NONE_AVAIL covers both a packet that fails
    // its check and a notification, which brings no data but is kept for the query below. CLOSED
    // is only the result of the call and does not change the framing's state.
    const Row rows[] = {
        {"user data", device_->seal(0, bytesOf("data")), Framing::OK},
        {"no data bytes", device_->seal(0, {}), Framing::OK},
        {"a failed integrity check", tampered, Framing::NONE_AVAIL},
        {"a bare notification", zarvo::bareNotification(ends_.device->nsi(), 7, 0), Framing::NONE_AVAIL},
        {"UDP_CLOSED", device_->seal(3, {0, 0, 0, 3}), Framing::CLOSED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.result, framing_->dispatchPacket(zarvo::receivedPacket(row.bytes)));
    }
    EXPECT_TRUE(framing_->isOpen()) << "UDP_CLOSED is only noted";
    uint32_t code = 0;
    uint16_t tag = 0;
    // The code 7 comes from the bare notification row and is still there after the UDP_CLOSED row
    // that followed it.
    EXPECT_TRUE(framing_->getAndResetNotification(code, tag));
    EXPECT_EQ(7u, code);
}

TEST_F(PacketFramingTest, StreamPacketWithoutStreamManagerIsDropped)
{
    // An empty creator leaves the framing with no way to get a stream manager. The setting
    // outlives the test, so the old creator is put back at the end; the body uses only EXPECT,
    // since a failing ASSERT would return before that.
    const zarvo::FramingStreamManagerCFactory::Creator previous = zarvo::FramingStreamManagerCFactory::setCreator({});
    connect();
    zarvo::LogCapture log;
    device_->send(0x1005, bytesOf("segment"));
    device_->send(0, marker);
    EXPECT_EQ(marker, nextFrame());
    EXPECT_TRUE(log.contains("pf Nobody is listening for streams"));
    zarvo::FramingStreamManagerCFactory::setCreator(previous);
}

TEST_F(PacketFramingTest, UndecodableDatagramIsSkipped)
{
    connect();
    zarvo::LogCapture log;
    // Too short to parse as a packet. The marker sent next proves that the framing went on
    // receiving after it.
    device_->sendRaw({1, 2, 3});
    device_->send(0, marker);
    EXPECT_EQ(marker, nextFrame());
    EXPECT_TRUE(log.contains("pf error in read - cant parse packet possible a stun rest"));
    EXPECT_TRUE(framing_->isOpen());
}

TEST_F(PacketFramingTest, ReceiveErrorFailsTheFramingAndClosesTheTransceiver)
{
    connect();
    // Tried again until failReceive() reports success, as the framing may not have a receive
    // waiting at once.
    ASSERT_TRUE(waitUntil([this] {
        return client_->failReceive(boost::system::error_code(2, zarvo::ZarvoErrorCategoryContainer::category()));
    }));
    EXPECT_TRUE(waitUntil([this] { return !framing_->isOpen(); }));
    // A failure changes isOpen() only; the connect stays decided.
    EXPECT_TRUE(framing_->isUnique());
    EXPECT_TRUE(waitUntil([this] { return client_->isClosedConn(); }));
    EXPECT_EQ(1, client_->closeCalls());
}

TEST_F(PacketFramingTest, SendChecksTagsAndTransceiverAnswers)
{
    struct Row
    {
        const char* name;
        uint16_t tag;
        bool internal;
        // What the transceiver answers when it is handed a packet: in the rows below 0 leads to
        // OK, 1 to SEND_BUSY and 2 to SEND_FAIL.
        int32_t sendAnswer;
        Framing::result_t canSend;
        Framing::result_t result;
        // Only SEND_FAIL stops the receive queue. SEND_BUSY leaves it running, so the caller can
        // send again later.
        bool queueStopped;
    };
    // Tag 0x0100 appears twice: it passes when the caller marks the send as internal and fails
    // otherwise. Busy also has two sources, the transceiver's answer to the packet and its canSend
    // state, with the same result.
    const Row rows[] = {
        {"user data", 0, false, 0, Framing::OK, Framing::OK, false},
        {"a free tag", 0xF000, false, 0, Framing::OK, Framing::OK, false},
        {"an internal tag", 0x0100, true, 0, Framing::OK, Framing::OK, false},
        {"a reserved tag", 0x0100, false, 0, Framing::OK, Framing::SEND_FAIL, true},
        {"a busy transceiver", 0, false, 1, Framing::OK, Framing::SEND_BUSY, false},
        {"a full transceiver", 0, false, 0, Framing::SEND_BUSY, Framing::SEND_BUSY, false},
        {"a closed transceiver", 0, false, 2, Framing::OK, Framing::SEND_FAIL, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A row that ends in SEND_FAIL leaves its framing unusable, so each row gets a new one.
        connect();
        zarvo::LogCapture log;
        client_->setSendAnswer(row.sendAnswer);
        client_->setCanSend(row.canSend);
        Outgoing outgoing(Bytes{'x', 'y'});
        Framing::PayloadVector none;
        EXPECT_EQ(row.result, framing_->send(outgoing.data, row.tag, row.internal, none));
        EXPECT_EQ(row.queueStopped, framing_->rcvdQueue()->stopped());
        EXPECT_EQ(row.queueStopped, log.contains("pf doSend returns 5. receiver no longer active"));
        EXPECT_EQ(row.tag == 0x0100 && !row.internal, log.contains("pf Invalid TAG:256"));
        LinkedDevice::Received received;
        // Only an accepted packet reaches the device; waiting for one in the other rows would just
        // run into the timeout.
        if (row.result == Framing::OK) {
            ASSERT_TRUE(device_->receive(received, 1s));
            EXPECT_EQ(row.tag, received.tag);
            EXPECT_EQ(outgoing.bytes, received.data);
        }
        framing_->framingClose();
    }
}

TEST_F(PacketFramingTest, BusyTransceiverStillTakesASequenceNumber)
{
    connect();
    Outgoing outgoing(Bytes{'r'});
    client_->setSendAnswer(FakeTransceiver::SEND_REFUSED_BUSY);
    uint16_t busySeq = 0, sentSeq = 0;
    EXPECT_EQ(Framing::SEND_BUSY, framing_->sendWithSeq(outgoing.data, 0, nullptr, 0, busySeq));
    client_->setSendAnswer(FakeTransceiver::SEND_ACCEPTED);
    EXPECT_EQ(Framing::OK, framing_->sendWithSeq(outgoing.data, 0, nullptr, 0, sentSeq));
    // The refused send used up its number: if it took 5, the next one gets 6, and 6 is what the
    // device must see.
    EXPECT_EQ(busySeq + 1, sentSeq);
    LinkedDevice::Received received;
    ASSERT_TRUE(device_->receive(received, 1s));
    EXPECT_EQ(sentSeq, received.seq);
}

TEST_F(PacketFramingTest, SendsWhileConnectingAreBusyAndAfterFailureFail)
{
    // Built by hand, because connect() would wait for the connection to finish. Here it stays
    // pending until completeConnect() is called below.
    client_ = FakeTransceiver::create("pf", {});
    framing_ = PacketFraming::create("pf", true, ends_.client, client_, nullptr, nullptr);
    Outgoing outgoing(Bytes{'r'});
    Framing::PayloadVector none;
    EXPECT_EQ(Framing::SEND_BUSY, framing_->send(outgoing.data, 0, false, none));
    EXPECT_FALSE(framing_->rcvdQueue()->stopped());
    // The busy answer came from the framing itself: the transceiver was given nothing.
    EXPECT_TRUE(client_->handedOver().empty());

    zarvo::LogCapture log;
    // Ends the connect with an error. From here the same send no longer says busy but fails for
    // good and stops the queue.
    ASSERT_TRUE(client_->completeConnect(boost::system::error_code(13, zarvo::ZarvoErrorCategoryContainer::category())));
    ASSERT_TRUE(waitUntil([this] { return framing_->isUnique(); }));
    EXPECT_EQ(Framing::SEND_FAIL, framing_->send(outgoing.data, 0, false, none));
    EXPECT_TRUE(log.contains("pf doSend returns 5. receiver no longer active"));
    EXPECT_TRUE(framing_->rcvdQueue()->stopped());
    EXPECT_EQ(Framing::CLOSED, framing_->getReceiveStatus(0));
}

TEST_F(PacketFramingTest, KeepAliveGoesOnTheControlTagOrAsUserDataWithoutTags)
{
    for (const bool tags : {true, false}) {
        SCOPED_TRACE(tags ? "with tags" : "without tags");
        FakeTransceiver::Settings settings;
        // Without tag support there is no control tag to use, so the device gets the same eight
        // bytes as ordinary user data.
        settings.tagSupported = tags;
        connect(settings);
        Outgoing message(Bytes{0, 0, 0, 0, 0, 0, 0, 1});
        EXPECT_EQ(Framing::OK, framing_->sendKeepAliveCommand(message.data));
        LinkedDevice::Received received;
        ASSERT_TRUE(device_->receive(received, 1s));
        EXPECT_EQ(tags ? Framing::TAG_CONTROL : Framing::TAG_USER_DATA, received.tag);
        EXPECT_EQ(message.bytes, received.data);
        framing_->framingClose();
    }
}

TEST_F(PacketFramingTest, PacketThatFailsDecryptionLeavesTheInactivityTimerRunningDown)
{
    FakeTransceiver::Settings settings;
    settings.keepAliveInterval = 1000;
    // Many times the 20 ms between tampered packets: if these restarted the timer, it could not
    // run out before the loop ends.
    settings.keepAliveTimeOut = 300;
    connect(settings);
    Bytes tampered = device_->seal(0, bytesOf("tampered"));
    tampered[tampered.size() - 20] ^= 0x01;

    device_->send(0, marker);
    // A good packet must have arrived first, since the time limits below are counted from it.
    ASSERT_EQ(marker, nextFrame());
    const auto lastGood = Clock::now();
    // Were a packet that fails decryption to restart the timer, this stream
    // would keep the framing open until it ends.
    while (!framing_->rcvdQueue()->stopped() && Clock::now() - lastGood < 3s) {
        device_->sendRaw(tampered);
        // The tampered stream's pace, one packet every 20 ms.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(framing_->rcvdQueue()->stopped()) << "the keep-alive closed the framing";
    // Well below the loop's own limit of 3 s, so a pass means that the timer ended the loop.
    EXPECT_LT(Clock::now() - lastGood, 2s);
}

TEST_F(PacketFramingTest, CloseOverUdpSendsOneUdtClosedAndTellsTheStreamManager)
{
    zarvo::ScopedRecordingStreamManagers managers;
    connect();
    EXPECT_EQ(Framing::CLOSED, framing_->framingClose());
    EXPECT_EQ(Framing::CLOSED, framing_->framingClose());
    // Exactly one command after two closes: the second call does not send it again.
    EXPECT_EQ(std::vector<Bytes>{udtClosed}, controlCommands());
    EXPECT_TRUE(client_->isClosedConn());
    EXPECT_TRUE(framing_->rcvdQueue()->stopped());
    ASSERT_EQ(1u, managers.made().size()) << "made for the close";
    // The order matters: listening ends before the manager is told that the framing has closed.
    // The stop call is not there yet; it comes when the framing is destroyed, as the deleter test
    // shows.
    EXPECT_EQ((std::vector<std::string>{"stopListen", "framingClosed"}), managers.made().front()->calls());
    EXPECT_TRUE(waitUntil([this] { return !framing_->isOpen(); })) << "the aborted receive fails the framing";
}

TEST_F(PacketFramingTest, CloseOverARelaySendsNoUdtClosed)
{
    FakeTransceiver::Settings settings;
    // Goes together with the true passed to connect(): the type describes the transceiver, the
    // flag the way the framing is linked.
    settings.type = Framing::FB_MICRO_RELAY;
    connect(settings, true);
    EXPECT_EQ(Framing::CLOSED, framing_->framingClose());
    EXPECT_EQ((std::vector<Bytes>{{0, 0, 0, 1}}), controlCommands()) << "only the UDT_OK of the choice";
    EXPECT_TRUE(client_->isClosedConn());
}

TEST_F(PacketFramingTest, DroppingTheLastReferenceClosesThroughTheDeleter)
{
    zarvo::ScopedRecordingStreamManagers managers;
    connect();
    // The pending receive holds the framing; end it, as a broken transport does.
    ASSERT_TRUE(waitUntil([this] {
        return client_->failReceive(boost::system::error_code(2, zarvo::ZarvoErrorCategoryContainer::category()));
    }));
    // With only the test's reference left, reset() runs the deleter on this thread, and the log
    // and the calls can be checked right after it.
    ASSERT_TRUE(waitUntil([this] { return framing_.use_count() == 1; }));
    zarvo::LogCapture log;
    framing_.reset();
    EXPECT_TRUE(log.contains("PacketFraming::~PacketFraming"));
    EXPECT_TRUE(log.contains("pf PacketFraming::framingClose closing socket"));
    ASSERT_EQ(1u, managers.made().size());
    EXPECT_EQ((std::vector<std::string>{"stopListen", "framingClosed", "stop"}), managers.made().front()->calls());
}

// The device answers each request by its first byte: 'R' with a reply, 'A'
// with an acknowledgement and a late reply, 'E' with an exception, 'S' only
// to a retransmission.
void answerByFirstByte(LinkedDevice& device, const LinkedDevice::Received& request)
{
    Bytes reply = bytesOf("reply ");
    reply.insert(reply.end(), request.data.begin(), request.data.end());
    // Takes the first byte without a check, so a request must not be empty.
    switch (request.data.front()) {
    case 'A':
        // The acknowledgement at 500 ms moves the end of a 1500 ms wait
        // past the reply at 1700 ms; retransmissions get no second answer.
        // The margins leave room for a loaded machine; the resend interval
        // keeps the header's 3-bit resend count from wrapping to 0.
        if (request.retrans > 0)
            break;
        std::this_thread::sleep_for(500ms);
        device.sendNotification(zarvo::PayloadNotify::MICRO_ACK);
        std::this_thread::sleep_for(1200ms);
        // The reply carries the request's own sequence number, which ties it to the waiting call.
        device.send(0, reply, &request.seq);
        break;
    case 'E':
        device.sendNotification(zarvo::PayloadNotify::ERROR_UNKNOWN_SERVER);
        break;
    case 'S':
        // The first copy gets no answer, so the call succeeds only if the framing sends the
        // request again. Each later copy is answered.
        if (request.retrans > 0)
            device.send(0, reply, &request.seq);
        break;
    default:
        device.send(0, reply, &request.seq);
    }
}

TEST_F(PacketFramingTest, RequestsRunEndToEndAgainstADeviceThread)
{
    connect();
    // Needs the device that connect() made, so it comes after it; as a local it also goes before
    // the fixture's device does.
    zarvo::AnsweringDevice device(*device_, answerByFirstByte);
    struct Row
    {
        const char* request;
        int msecWait;
        int msecXmit;
        Framing::result_t result;
        Bytes reply;
    };
    // With 400 ms between sends, A2 goes out again at most four times before its reply at 1700 ms;
    // at 200 ms the eighth resend would fall at 1600 ms and wrap the count to 0. S4 leaves room
    // for several resends within its 1000 ms. After an exception the buffer holds four bytes in
    // place of a reply.
    const Row rows[] = {
        {"R1", 1000, 200, Framing::OK, bytesOf("reply R1")},
        {"A2", 1500, 400, Framing::OK, bytesOf("reply A2")},
        {"E3", 1000, 200, Framing::EXCEPTION, {0, 0, 0x80, 0x01}},
        {"S4", 1000, 100, Framing::OK, bytesOf("reply S4")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        // Serves for both directions: the request goes in at the front and the reply overwrites
        // it, so its whole size is passed along with the request's length.
        uint8_t buffer[64] = {};
        const std::string request = row.request;
        std::copy(request.begin(), request.end(), buffer);
        size_t replyLength = 0;
        EXPECT_EQ(row.result,
                  framing_->sendRecv(buffer, sizeof buffer, request.size(), replyLength, row.msecWait, row.msecXmit));
        EXPECT_EQ(row.reply, Bytes(buffer, buffer + replyLength));
    }
    // The silent request was sent again under its first sequence number.
    std::vector<LinkedDevice::Received> silent;
    for (const auto& request : device.requests())
        if (request.data == bytesOf("S4"))
            silent.push_back(request);
    // At least two, not exactly two, since another copy may leave before the reply arrives. The
    // ASSERT guards the two indexes below.
    ASSERT_GE(silent.size(), 2u);
    EXPECT_EQ(silent[0].seq, silent[1].seq);
    EXPECT_EQ(0, silent[0].retrans);
    EXPECT_EQ(1, silent[1].retrans);
    // S4 is the last row, and sending it again took no new number, so the latest number is still
    // that of its first copy.
    EXPECT_EQ(silent[0].seq, framing_->getLatestSeq());
}

} // namespace
