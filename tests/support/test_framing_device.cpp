/*
 * Answers a client framing's requests over UDP or a scripted relay. Both ways pass each packet to
 * answer(), which opens it, records the request and seals the reply. UDP runs as a chain of
 * asynchronous receives on the socket's own io context, the relay as a polling thread. stop() ends
 * both.
 */
#include "support/test_framing_device.h"

#include "comm/framing/framing.h"
#include "comm/framing/rendezvous.h"

#include <boost/asio/buffer.hpp>
#include <boost/make_shared.hpp>

#include <chrono>

namespace zarvo {

namespace {

// Room for any datagram a framing sends.
constexpr size_t maxDatagram = 65536;
// The relay thread looks for new packets this often, for at most this long.
constexpr auto relayPoll = std::chrono::milliseconds(5);
constexpr auto relayServeLimit = std::chrono::seconds(60);

} // namespace

// Uses new because the constructor is private; the device must be owned by a shared_ptr for
// shared_from_this() to work.
boost::shared_ptr<TestFramingDevice> TestFramingDevice::create(const boost::shared_ptr<CryptoHelper>& helper)
{
    return boost::shared_ptr<TestFramingDevice>(new TestFramingDevice(helper));
}

TestFramingDevice::TestFramingDevice(const boost::shared_ptr<CryptoHelper>& helper) : opener_(helper, nullptr) {}

TestFramingDevice::~TestFramingDevice() { stop(); }

// A pending receive keeps the device alive, so the destructor cannot be relied on to end UDP
// serving: call stop(). Calling it again does no harm.
void TestFramingDevice::stop()
{
    stopped_ = true;
    // Joined before the mutex is taken: the relay thread locks it in answer(), so joining with it
    // held could deadlock.
    if (relayThread_.joinable())
        relayThread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (rendezvous_)
        rendezvous_->cancel();
    for (const auto& socket : sockets_) {
        boost::system::error_code ignored;
        socket->close(ignored);
    }
}

std::vector<TestFramingDevice::Bytes> TestFramingDevice::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// A request "ping" gives "reply ping". Packets that do not open, carry another tag or hold no data
// give an empty result and are not recorded.
TestFramingDevice::Bytes TestFramingDevice::answer(const Bytes& packet)
{
    LinkedDevice::Received request;
    if (!opener_.open(packet, request) || request.tag != Framing::TAG_USER_DATA || request.data.empty())
        return {};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request.data);
    }
    Bytes reply = {'r', 'e', 'p', 'l', 'y', ' '};
    reply.insert(reply.end(), request.data.begin(), request.data.end());
    return opener_.seal(request.tag, reply, &request.seq);
}

void TestFramingDevice::serveUdp(const std::shared_ptr<udp::socket>& socket)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.push_back(socket);
    }
    receive(socket);
}

void TestFramingDevice::receive(const std::shared_ptr<udp::socket>& socket)
{
    if (stopped_)
        return;
    // Each receive has its own buffer and sender, kept alive by the handler that captures them.
    auto buffer = std::make_shared<Bytes>(maxDatagram);
    auto sender = std::make_shared<udp::socket::endpoint_type>();
    auto self = shared_from_this();
    socket->async_receive_from(
        boost::asio::buffer(*buffer), *sender,
        [self, socket, buffer, sender](const boost::system::error_code& error, size_t length) {
            if (error)
                return;
            auto reply = std::make_shared<Bytes>(self->answer(Bytes(buffer->begin(), buffer->begin() + length)));
            if (!reply->empty())
                socket->async_send_to(boost::asio::buffer(*reply), *sender,
                                      [reply](const boost::system::error_code&, size_t) {});
            self->receive(socket);
        });
}

void TestFramingDevice::rendezvousThenServe(const std::shared_ptr<udp::socket>& socket, uint32_t sessionPart,
                                            const IPXdata& own, const IPXdata& client)
{
    auto rendezvous = boost::make_shared<Rendezvous>("device", sessionPart);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept so that stop() can cancel an attempt still under way.
        rendezvous_ = rendezvous;
    }
    auto self = shared_from_this();
    rendezvous->asyncConnect(socket, own, client, [self, rendezvous](const boost::system::error_code& error) {
        if (!error)
            self->serveUdp(rendezvous->chosenSocket());
    });
}

// The thread uses a plain this, which holds because stop() joins it before the device goes. Call
// this once: assigning over a running thread ends the program.
void TestFramingDevice::serveRelay(const boost::shared_ptr<FakeFallbackConnection>& relay)
{
    relayThread_ = std::thread([this, relay] {
        const auto end = std::chrono::steady_clock::now() + relayServeLimit;
        size_t served = 0;
        while (!stopped_ && std::chrono::steady_clock::now() < end) {
            const auto sent = relay->sent();
            // sent() gives the packets from the start each time, so served marks where to go on:
            // with 2 served and 3 sent, only index 2 is answered.
            for (; served < sent.size(); ++served) {
                const Bytes reply = answer(sent[served]);
                if (!reply.empty())
                    relay->deliver(reply);
            }
            std::this_thread::sleep_for(relayPoll);
        }
    });
}

} // namespace zarvo
