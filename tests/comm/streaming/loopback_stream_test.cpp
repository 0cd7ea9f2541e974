// Streams over two real packet framings joined by UDP sockets under 0x230A:
// on 127.0.0.1, and with the device side in a second network namespace
// behind a veth pair. A stream opens through the client's manager, the
// device's responder echoes what it reads, and everything is released; so
// are many short streams one after another.
#include "comm/streaming/framingstreamconfig.h"
#include "comm/streaming/framingstreammanager.h"
#include "comm/streaming/framingstreammanagerc.h"
#include "comm/streaming/streaminginterface.h"
#include "comm/streaming/streamsingleton.h"
#include "support/loopback_framing_pair.h"
#include "support/netns_guard.h"
#include "support/sockets_test_config.h"
#include "support/stream_responder.h"
#include "support/stream_test_support.h"
#include "support/threads_test_util.h"
#include "util/zarvo_io_cache.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace zarvo {
namespace {

// A second network namespace joined to the calling one by a veth pair:
// 203.0.113.1 here, 203.0.113.2 there (a documentation range, only on links
// the test makes). Both go when it goes.
class PeerNamespace
{
public:
    PeerNamespace() : name_("zstream" + std::to_string(::getpid()))
    {
        const std::string here = "zsc" + std::to_string(::getpid());
        const std::string there = "zsd" + std::to_string(::getpid());
        const std::string commands = "ip netns add " + name_ + " && ip link add " + here + " type veth peer name " +
                                     there + " netns " + name_ + " && ip addr add 203.0.113.1/24 dev " + here +
                                     " && ip link set " + here + " up && ip -n " + name_ +
                                     " addr add 203.0.113.2/24 dev " + there + " && ip -n " + name_ + " link set " +
                                     there + " up && ip -n " + name_ + " link set lo up";
        made_ = std::system(commands.c_str()) == 0;
    }
    ~PeerNamespace() { std::system(("ip netns del " + name_ + " 2>/dev/null").c_str()); }
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    bool made() const { return made_; }

    // Runs the work on a thread of its own inside the namespace; false when
    // the thread cannot enter it. Sockets made there stay in the namespace.
    bool runInside(const std::function<void()>& work) const
    {
        bool entered = false;
        std::thread inside([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0)
                ::close(fd);
            if (entered)
                work();
        });
        inside.join();
        return entered;
    }

private:
    const std::string name_;
    bool made_ = false;
};

class StreamOverLoopbackFramings : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Decided before any socket or link of this program exists.
        zarvo_test::loopbackOnlyNamespaceMissing();
        zarvo_test::readTestConfiguration("");
    }

    // Opens a stream, has the responder echo a pattern of `bytes`, closes
    // and releases it.
    static void expectEcho(LoopbackFramingPair& pair, size_t bytes)
    {
        ASSERT_TRUE(pair.ready());
        auto config = boost::make_shared<FramingStreamConfig>(defaultFramingStreamConfig());
        boost::shared_ptr<StreamingInterface> stream = pair.client->getStreamManager()->open(pair.client, config, 8000);
        ASSERT_TRUE(stream);
        const std::vector<uint8_t> out = streamPattern(bytes, 7);
        std::promise<size_t> written;
        stream->asyncWriteAll(out.data(), out.size(),
                              [&written](const boost::system::error_code&, size_t n) { written.set_value(n); });
        EXPECT_TRUE(receiveBytes(*stream, bytes, std::chrono::seconds(240)) == out);
        std::future<size_t> writeResult = written.get_future();
        ASSERT_EQ(std::future_status::ready, writeResult.wait_for(std::chrono::seconds(240)));
        EXPECT_EQ(bytes, writeResult.get());
        stream->close();
        EXPECT_TRUE(test::waitUntil([&] { return stream->isClosed(); }));
        stream->release();
    }

    ScopedObjectCount objects_;
};

TEST_F(StreamOverLoopbackFramings, EchoesByteExactOnLoopback)
{
    ScopedStreamResponder responder(StreamService::echoing());
    {
        LoopbackFramingPair pair;
        expectEcho(pair, scaledTransfer(4 << 20, 256 << 10));
    }
    EXPECT_TRUE(objects_.waitForNone("zarvo::StreamC"));
}

TEST_F(StreamOverLoopbackFramings, ManyShortStreamsLeaveNothingBehind)
{
    ScopedStreamResponder responder(StreamService::echoing());
    {
        LoopbackFramingPair pair;
        ASSERT_TRUE(pair.ready());
        const size_t streams = scaledTransfer(1000, 100);
        EXPECT_EQ(streams, shortEchoedStreams(pair.client, streams, streamPattern(100, 4)));
        EXPECT_TRUE(objects_.waitForNone("zarvo::StreamC"));
        EXPECT_TRUE(test::waitUntil([] { return StreamSingleton::accessInstance()->size() == 0; }));
        for (const boost::shared_ptr<PacketFraming>& framing : {pair.client, pair.device})
            EXPECT_EQ(0u, boost::static_pointer_cast<FramingStreamManagerC>(framing->getStreamManager())->streamCount());
    }
}

TEST_F(StreamOverLoopbackFramings, EchoesByteExactWithTheDeviceInASecondNamespace)
{
    if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
        GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
    PeerNamespace peer;
    if (!peer.made())
        GTEST_SKIP() << "cannot add a second network namespace with a veth pair";
    ScopedStreamResponder responder(StreamService::echoing());
    {
        boost::shared_ptr<UdpDeviceTransceiver> deviceLink;
        ASSERT_TRUE(peer.runInside([&deviceLink] {
            deviceLink = UdpDeviceTransceiver::create(
                "device-link", UdpDeviceTransceiver::Endpoint(boost::asio::ip::make_address_v4("203.0.113.2"), 0));
        }));
        ASSERT_TRUE(deviceLink);
        LoopbackFramingPair pair(deviceLink);
        expectEcho(pair, scaledTransfer(4 << 20, 256 << 10));
    }
    EXPECT_TRUE(objects_.waitForNone("zarvo::StreamC"));
}

// A closed framing's last reference may go on its connection's own thread
// while the process shuts down, after the process-wide service is gone:
// nothing of the framing, its timers included, is left on that service.
TEST_F(StreamOverLoopbackFramings, AFramingMayGoOnItsOwnThreadAfterTheProcessWideServiceIsCleanedUp)
{
    test::Latch cleanedUp;
    {
        LoopbackFramingPair pair;
        ASSERT_TRUE(pair.ready());
        boost::asio::post(pair.client->receivingService()->getIoService(),
                          [framing = pair.client, &cleanedUp]() mutable {
                              cleanedUp.wait();
                              framing.reset();
                          });
    }
    const std::weak_ptr<ZarvoIoService> processWide = ZarvoIoServiceSingleton::instancePtr();
    ZarvoIoServiceSingleton::cleanup();
    ASSERT_TRUE(processWide.expired()) << "the process-wide service went at its cleanup";
    cleanedUp.open();
    // A connection's own service leaves the registry once its thread is
    // joined, past the last of its framing. Its last reference goes before
    // that, while the framing still frees its crypto there: a test that
    // ended then would leave the program's exit, where the crypto library
    // tears itself down, to race that thread.
    for (const char* ownService : {"FramingReceive", "DeviceReceive"})
        EXPECT_TRUE(test::waitUntil(
            [ownService] { return test::findByName(ZarvoIoCache_DumpCacheAsJson(), ownService).isNull(); }))
            << ownService << " is still running";
}

} // namespace
} // namespace zarvo
