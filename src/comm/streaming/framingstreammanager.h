// FramingStreamManager: the stream manager of one framing. It hands out
// stream tags, keeps the table from tag to stream, delivers every received
// stream packet to its stream and force-closes all streams when the framing
// closes. put returns at once; the packet is delivered on an io thread.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>

namespace zarvo {

class ConnectionFlight;
class Framing;
class Packet;
class StreamingInterface;
struct FramingStreamConfig;

class FramingStreamManager
{
public:
    virtual ~FramingStreamManager() = default;

    // Closes the packet queue; queued packets are dropped.
    virtual void stop() = 0;
    virtual bool reserve(uint16_t& tag, boost::shared_ptr<Framing> framing, uint16_t value) = 0;
    virtual void release(uint16_t tag) = 0;
    virtual void addStream(boost::shared_ptr<StreamingInterface> stream) = 0;
    virtual void removeStream(uint16_t tag) = 0;
    virtual bool listen(boost::shared_ptr<Framing> framing, boost::shared_ptr<FramingStreamConfig> config) = 0;
    virtual void stopListen() = 0;
    // Closes every stream of the framing, asynchronously.
    virtual void framingClosed() = 0;
    virtual boost::shared_ptr<StreamingInterface> accept(int ignored) = 0;
    // Queues one received stream packet with its framing and returns at once.
    virtual void put(boost::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet) = 0;
    // Blocks up to ms milliseconds; empty when the stream did not open.
    virtual boost::shared_ptr<StreamingInterface> open(boost::shared_ptr<Framing> framing,
                                                       boost::shared_ptr<FramingStreamConfig> config,
                                                       unsigned int ms) = 0;
    // The new stream at once, with its opening handshake started.
    virtual boost::shared_ptr<StreamingInterface> openAsync(boost::shared_ptr<Framing> framing,
                                                            boost::shared_ptr<FramingStreamConfig> config,
                                                            unsigned int ms) = 0;
    // What the framing's streams have in flight together; none where each
    // stream's own window is the only bound.
    virtual std::shared_ptr<ConnectionFlight> connectionFlight() { return nullptr; }
};

} // namespace zarvo
