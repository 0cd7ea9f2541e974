// UDP socket wrapper on loopback. Concurrency tests: stopping and closing
// from another thread while senders run, completions on io workers.
#include "util/udp_socket.h"

#include "support/log_capture.h"
#include "util/zarvo_io_cache.h"

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <fstream>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::system::error_code;
using Address = boost::asio::ip::udp::endpoint;
using zarvo::ZarvoIoService;
using zarvo::udp::socket;

// Limit for operations that should finish almost at once; it bounds a failing test and does not
// slow a passing one.
constexpr auto udpSocketPatience = 10s;

// What operations report once stopSendRecv has been called. Comparing error codes checks value and
// category, so a system error numbered 2 does not match.
const error_code kStopped(2, zarvo::ZarvoErrorCategoryContainer::category());

// Result of one operation together with the thread its handler ran on, which lets a test check
// that completions come from an io worker.
struct Completion
{
    error_code error;
    std::size_t bytes = 0;
    std::thread::id thread;
};

// Collects the completion of one asynchronous operation.
class Awaited
{
public:
    // The handler captures this, so the object must stay in place until the operation has
    // completed. It serves a single operation: a second call would set the promise twice and
    // throw.
    auto handler()
    {
        return [this](const error_code& error, std::size_t bytes) {
            promise_.set_value({error, bytes, std::this_thread::get_id()});
        };
    }
    // To be called once, since taking the result leaves the future without a state. Waiting here
    // also makes buffers and endpoints filled by the operation readable in the test thread.
    Completion get()
    {
        if (future_.wait_for(udpSocketPatience) != std::future_status::ready)
            ADD_FAILURE() << "operation did not complete in time";
        return future_.get();
    }

private:
    std::promise<Completion> promise_;
    // Initialised from promise_, which must therefore stay declared above it.
    std::future<Completion> future_ = promise_.get_future();
};

bool loopbackV6Available()
{
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io);
    error_code ec;
    probe.open(boost::asio::ip::udp::v6(), ec);
    // Opening an IPv6 socket can succeed on a host where ::1 is not configured, so only a
    // successful bind counts as available.
    if (!ec)
        probe.bind(Address(make_address("::1"), 0), ec);
    return !ec;
}

// A free UDP port of the given loopback address, for a peer that needs a
// fixed one. Another process could take it meanwhile; tests retransmit and
// fail cleanly if that ever happens.
unsigned short freePort(const char* address)
{
    // Binding to port 0 lets the system choose. The probe is closed on return, which frees the
    // port for the peer.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io, Address(make_address(address), 0));
    return probe.local_endpoint().port();
}

// socat echoing every datagram back to its sender; ends by itself after an
// idle time and is ended by the destructor.
class SocatEcho
{
public:
    SocatEcho(const std::string& listen)
    {
        pid_ = fork();
        if (pid_ == 0) {
            // execlp returns only on failure. The child then leaves through _exit, which skips the
            // exit handlers and stream flushing inherited from the test process.
            execlp("socat", "socat", "-T", "10", listen.c_str(), "PIPE", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~SocatEcho()
    {
        // A failed fork leaves -1, and kill with -1 would signal every process the user may
        // signal.
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        // Reaps the child so that no zombie is left behind.
        waitpid(pid_, nullptr, 0);
    }
    // Tells only that the fork succeeded. The child may not be listening yet, or socat may have
    // failed to start, which is why exchange retries.
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

bool socatInstalled() { return system("socat -V > /dev/null 2>&1") == 0; }

class UdpSocketTest : public ::testing::Test
{
protected:
    void TearDown() override { service->stop(); }

    // Created anew for each test, as every test gets its own fixture. The two workers run the
    // completion handlers, so a test thread may block on a result.
    std::shared_ptr<ZarvoIoService> service = ZarvoIoService::createStarted("udptest", 2);

    // Opens the socket, dual-stack or IPv4 only, and binds it to a free port.
    static void openBound(socket& s, bool ipv4)
    {
        error_code ec;
        // Both calls return the error code, which is true on failure. A failed ASSERT leaves this
        // helper only, not the test that called it.
        ASSERT_FALSE(ipv4 ? s.open_ipv4(ec) : s.open(ec));
        ASSERT_FALSE(s.bind_port(0, ec));
    }

    // Sends `text` to `peer` until an answer arrives (the peer may still be
    // starting); returns the answer and fills `sender`.
    std::string exchange(socket& s, const Address& peer, const std::string& text, Address& sender)
    {
        // Fifty attempts with up to 200 ms of listening each give the peer about ten seconds to
        // come up.
        for (int attempt = 0; attempt < 50; ++attempt) {
            Awaited sent;
            s.async_send_to(boost::asio::buffer(text), peer, sent.handler());
            EXPECT_FALSE(sent.get().error);
            std::array<char, 64> data{};
            std::promise<Completion> received;
            auto future = received.get_future();
            // Uses a plain promise instead of Awaited, whose get() records a test failure on
            // timeout; here a missing answer is normal and just leads to another attempt.
            s.async_receive_from(boost::asio::buffer(data), sender,
                                 [&received](const error_code& error, std::size_t bytes) {
                                     received.set_value({error, bytes, {}});
                                 });
            if (future.wait_for(200ms) == std::future_status::ready) {
                // A receive that ended with an error counts as an attempt without an answer.
                const Completion c = future.get();
                if (!c.error)
                    return std::string(data.data(), c.bytes);
                continue;
            }
            error_code ec;
            // The pending receive still refers to data and received, which die with this
            // iteration. It is cancelled and its handler awaited before the loop goes round.
            s.cancel(ec);
            future.wait_for(udpSocketPatience);
        }
        // An empty string stands for "no answer"; callers compare with a non-empty text, so it
        // fails their check.
        return "";
    }
};

TEST_F(UdpSocketTest, DualStackSocketTalksToAnIpv4Peer)
{
    if (!socatInstalled())
        GTEST_SKIP() << "socat is not installed";
    socket s(service);
    error_code ec;
    ASSERT_FALSE(s.open(ec));
    ASSERT_FALSE(s.bind_port(0, ec));
    const Address local = s.local_endpoint(ec);
    ASSERT_FALSE(ec);
    // open may succeed with an IPv4 socket, and then there is no dual-stack behaviour left to
    // test.
    if (!local.address().is_v6())
        GTEST_SKIP() << "no IPv6 on this host: the socket fell back to IPv4";
    EXPECT_EQ(make_address("::"), local.address());
    EXPECT_NE(0, local.port());

    const unsigned short port = freePort("127.0.0.1");
    SocatEcho peer("UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1");
    ASSERT_TRUE(peer.started());
    Address sender;
    EXPECT_EQ("hello v4", exchange(s, Address(make_address("127.0.0.1"), port), "hello v4", sender));
    EXPECT_EQ(Address(make_address("::ffff:127.0.0.1"), port), sender);
}

TEST_F(UdpSocketTest, DualStackSocketTalksToAnIpv6Peer)
{
    if (!socatInstalled())
        GTEST_SKIP() << "socat is not installed";
    if (!loopbackV6Available())
        GTEST_SKIP() << "no ::1 on this host";
    socket s(service);
    error_code ec;
    ASSERT_FALSE(s.open(ec));
    ASSERT_FALSE(s.bind_port(0, ec));

    const unsigned short port = freePort("::1");
    SocatEcho peer("UDP6-LISTEN:" + std::to_string(port) + ",bind=[::1]");
    ASSERT_TRUE(peer.started());
    Address sender;
    EXPECT_EQ("hello v6", exchange(s, Address(make_address("::1"), port), "hello v6", sender));
    // A genuine IPv6 peer is reported exactly as it was addressed, without any mapping.
    EXPECT_EQ(Address(make_address("::1"), port), sender);
}

TEST_F(UdpSocketTest, Ipv4SocketSendsIpv4DestinationsUnchanged)
{
    socket receiver(service);
    socket sender(service);
    openBound(receiver, true);
    openBound(sender, true);
    error_code ec;
    // The unspecified IPv4 address shows that open_ipv4 made an IPv4 socket, so the plain
    // destination below fits its family.
    EXPECT_EQ(make_address("0.0.0.0"), sender.local_endpoint(ec).address());

    std::array<char, 16> data{};
    Address from;
    Awaited received;
    receiver.async_receive_from(boost::asio::buffer(data), from, received.handler());
    Awaited sent;
    const Address destination(make_address("127.0.0.1"), receiver.local_endpoint(ec).port());
    sender.async_send_to(boost::asio::buffer(std::string("ping")), destination, sent.handler());
    EXPECT_FALSE(sent.get().error);
    const Completion c = received.get();
    EXPECT_FALSE(c.error);
    EXPECT_EQ("ping", std::string(data.data(), c.bytes));
    // The receiver must see the sender in plain IPv4 form. The endpoint is filled by the receive,
    // so it is read only after that has completed.
    EXPECT_EQ(Address(make_address("127.0.0.1"), sender.local_endpoint(ec).port()), from);
}

TEST_F(UdpSocketTest, StopSendRecvAbortsThePendingReceiveThenStopsEveryOperation)
{
    socket s(service);
    error_code ec;
    ASSERT_FALSE(s.open(ec));
    ASSERT_FALSE(s.bind_port(0, ec));
    std::array<char, 16> data{};
    Address from;
    Awaited pending;
    // Started before the stop, so that there is an operation in flight to abort.
    s.async_receive_from(boost::asio::buffer(data), from, pending.handler());

    EXPECT_FALSE(s.stopSendRecv(ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(s.isStopped());
    // The operation already pending ends with the system's abort code, while those started after
    // the stop, below, get kStopped.
    EXPECT_EQ(boost::asio::error::operation_aborted, pending.get().error);

    Awaited receive;
    s.async_receive_from(boost::asio::buffer(data), from, receive.handler());
    Awaited send;
    s.async_send_to(boost::asio::buffer(data), Address(make_address("127.0.0.1"), 9), send.handler());
    for (Awaited* op : {&receive, &send}) {
        const Completion c = op->get();
        EXPECT_EQ(kStopped, c.error);
        EXPECT_EQ("stopped", c.error.message());
        EXPECT_EQ(0u, c.bytes);
        // Even a refused operation must not call its handler from inside the initiating call; a
        // caller holding a lock there would otherwise be re-entered.
        EXPECT_NE(std::this_thread::get_id(), c.thread) << "must run on an io worker";
    }
}

// The immediate send reaches a dual-stack socket's IPv4 peer like the
// asynchronous one, and a stopped socket refuses it.
TEST_F(UdpSocketTest, ImmediateSendArrivesAndStopsWithTheSocket)
{
    socket receiver(service);
    socket sender(service);
    openBound(receiver, true);
    // Dual-stack sender with an IPv4-only receiver: the plain IPv4 destination has to be made fit
    // for an IPv6 socket on the way out.
    openBound(sender, false);
    error_code ec;
    std::array<char, 16> data{};
    Address from;
    Awaited received;
    receiver.async_receive_from(boost::asio::buffer(data), from, received.handler());
    const Address destination(make_address("127.0.0.1"), receiver.local_endpoint(ec).port());
    EXPECT_FALSE(sender.send_to(boost::asio::buffer(std::string("now")), destination, ec));
    const Completion c = received.get();
    EXPECT_FALSE(c.error);
    EXPECT_EQ("now", std::string(data.data(), c.bytes));

    sender.stopSendRecv(ec);
    // The error is delivered both as the return value and through ec, and the two must agree.
    EXPECT_EQ(kStopped, sender.send_to(boost::asio::buffer(std::string("late")), destination, ec));
    EXPECT_EQ(kStopped, ec);
}

TEST_F(UdpSocketTest, ClosedSocketFailsWithBadDescriptorAndClosesTwice)
{
    socket s(service);
    error_code ec;
    ASSERT_FALSE(s.open(ec));
    EXPECT_FALSE(s.close(ec));
    // Closing again is no error, and closing is not stopping: isStopped stays false, so later
    // operations report a bad descriptor instead of kStopped.
    EXPECT_FALSE(s.close(ec));
    EXPECT_FALSE(s.isStopped());

    std::array<char, 16> data{};
    Awaited send;
    s.async_send_to(boost::asio::buffer(data), Address(make_address("127.0.0.1"), 9), send.handler());
    EXPECT_EQ(boost::system::errc::bad_file_descriptor, send.get().error);
    Address from;
    Awaited receive;
    s.async_receive_from(boost::asio::buffer(data), from, receive.handler());
    EXPECT_EQ(boost::system::errc::bad_file_descriptor, receive.get().error);

    ASSERT_FALSE(s.open(ec)) << "a closed socket can be opened again";
}

TEST_F(UdpSocketTest, NeverOpenedSocketReportsBadDescriptor)
{
    // Built from what getIoService() returns, unlike the other fixture tests, which pass the
    // shared service itself.
    socket s(service->getIoService());
    error_code ec;
    EXPECT_EQ(boost::system::errc::bad_file_descriptor, s.cancel(ec));
    EXPECT_EQ(boost::system::errc::bad_file_descriptor, s.shutdown(boost::asio::socket_base::shutdown_both, ec));
    EXPECT_EQ(boost::system::errc::bad_file_descriptor, s.bind_port(0, ec));
    EXPECT_EQ(boost::system::errc::bad_file_descriptor, ec);
    // On failure the endpoint is the default one, and only ec tells that apart from a real result.
    EXPECT_EQ(Address(), s.local_endpoint(ec));
    EXPECT_EQ(boost::system::errc::bad_file_descriptor, ec);
    // Starting from -1 shows that a failing bufferSizes still writes both outputs, setting them to
    // 0.
    int sendSize = -1;
    int receiveSize = -1;
    EXPECT_EQ(boost::system::errc::bad_file_descriptor, s.bufferSizes(sendSize, receiveSize, ec));
    EXPECT_EQ(0, sendSize);
    EXPECT_EQ(0, receiveSize);

    // The call reports the bad descriptor yet marks the socket as stopped. From then on the stop
    // takes precedence: the send below ends with kStopped, not with a bad descriptor.
    EXPECT_EQ(boost::system::errc::bad_file_descriptor, s.stopSendRecv(ec));
    EXPECT_TRUE(s.isStopped());
    Awaited send;
    std::array<char, 4> data{};
    s.async_send_to(boost::asio::buffer(data), Address(make_address("127.0.0.1"), 9), send.handler());
    EXPECT_EQ(kStopped, send.get().error);
}

// The sizes come from the system: those of a fresh socket of the same family.
TEST_F(UdpSocketTest, BufferSizesAreTheSystems)
{
    socket s(service);
    error_code ec;
    ASSERT_FALSE(s.open(ec));
    int sendSize = 0;
    int receiveSize = 0;
    ASSERT_FALSE(s.bufferSizes(sendSize, receiveSize, ec));

    // Asked of the socket instead of assumed, as open may have fallen back to IPv4. The comparison
    // socket must have the same family.
    const int family = s.local_endpoint(ec).protocol().family();
    // The leading :: selects the system call; the bare name means the wrapper class in this file.
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int expectedSend = 0;
    int expectedReceive = 0;
    socklen_t length = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &expectedSend, &length);
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &expectedReceive, &length);
    ::close(fd);
    // If reading the expected sizes failed they would stay 0; requiring a positive size keeps two
    // zeros from passing as equal.
    EXPECT_GT(sendSize, 0);
    EXPECT_EQ(expectedSend, sendSize);
    EXPECT_EQ(expectedReceive, receiveSize);
}

// The system doubles what it is asked for (its bookkeeping share), up to
// twice its own limit.
TEST_F(UdpSocketTest, RequestedBufferSizesAreGrantedUpToTheSystemsLimit)
{
    socket s(service);
    openBound(s, true);
    error_code ec;
    int sendSize = 0;
    int receiveSize = 0;
    const int modest = 100000;
    ASSERT_FALSE(s.requestBufferSizes(modest, modest, ec));
    ASSERT_FALSE(s.bufferSizes(sendSize, receiveSize, ec));
    std::ifstream sendLimitFile("/proc/sys/net/core/wmem_max");
    std::ifstream receiveLimitFile("/proc/sys/net/core/rmem_max");
    int sendLimit = 0;
    int receiveLimit = 0;
    if (!(sendLimitFile >> sendLimit) || !(receiveLimitFile >> receiveLimit))
        GTEST_SKIP() << "the system's limits cannot be read";
    // With a limit of 212992 the request of 100000 is granted whole and reads back as 200000; with
    // a limit of 50000 it would read back as 100000.
    EXPECT_EQ(2 * std::min(modest, sendLimit), sendSize);
    EXPECT_EQ(2 * std::min(modest, receiveLimit), receiveSize);

    // One more than the larger of the two limits exceeds both, so each size is cut to its own
    // limit and the request still succeeds.
    const int beyond = std::max(sendLimit, receiveLimit) + 1;
    ASSERT_FALSE(s.requestBufferSizes(beyond, beyond, ec));
    ASSERT_FALSE(s.bufferSizes(sendSize, receiveSize, ec));
    EXPECT_EQ(2 * sendLimit, sendSize);
    EXPECT_EQ(2 * receiveLimit, receiveSize);

    socket closed(service);
    EXPECT_EQ(boost::system::errc::bad_file_descriptor, closed.requestBufferSizes(modest, modest, ec));
}

// What has arrived is taken at once, in order, with its sender; nothing
// there is would_block, not a wait.
TEST_F(UdpSocketTest, ReceiveWaitingTakesWhatHasArrivedWithoutWaiting)
{
    socket receiver(service);
    socket sender(service);
    openBound(receiver, true);
    openBound(sender, true);
    error_code ec;
    std::array<char, 16> data{};
    Address from;
    // A length of 0 is also what an empty datagram gives, so ec is what says that nothing was
    // there.
    EXPECT_EQ(0u, receiver.receive_waiting(boost::asio::buffer(data), from, ec));
    EXPECT_EQ(boost::asio::error::would_block, ec);

    const Address destination(make_address("127.0.0.1"), receiver.local_endpoint(ec).port());
    const Address senderAddress(make_address("127.0.0.1"), sender.local_endpoint(ec).port());
    const std::vector<std::string> sent = {"one", "two", "three"};
    for (const std::string& text : sent)
        ASSERT_FALSE(sender.send_to(boost::asio::buffer(text), destination, ec));
    std::vector<std::string> taken;
    const auto deadline = std::chrono::steady_clock::now() + udpSocketPatience;
    // The receive does not wait, so the loop polls with short sleeps. The deadline turns a lost
    // datagram into a failed comparison below instead of a hang.
    while (taken.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        const std::size_t length = receiver.receive_waiting(boost::asio::buffer(data), from, ec);
        if (ec == boost::asio::error::would_block) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(senderAddress, from);
        taken.emplace_back(data.data(), length);
    }
    EXPECT_EQ(sent, taken);
    // Nothing may be left over: a datagram delivered twice would show up here.
    EXPECT_EQ(0u, receiver.receive_waiting(boost::asio::buffer(data), from, ec));
    EXPECT_EQ(boost::asio::error::would_block, ec);

    receiver.stopSendRecv(ec);
    receiver.receive_waiting(boost::asio::buffer(data), from, ec);
    EXPECT_EQ(kStopped, ec);
}

// Datagrams from two senders, more than one batch of them, come out of the
// batches in the order they arrived, each with its own sender; a buffer
// shorter than a datagram gets its head, as a single receive gives it.
TEST_F(UdpSocketTest, BatchesKeepTheOrderAndEachDatagramsSender)
{
    socket receiver(service);
    socket first(service);
    socket second(service);
    for (socket* s : {&receiver, &first, &second})
        openBound(*s, true);
    error_code ec;
    zarvo::udp::ReceiveBatch batch;
    // With nothing queued the batch has to be left empty, so a caller that drains it finds no
    // datagram.
    EXPECT_EQ(boost::asio::error::would_block, receiver.receive_waiting_batch(batch, ec));
    EXPECT_TRUE(batch.empty());

    const Address destination(make_address("127.0.0.1"), receiver.local_endpoint(ec).port());
    const std::array<Address, 2> senders = {Address(make_address("127.0.0.1"), first.local_endpoint(ec).port()),
                                            Address(make_address("127.0.0.1"), second.local_endpoint(ec).port())};
    // One datagram more than three times the batch constant, so the count is no multiple of it and
    // the last batch is not a full one.
    const size_t count = 3 * zarvo::udp::batchDatagrams + 1;
    std::vector<std::pair<std::string, Address>> sent;
    for (size_t k = 0; k < count; ++k) {
        const std::string text = "datagram " + std::to_string(k);
        // Even numbers go out through the first socket and odd ones through the second, matching
        // the index into senders in the next line.
        ASSERT_FALSE((k % 2 ? second : first).send_to(boost::asio::buffer(text), destination, ec));
        // Expects what fits the ten-byte buffer: "datagram 7" is exactly ten characters long,
        // while "datagram 12" arrives as "datagram 1".
        sent.emplace_back(text.substr(0, 10), senders[k % 2]);
    }
    std::vector<std::pair<std::string, Address>> taken;
    std::array<char, 10> data{};
    const auto deadline = std::chrono::steady_clock::now() + udpSocketPatience;
    while (taken.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (receiver.receive_waiting_batch(batch, ec) == boost::asio::error::would_block) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ASSERT_FALSE(ec) << ec.message();
        Address from;
        // Drains the batch before it is filled again. The loop ends on an empty optional, not on a
        // length of 0, so an empty datagram would not cut it short.
        while (const boost::optional<std::size_t> length = batch.next(boost::asio::buffer(data), from))
            taken.emplace_back(std::string(data.data(), *length), from);
        EXPECT_TRUE(batch.empty());
    }
    EXPECT_EQ(sent, taken);

    receiver.stopSendRecv(ec);
    EXPECT_EQ(kStopped, receiver.receive_waiting_batch(batch, ec));
}

// More datagrams than one system call sends leave in their order; a stopped
// socket sends none.
TEST_F(UdpSocketTest, SendBatchSendsEveryDatagramInOrder)
{
    socket receiver(service);
    socket sender(service);
    openBound(receiver, true);
    openBound(sender, false);
    error_code ec;
    const Address destination(make_address("127.0.0.1"), receiver.local_endpoint(ec).port());
    std::vector<std::string> sent;
    // Three more than two full batches, so the send needs a further, partly filled round.
    for (size_t k = 0; k < 2 * zarvo::udp::batchDatagrams + 3; ++k)
        sent.push_back(std::to_string(k));
    // The buffers only point into the strings of sent, which must not be changed or resized while
    // they are in use.
    std::vector<boost::asio::const_buffer> datagrams;
    for (const std::string& text : sent)
        datagrams.push_back(boost::asio::buffer(text));
    // The result is the number of datagrams sent. The receiver is IPv4-only and the sender
    // dual-stack, so the destination's conversion is exercised for batches as well.
    EXPECT_EQ(sent.size(), sender.send_batch(datagrams.data(), datagrams.size(), destination, ec));
    EXPECT_FALSE(ec) << ec.message();

    std::vector<std::string> taken;
    std::array<char, 16> data{};
    Address from;
    const auto deadline = std::chrono::steady_clock::now() + udpSocketPatience;
    while (taken.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        const std::size_t length = receiver.receive_waiting(boost::asio::buffer(data), from, ec);
        if (ec == boost::asio::error::would_block)
            std::this_thread::sleep_for(1ms);
        else if (!ec)
            taken.emplace_back(data.data(), length);
    }
    EXPECT_EQ(sent, taken);

    sender.stopSendRecv(ec);
    // On refusal the count is 0 and ec gives the reason.
    EXPECT_EQ(0u, sender.send_batch(datagrams.data(), datagrams.size(), destination, ec));
    EXPECT_EQ(kStopped, ec);
}

TEST_F(UdpSocketTest, SecondOpenFailsAndLeavesTheSocketOpen)
{
    socket s(service);
    error_code ec;
    ASSERT_FALSE(s.open(ec));
    ASSERT_FALSE(s.bind_port(0, ec));
    const Address bound = s.local_endpoint(ec);
    EXPECT_EQ(boost::asio::error::already_open, s.open(ec));
    // An unchanged address and port show that the failed second open did not replace the
    // descriptor or lose its binding.
    EXPECT_EQ(bound, s.local_endpoint(ec));
}

TEST_F(UdpSocketTest, StopAndCloseFromAnotherThreadWhileSendersRun)
{
    socket receiver(service);
    socket s(service);
    error_code ec;
    ASSERT_FALSE(receiver.open_ipv4(ec));
    ASSERT_FALSE(receiver.bind_port(0, ec));
    ASSERT_FALSE(s.open(ec));
    ASSERT_FALSE(s.bind_port(0, ec));
    const Address destination(make_address("127.0.0.1"), receiver.local_endpoint(ec).port());

    // Each thread makes at least 2000 sends, and the cap ends the loops should the stop never be
    // seen.
    constexpr int kSenders = 4;
    constexpr int kSendsEach = 2000;
    constexpr int kSendsCap = 1000000;
    std::atomic<bool> stopDone{false};
    std::mutex mutex;
    std::condition_variable done;
    int completions = 0;
    int stoppedCompletions = 0;
    std::atomic<int> started{0};
    const std::array<char, 32> payload{};

    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&] {
            // Each sender goes on until one of its sends started after the
            // stop, however quickly the others got through theirs.
            for (int n = 0; n < kSendsCap; ++n) {
                // Read before the send is started. If it is true, the stop had already returned,
                // so this send is certain to be refused; reading it afterwards would not prove
                // that.
                const bool afterStop = stopDone.load();
                ++started;
                // The handlers refer to locals of this test, so the wait at the end must see them
                // all complete before these go out of scope.
                s.async_send_to(boost::asio::buffer(payload), destination,
                                [&](const error_code& error, std::size_t) {
                                    std::lock_guard<std::mutex> lock(mutex);
                                    ++completions;
                                    stoppedCompletions += error == kStopped;
                                    done.notify_all();
                                });
                // A thread leaves only after its 2000th send or later, and only when that last
                // send began after the stop.
                if (afterStop && n + 1 >= kSendsEach)
                    break;
            }
        });
    }
    // Holds the stop back until 4 * 2000 / 4 = 2000 sends have begun, so that it lands in the
    // middle of traffic.
    while (started.load() < kSenders * kSendsEach / 4)
        std::this_thread::yield();
    EXPECT_FALSE(s.stopSendRecv(ec));
    // Set only after stopSendRecv has returned, which is what lets a sender take the flag as
    // proof.
    stopDone = true;
    // Closed while the senders are still running, so operations also meet a socket that is both
    // stopped and closed.
    EXPECT_FALSE(s.close(ec));
    for (auto& t : senders)
        t.join();

    // Final only after the joins, since each sender counts its own starts.
    const int total = started.load();
    std::unique_lock<std::mutex> lock(mutex);
    // Demands exact equality: each started send completes once, whether it was sent, aborted or
    // refused.
    EXPECT_TRUE(done.wait_for(lock, udpSocketPatience, [&] { return completions == total; }))
        << completions << " of " << total << " completed";
    // Certain to hold when the stop works, because every sender's last send began after it.
    EXPECT_GT(stoppedCompletions, 0);
}

// A host where one socket call always fails, made with a seccomp filter in
// the calling process: syscall `number` fails with `error` when its arguments
// at the two indexes hold the two values.
struct RefusedCall
{
    const char* what;
    long number;
    // Argument indexes count from 0. Both conditions must hold, so a call that needs only one
    // gives the same pair twice.
    unsigned firstArg, firstValue, secondArg, secondValue;
    int error;
    const char* warning;
};

// Returns true once the filter is in force. It cannot be taken off again for the life of the
// process, so this belongs in a child process; on other architectures nothing is installed and the
// result is false.
bool refuse(const RefusedCall& call)
{
#if defined(__x86_64__)
    // The filter loads 32-bit words, while each argument takes 64 bits. On little-endian x86-64
    // the low half comes first, so argument 2 is read at 16 bytes past the start of args.
    auto arg = [](unsigned index) { return uint32_t(offsetof(seccomp_data, args) + index * sizeof(uint64_t)); };
    // The last two numbers of a jump say how many instructions to skip when it matches and when it
    // does not. The 5, 3 and 1 all lead to the final ALLOW, so inserting or removing a line means
    // recounting them. The architecture is checked first because syscall numbers depend on it.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(call.number), 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(call.firstArg)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.firstValue, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(call.secondArg)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.secondValue, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | uint32_t(call.error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after giving up new privileges, so the
    // order of the two calls matters.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    (void)call;
    return false;
#endif
}

TEST(UdpSocket, OpenFallsBackToIpv4WhereDualStackIsImpossible)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the refusing filter is written for x86-64";
#endif
    // Makes the child start the test binary afresh and run just this test, instead of continuing
    // from a bare fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first row refuses socket() by its family, argument 0, given twice. The second lets the
    // IPv6 socket be created and refuses setsockopt() by level and option name, arguments 1 and 2.
    const RefusedCall rows[] = {
        {"no IPv6 sockets", __NR_socket, 0, AF_INET6, 0, AF_INET6, EAFNOSUPPORT,
         "Ipv4 socket is opened since IPv6 socket could not be opened"},
        {"IPV6_V6ONLY cannot be cleared", __NR_setsockopt, 1, IPPROTO_IPV6, 2, IPV6_V6ONLY, EPERM,
         "Ipv4 socket is opened since V6ONLY could not be disabled on ipv6 socket."},
    };
    for (const RefusedCall& row : rows) {
        SCOPED_TRACE(row.what);
        // A child process, so that the filter stays out of every other test.
        EXPECT_EXIT(
            {
                zarvo::LogCapture log;
                if (!refuse(row))
                    std::exit(2);
                boost::asio::io_context io;
                socket s(io);
                error_code ec;
                const bool opened = !s.open(ec) && !s.bind_port(0, ec);
                const bool v4 = opened && s.local_endpoint(ec).address() == make_address("0.0.0.0");
                std::exit(v4 && log.contains(row.warning) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(UdpSocket, LastHolderOfItsServiceClosesTheSocketBeforeTheServiceGoes)
{
    // Declared outside the block because the completion may arrive while the socket and service
    // are being torn down.
    Awaited pending;
    {
        auto service = ZarvoIoService::createStarted("udp_last_holder", 1);
        auto s = std::make_unique<socket>(service);
        // Gives up the test's own reference, so that destroying the socket is what lets the
        // service go.
        service.reset();
        error_code ec;
        ASSERT_FALSE(s->open_ipv4(ec));
        ASSERT_FALSE(s->bind_port(0, ec));
        // Static, so that the buffer and endpoint outlive the block, whatever the moment at which
        // the pending receive ends.
        static std::array<char, 16> data{};
        static Address from;
        s->async_receive_from(boost::asio::buffer(data), from, pending.handler());
        s.reset();
    }
    // The handler must still run, with the abort code, even though the service goes away together
    // with the socket.
    EXPECT_EQ(boost::asio::error::operation_aborted, pending.get().error);
    // The service's name must be gone from the io cache, which shows that it was really released
    // and not kept alive by the pending operation.
    for (const auto& entry : zarvo::ZarvoIoCache_DumpCacheAsJson())
        EXPECT_NE("udp_last_holder", entry["name"].asString());
}

} // namespace
