// A device for end-to-end tests of framings: it opens the data packets a
// client framing sends with a device-side crypto helper and answers every
// request on tag 0 with "reply " followed by the request, under the
// request's tag and sequence number. It serves a UDP socket (answering each
// sender), meets a client's rendezvous first when asked, or serves the far
// end of a scripted relay connection.
#pragma once

#include "comm/handshake/cryptohelper.h"
#include "support/fallback_fakes.h"
#include "support/linked_device.h"
#include "util/ipxdata.h"
#include "util/udp_socket.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo {

class Rendezvous;

class TestFramingDevice : public boost::enable_shared_from_this<TestFramingDevice>
{
public:
    typedef std::vector<uint8_t> Bytes;

    static boost::shared_ptr<TestFramingDevice> create(const boost::shared_ptr<CryptoHelper>& helper);
    ~TestFramingDevice();

    // Answers the datagrams arriving on the open socket, each to its sender.
    void serveUdp(const std::shared_ptr<udp::socket>& socket);
    // Runs its own rendezvous toward the client on the socket, then serves
    // the socket the rendezvous chose.
    void rendezvousThenServe(const std::shared_ptr<udp::socket>& socket, uint32_t sessionPart, const IPXdata& own,
                             const IPXdata& client);
    // Answers what the client hands to the relay connection through that connection.
    void serveRelay(const boost::shared_ptr<FakeFallbackConnection>& relay);
    // Closes the sockets and ends the relay thread; answers nothing more.
    void stop();

    // The data of every request answered, oldest first.
    std::vector<Bytes> requests() const;
    // The answer to a packet the client sent; empty when there is none to
    // give. For devices whose transport the test runs itself.
    Bytes answer(const Bytes& packet);

private:
    explicit TestFramingDevice(const boost::shared_ptr<CryptoHelper>& helper);

    void receive(const std::shared_ptr<udp::socket>& socket);

    LinkedDevice opener_;
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::vector<std::shared_ptr<udp::socket>> sockets_;
    boost::shared_ptr<Rendezvous> rendezvous_;
    std::atomic<bool> stopped_{false};
    std::thread relayThread_;
};

} // namespace zarvo
