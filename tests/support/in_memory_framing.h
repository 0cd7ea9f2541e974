// An in-memory framing pair for stream tests: each side's send hands the
// packet, as the peer would decode it, to the peer's stream manager through a
// seeded channel model (loss, delay, duplication, reordering, a queue cap).
// Deliveries run on the process-wide io service.
#pragma once

#include "comm/framing/framing.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <utility>

namespace zarvo {

class Packet;

struct InMemoryChannel
{
    double loss = 0;
    double duplicate = 0;
    // Share of packets held back by up to reorderMs more than the others.
    double reorder = 0;
    unsigned delayMs = 0;
    unsigned reorderMs = 5;
    // Packets in flight toward the peer; a send beyond it is SEND_BUSY. 0: no cap.
    size_t queueCap = 0;
    uint32_t seed = 1;
};

class InMemoryFraming : public Framing, public boost::enable_shared_from_this<InMemoryFraming>
{
public:
    typedef std::pair<boost::shared_ptr<InMemoryFraming>, boost::shared_ptr<InMemoryFraming>> Pair;

    // first has the client role, second the device role; both are open.
    static Pair createPair(const InMemoryChannel& channel = InMemoryChannel(), connect_t type = UDP_P2P);

    connect_t framingType() override { return type_; }
    bool isTagSupported() override { return true; }
    int framingState() override { return closed_ ? 1 : 0; }
    // Tells the stream manager, as a packet framing does.
    result_t framingClose() override;
    result_t send(const OBuffer& data, uint16_t tag, bool internal, PayloadVector& payloads) override;

    size_t packetsSent() const { return sent_; }
    size_t packetsDropped() const { return dropped_; }

private:
    InMemoryFraming(const std::string& name, bool clientRole, const InMemoryChannel& channel, connect_t type);
    void deliverLater(const boost::shared_ptr<InMemoryFraming>& peer, std::shared_ptr<Packet> packet,
                      unsigned delayMs);

    connect_t type_;
    InMemoryChannel channel_;
    boost::weak_ptr<InMemoryFraming> peer_;
    std::atomic<bool> closed_{false};
    std::mutex randomMutex_;
    std::mt19937 random_;
    // Deliveries toward the peer run one at a time, in the order they fall due.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::atomic<size_t> inFlight_{0};
    std::atomic<size_t> sent_{0};
    std::atomic<size_t> dropped_{0};
};

} // namespace zarvo
