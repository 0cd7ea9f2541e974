// The legacy local link and its framing against a scripted device on
// loopback: counters, replies, resends, sizes, late and short datagrams,
// receive errors and closing from another thread.
#include "comm/framing/uzarvoconnection.h"

#include "comm/framing/framingmicrolocal.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"
#include "support/udp_test_peer.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zarvo::Framing;
using zarvo::UdpTestPeer;
using zarvo::UZarvoConnection;
typedef std::vector<uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;

ZARVO_TEST_FILE_ENVIRONMENT(new zarvo::PacketTestEnvironment);

// The counter sits in bytes 4 to 7 of the header, low byte first: {0, 0, 0, 0, 1, 0, 0, 0, ...}
// gives {1, 0, 0, 0}. The datagram must hold at least 8 bytes, or the iterators run past its end.
Bytes counterOf(const Bytes& datagram) { return Bytes(datagram.begin() + 4, datagram.begin() + 8); }

// A reply echoing the counter bytes, with the header's byte 1 and the data.
Bytes reply(const Bytes& counter, const Bytes& data, uint8_t byte1 = 0)
{
    // Four bytes, the counter and four zeros make a 12-byte header, so the data starts at offset
    // 12 and reply({1, 0, 0, 0}, {9}) is 13 bytes long.
    Bytes out = {0, byte1, 0, 0};
    out.insert(out.end(), counter.begin(), counter.end());
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes numbered(size_t n, uint8_t first = 1)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(first + i);
    return out;
}

// The datagram sockets open now, by descriptor and inode (descriptor
// numbers are reused, inodes of open sockets are not).
std::set<std::pair<int, ino_t>> datagramSockets()
{
    std::set<std::pair<int, ino_t>> sockets;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return sockets;
    while (dirent* entry = ::readdir(dir)) {
        // The entries . and .. would turn into descriptor 0 here, so the name is checked below
        // before the number is used. getsockopt fails for descriptors that are not sockets, which
        // leaves out plain files and the directory being read.
        const int fd = std::atoi(entry->d_name);
        int type = 0;
        socklen_t length = sizeof type;
        struct stat status{};
        if (entry->d_name[0] != '.' && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
            type == SOCK_DGRAM && ::fstat(fd, &status) == 0)
            sockets.emplace(fd, status.st_ino);
    }
    ::closedir(dir);
    return sockets;
}

class UZarvoConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(link_->connectLocal(device_.endpoint())); }

    // One dialogue on this thread while the device answers with the replies
    // made from the request it receives.
    int dialogueAnswered(const Bytes& request, const std::function<std::vector<Bytes>(const Bytes&)>& answers,
                         Bytes& replyData, int capacity = 100, int overallMs = 2000, int resendMs = 0)
    {
        // dialogue blocks its caller, so the device has to answer from a second thread. It answers
        // only the first datagram; when none comes within 3 s it gives up, and the join below
        // still returns.
        std::thread device([&] {
            UdpTestPeer::Datagram arrived;
            if (!device_.receive(arrived, 3s))
                return;
            linkEndpoint_ = arrived.sender;
            for (const Bytes& answer : answers(arrived.bytes))
                device_.send(answer, arrived.sender);
        });
        // The link takes the request from and writes the reply to the same buffer, so it needs
        // room for the longer of both: 1 byte of request with capacity 100 gives 100 bytes.
        replyData = request;
        replyData.resize(std::max<size_t>(request.size(), size_t(capacity)));
        int replyLength = -1;
        const int result = link_->dialogue(replyData.data(), capacity, int(request.size()), replyLength, overallMs,
                                           resendMs);
        device.join();
        // Cuts the buffer to the reply. A negative length, such as the -1 set above, counts as 0,
        // since size_t would turn it into a huge size.
        replyData.resize(size_t(std::max(0, replyLength)));
        return result;
    }

    UdpTestPeer device_;
    UdpTestPeer::UdpEndpoint linkEndpoint_;
    boost::shared_ptr<UZarvoConnection> link_ = boost::make_shared<UZarvoConnection>("link");
};

TEST_F(UZarvoConnectionTest, TheFirstRequestCountsOneAndTheReplyComesBack)
{
    Bytes sent;
    Bytes data;
    const int result = dialogueAnswered({'a', 'b', 'c'}, [&](const Bytes& request) {
        sent = request;
        return std::vector<Bytes>{reply(counterOf(request), numbered(20))};
    }, data);
    EXPECT_EQ(result, UZarvoConnection::DLG_OK);
    EXPECT_EQ(data, numbered(20));
    // The whole datagram is compared: the counter starts at 1 in byte 4, so connecting used none
    // up, and the other eleven header bytes are 0.
    EXPECT_EQ(sent, (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST_F(UZarvoConnectionTest, TheDeviceErrorBitGivesDeviceError)
{
    Bytes data;
    const int result = dialogueAnswered({1}, [](const Bytes& request) {
        return std::vector<Bytes>{reply(counterOf(request), {7, 7}, 0x40)};
    }, data);
    // Bit 0x40 of byte 1 changes the result code, but the two data bytes are still handed to the
    // caller.
    EXPECT_EQ(result, UZarvoConnection::DLG_DEVICE_ERROR);
    EXPECT_EQ(data, (Bytes{7, 7}));
}

TEST_F(UZarvoConnectionTest, StaleAndShortDatagramsAreDiscarded)
{
    zarvo::PacketLogLevel trace(zarvo::Log::MICROPROTO, zarvo::LogMask::trace);
    zarvo::LogCapture capture;
    Bytes data;
    // The first dialogue gets nothing; its counter is the stale one later.
    EXPECT_EQ(dialogueAnswered({1}, [](const Bytes&) { return std::vector<Bytes>{}; }, data, 100, 100),
              UZarvoConnection::DLG_RECEIVE_FAILURE);
    // This dialogue has counter 2. The 5 bytes are less than the 12-byte header, and the second
    // answer has counter 1 and 12 + 1 = 13 bytes. Both must be passed over without ending the
    // wait, so that the third answer is the one returned.
    const int result = dialogueAnswered({2}, [](const Bytes& request) {
        return std::vector<Bytes>{Bytes{1, 2, 3, 4, 5}, reply({1, 0, 0, 0}, {9}),
                                  reply(counterOf(request), {4, 5})};
    }, data);
    EXPECT_EQ(result, UZarvoConnection::DLG_OK);
    EXPECT_EQ(data, (Bytes{4, 5}));
    EXPECT_TRUE(capture.contains("link: Received short (5) discarded"));
    EXPECT_TRUE(capture.contains("link: handleRead: 13 bytes discarded, seq=1 expect 2"));
}

TEST_F(UZarvoConnectionTest, ASilentDeviceGetsTheRequestAtEachResend)
{
    struct Row
    {
        // Sends fall at 0, resendMs, 2 * resendMs and so on while the overall time lasts:
        // 3000/1000 sends at 0, 1000 and 2000 ms and ends at 3000 without a fourth. An interval of
        // 0, or one longer than the overall time, gives the first send alone.
        int overallMs, resendMs;
        size_t sends;
    };
    // A time-out of 0 or below still sends the request once and ends at once.
    for (const Row& row : {Row{3000, 1000, 3}, Row{1000, 0, 1}, Row{1000, 5000, 1}, Row{0, 0, 1}, Row{-5, 10, 1}}) {
        SCOPED_TRACE(std::to_string(row.overallMs) + "/" + std::to_string(row.resendMs));
        Bytes buffer = {5};
        int replyLength = -1;
        std::thread dialogue([&] {
            EXPECT_EQ(link_->dialogue(buffer.data(), 1, 1, replyLength, row.overallMs, row.resendMs),
                      UZarvoConnection::DLG_RECEIVE_FAILURE);
        });
        const auto arrived = device_.receiveAll(std::chrono::milliseconds(row.overallMs + 300));
        // Joined before the ASSERT below, because leaving the scope with a joinable thread would
        // end the program.
        dialogue.join();
        ASSERT_EQ(arrived.size(), row.sends);
        for (const auto& datagram : arrived)
            EXPECT_EQ(counterOf(datagram.bytes), counterOf(arrived[0].bytes)) << "a resend keeps the counter";
        EXPECT_EQ(replyLength, 0);
    }
}

TEST_F(UZarvoConnectionTest, SizesOfRequestsAndReplies)
{
    zarvo::LogCapture capture;
    Bytes data;
    size_t datagramSize = 0;
    // 1488 data bytes and the 12 header bytes make 1500, the largest datagram the link sends. The
    // answer has no data at all and is still a success.
    EXPECT_EQ(dialogueAnswered(numbered(1488), [&](const Bytes& request) {
        datagramSize = request.size();
        return std::vector<Bytes>{reply(counterOf(request), {})};
    }, data, 1500), UZarvoConnection::DLG_OK);
    EXPECT_EQ(datagramSize, 1500u);

    // One byte more would make 1501. The link refuses it, and the device waits 100 ms to see that
    // nothing arrives.
    Bytes tooLong = numbered(1489);
    int replyLength = -1;
    EXPECT_EQ(link_->dialogue(tooLong.data(), 1489, 1489, replyLength, 500, 0), UZarvoConnection::DLG_SEND_FAILURE);
    UdpTestPeer::Datagram nothing;
    EXPECT_FALSE(device_.receive(nothing, 100ms));

    // A reply longer than the caller's room is cut, not refused: the first 10 of 20 bytes are kept
    // and the result stays DLG_OK, so the log line is the sign of the loss.
    EXPECT_EQ(dialogueAnswered({1}, [](const Bytes& request) {
        return std::vector<Bytes>{reply(counterOf(request), numbered(20))};
    }, data, 10), UZarvoConnection::DLG_OK);
    EXPECT_EQ(data, numbered(10));
    EXPECT_TRUE(capture.contains("link: Data lost, room for 10 bytes of 20"));
}

TEST_F(UZarvoConnectionTest, ALateReplyIsDroppedWhenTheNextDialogueStarts)
{
    Bytes data;
    Bytes firstCounter;
    EXPECT_EQ(dialogueAnswered({1}, [&](const Bytes& request) {
        firstCounter = counterOf(request);
        return std::vector<Bytes>{};
    }, data, 100, 100), UZarvoConnection::DLG_RECEIVE_FAILURE);
    // Its reply arrives after the dialogue ended and is held. Resends of
    // the first request still on their way are no longer answered.
    device_.send(reply(firstCounter, {6, 6}), linkEndpoint_);
    // Also empties the device's queue: dialogueAnswered replies to the first datagram it receives,
    // and an old request in front would make it echo the old counter.
    device_.receiveAll(50ms);

    EXPECT_EQ(dialogueAnswered({2}, [](const Bytes& request) {
        return std::vector<Bytes>{reply(counterOf(request), {8})};
    }, data), UZarvoConnection::DLG_OK);
    EXPECT_EQ(data, Bytes{8});
}

TEST_F(UZarvoConnectionTest, ACloseFromAnotherThreadEndsTheDialogue)
{
    Bytes buffer = {5};
    int replyLength = -1;
    const auto start = Clock::now();
    // Closed once the request is out, so the dialogue is waiting for the reply.
    std::thread closer([&] {
        UdpTestPeer::Datagram arrived;
        // Not an ASSERT, which would leave the lambda before the close and let the dialogue run
        // its full 5 s.
        EXPECT_TRUE(device_.receive(arrived, 3s));
        link_->close();
    });
    EXPECT_EQ(link_->dialogue(buffer.data(), 1, 1, replyLength, 5000, 0), UZarvoConnection::DLG_RECEIVE_FAILURE);
    closer.join();
    // The limit of 2 s lies well below the 5 s time-out, so the close and not the time-out must
    // have ended the wait.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(link_->isOpen());
}

TEST_F(UZarvoConnectionTest, CloseEndsThePendingReceiveAtOnce)
{
    zarvo::PacketLogLevel trace(zarvo::Log::MICROPROTO, zarvo::LogMask::trace);
    zarvo::LogCapture capture;
    const auto start = Clock::now();
    EXPECT_TRUE(link_->close());
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_TRUE(capture.contains("link: stopping, do nothing"));
    Bytes buffer = {5};
    int replyLength = -1;
    // A dialogue begun after the close fails at sending; one already waiting when the close comes,
    // as in the test above, fails at receiving.
    EXPECT_EQ(link_->dialogue(buffer.data(), 1, 1, replyLength, 200, 0), UZarvoConnection::DLG_SEND_FAILURE);
}

TEST_F(UZarvoConnectionTest, AReceiveErrorClosesWithoutStallingTheHandler)
{
    zarvo::LogCapture capture;
    // A link whose socket reports ICMP errors, toward a port nobody listens on.
    UdpTestPeer::UdpEndpoint dead;
    {
        UdpTestPeer gone;
        dead = gone.endpoint();
    }
    // The link's descriptor is found by comparing the open datagram sockets before and after
    // connecting. The fixture's own sockets are in the first set and so are left alone.
    const auto before = datagramSockets();
    auto link = boost::make_shared<UZarvoConnection>("err");
    ASSERT_TRUE(link->connectLocal(dead));
    int enabled = 1;
    size_t found = 0;
    for (const auto& socket : datagramSockets()) {
        if (!before.count(socket)) {
            // With IP_RECVERR set, Linux hands the ICMP port-unreachable error to the socket,
            // which makes the pending receive fail instead of waiting.
            ASSERT_EQ(::setsockopt(socket.first, IPPROTO_IP, IP_RECVERR, &enabled, sizeof enabled), 0);
            ++found;
        }
    }
    ASSERT_EQ(found, 1u);
    Bytes buffer = {5};
    int replyLength = -1;
    EXPECT_EQ(link->dialogue(buffer.data(), 1, 1, replyLength, 2000, 0), UZarvoConnection::DLG_RECEIVE_FAILURE);
    EXPECT_TRUE(capture.contains("err: handleRead error: "));
    // The handler has ended: a close does not wait for it.
    const auto start = Clock::now();
    link->close();
    EXPECT_LT(Clock::now() - start, 500ms);
}

TEST_F(UZarvoConnectionTest, DestroyingTheLinkWithAReceivePending)
{
    // Neither link is closed first, so destruction itself has to cope with the receive. The first
    // one was opened in SetUp, the second is destroyed right after connecting.
    link_.reset();
    auto another = boost::make_shared<UZarvoConnection>("another");
    ASSERT_TRUE(another->connectLocal(device_.endpoint()));
    another.reset();
    // A datagram arriving afterwards meets no link.
    device_.send({1, 2, 3}, device_.endpoint());
}

// The local framing over the link.
class FramingMicroLocalTest : public UZarvoConnectionTest
{
protected:
    // Base members exist before this one, so link_ is already set here, though not connected until
    // SetUp runs. Framing and tests share the same link.
    boost::shared_ptr<zarvo::FramingMicroLocal> framing_ = zarvo::FramingMicroLocal::create("ClientPeer", "local", link_);

    // One request through the framing, answered as the device decides.
    Framing::result_t request(const std::function<std::vector<Bytes>(const Bytes&)>& answers, zarvo::Buffer& window,
                              int overallMs = 2000)
    {
        std::thread device([&] {
            UdpTestPeer::Datagram arrived;
            if (!device_.receive(arrived, 3s))
                return;
            for (const Bytes& answer : answers(arrived.bytes))
                device_.send(answer, arrived.sender);
        });
        uint16_t tag = 0;
        const auto result = framing_->sendRecvBody(window, tag, overallMs, 0);
        device.join();
        return result;
    }
};



TEST_F(FramingMicroLocalTest, RepliesAndErrors)
{
    EXPECT_EQ(framing_->framingType(), Framing::MICRO_LOCAL);
    EXPECT_FALSE(framing_->isTagSupported());
    EXPECT_EQ(framing_->framingState(), 0);
    Bytes bytes = {1, 2, 0, 0};
    zarvo::IBuffer window(bytes.data(), bytes.size());
    // iSkip marks the first 2 bytes as used, which makes them the request. The reply overwrites
    // them from the start of the same storage, so used goes from 2 to 3 and the fourth byte stays
    // 0.
    window.iSkip(2);
    EXPECT_EQ(request([](const Bytes& r) { return std::vector<Bytes>{reply(counterOf(r), {3, 4, 5})}; }, window),
              Framing::OK);
    EXPECT_EQ(window.used(), 3u);
    EXPECT_EQ(bytes, (Bytes{3, 4, 5, 0}));

    window.reset();
    window.iSkip(1);
    EXPECT_EQ(request([](const Bytes& r) { return std::vector<Bytes>{reply(counterOf(r), {9}, 0x40)}; }, window),
              Framing::EXCEPTION);
    EXPECT_EQ(window.used(), 1u);
    EXPECT_EQ(bytes[0], 9);

    zarvo::LogCapture capture;
    zarvo::PacketLogLevel trace(zarvo::Log::MICROPROTO, zarvo::LogMask::trace);
    window.reset();
    window.iSkip(2);
    // Without an answer the window ends empty: the 2 request bytes must not pass for a reply.
    EXPECT_EQ(request([](const Bytes&) { return std::vector<Bytes>{}; }, window, 100), Framing::RECV_FAIL);
    EXPECT_EQ(window.used(), 0u);
    EXPECT_TRUE(capture.contains("Returning RECV_FAIL"));

    Bytes big(1489);
    zarvo::IBuffer bigWindow(big.data(), big.size());
    bigWindow.iSkip(big.size());
    uint16_t tag = 0;
    EXPECT_EQ(framing_->sendRecvBody(bigWindow, tag, 100, 0), Framing::SEND_FAIL);

    zarvo::OBuffer data(bytes.data(), bytes.size());
    Framing::PayloadVector payloads;
    EXPECT_EQ(framing_->send(data, 0, false, payloads), Framing::INV_OP);
}

TEST_F(FramingMicroLocalTest, CloseTwiceAndRequestsAfterClose)
{
    zarvo::LogCapture capture;
    EXPECT_EQ(framing_->framingClose(), Framing::CLOSED);
    EXPECT_FALSE(link_->isOpen());
    EXPECT_EQ(framing_->framingClose(), Framing::CLOSED);
    EXPECT_TRUE(capture.contains("Trying to close already closed connection"));
    EXPECT_EQ(framing_->framingState(), 1);
    link_.reset();

    Bytes bytes = {1, 2};
    zarvo::IBuffer window(bytes.data(), bytes.size());
    window.iSkip(2);
    uint16_t tag = 0;
    // After framingClose the result is RECV_FAIL, although the closed link's own dialogue gives
    // DLG_SEND_FAILURE, and the request bytes no longer count as used in the window.
    EXPECT_EQ(framing_->sendRecvBody(window, tag, 100, 0), Framing::RECV_FAIL);
    EXPECT_EQ(window.used(), 0u);
}

} // namespace
