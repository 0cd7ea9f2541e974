// The device side of the stream protocol for tests: a device-side stream
// manager that answers a SYN on an unknown tag with a stream of its own (the
// engine in the responder role) and hands that stream to a test service.
// ScopedStreamResponder installs it for every framing of device role.
#pragma once

#include "comm/streaming/framingstreamconfig.h"
#include "comm/streaming/framingstreammanagercfactory.h"
#include "comm/streaming/framingstreammanagerc.h"

#include <boost/shared_ptr.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zarvo {

// What the responder does with each stream it accepts: sends sourceBytes of
// a seeded pattern, and reads everything the client sends, keeping it,
// counting it only or echoing it back. It closes once both directions are
// done.
struct StreamService
{
    size_t sourceBytes = 0;
    bool echo = false;
    // Counts what it reads and keeps nothing: a sink for benchmarks, which
    // should cost no more than reading.
    bool discard = false;
    // Closes once written, without waiting for the client to close.
    bool closeWhenWritten = false;
    uint32_t seed = 1;
    // Plays a tunnel's device end instead (TunnelCommandHandler); with
    // echo, for the streams that open with a tunnel command, as a device
    // that offers both.
    bool tunnel = false;

    static StreamService tunnelling()
    {
        StreamService service;
        service.tunnel = true;
        return service;
    }
    static StreamService echoingOrTunnelling()
    {
        StreamService service = echoing();
        service.tunnel = true;
        return service;
    }
    static StreamService sink() { return StreamService(); }
    static StreamService discarding()
    {
        StreamService service;
        service.discard = true;
        return service;
    }
    static StreamService echoing()
    {
        StreamService service;
        service.echo = true;
        return service;
    }
    static StreamService source(size_t bytes, uint32_t seed = 1)
    {
        StreamService service;
        service.sourceBytes = bytes;
        service.seed = seed;
        return service;
    }
    static StreamService sourceThenClose(size_t bytes)
    {
        StreamService service = source(bytes);
        service.closeWhenWritten = true;
        return service;
    }
};

// The bytes a source of that seed sends.
std::vector<uint8_t> streamPattern(size_t bytes, uint32_t seed);

class StreamResponder : public FramingStreamManagerC
{
public:
    static boost::shared_ptr<StreamResponder> create(const StreamService& service, const FramingStreamConfig& config);

    // Bytes received on streams whose read side has ended, in their order
    // (empty for a discarding service).
    std::vector<std::vector<uint8_t>> finishedReads();
    // How many bytes each of those streams received, in the same order.
    std::vector<size_t> finishedByteCounts();
    // Waits up to ms for count streams to finish reading.
    bool waitForFinishedReads(size_t count, unsigned ms);
    size_t acceptedStreams();

private:
    StreamResponder(const StreamService& service, const FramingStreamConfig& config);
    boost::shared_ptr<StreamC> streamForUnknownTag(const boost::shared_ptr<Framing>& framing,
                                                   const Packet& packet) override;
    void finished(std::vector<uint8_t> received, size_t count);

    class Session;

    StreamService service_;
    FramingStreamConfig config_;
    std::mutex mutex_;
    std::condition_variable finishedChanged_;
    std::vector<std::vector<uint8_t>> finished_;
    std::vector<size_t> finishedCounts_;
    size_t accepted_ = 0;
};

// The client's defaults: 1400-byte segments, windows of 1000, 12 retransmissions, 1000 ms, both options.
FramingStreamConfig defaultFramingStreamConfig();

// While it lives, framings of device role get the responder and every other
// framing the client's stream manager. Scopes nest: end one before the next begins.
class ScopedStreamResponder
{
public:
    explicit ScopedStreamResponder(const StreamService& service,
                                   const FramingStreamConfig& config = defaultFramingStreamConfig());
    ~ScopedStreamResponder();
    ScopedStreamResponder(const ScopedStreamResponder&) = delete;
    ScopedStreamResponder& operator=(const ScopedStreamResponder&) = delete;

    // The responders made so far, oldest first.
    std::vector<boost::shared_ptr<StreamResponder>> responders();

private:
    FramingStreamManagerCFactory::Creator previous_;
    std::mutex mutex_;
    std::vector<boost::shared_ptr<StreamResponder>> responders_;
};

} // namespace zarvo
