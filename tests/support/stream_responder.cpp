/*
 * Plays the server side of streams that clients open over a framing. A packet with an unknown tag
 * reaches streamForUnknownTag, and if it carries a SYN window, a new stream is started as
 * responder and given to a tunnel command handler or to a Session. A Session reads (and may echo)
 * while it writes its pattern, and releases the stream once both sides have ended. What it read
 * goes to the responder, which wakes waiting tests. ScopedStreamResponder has the factory make
 * such responders for the server role while it lives.
 */
#include "support/stream_responder.h"

#include "comm/packet/packet.h"
#include "comm/packet/payloadwindow.h"
#include "comm/streaming/streamc.h"
#include "support/tunnel_command_handler.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <random>

namespace zarvo {

using boost::placeholders::_1;
using boost::placeholders::_2;

// The standard fixes the output of mt19937, so the same seed gives the same bytes anywhere and a
// test can rebuild what it expects to receive. Each byte is the low 8 bits of one draw.
std::vector<uint8_t> streamPattern(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> pattern(bytes);
    std::mt19937 random(seed);
    for (uint8_t& byte : pattern)
        byte = static_cast<uint8_t>(random());
    return pattern;
}

FramingStreamConfig defaultFramingStreamConfig()
{
    FramingStreamConfig config;
    config.recvPacketSize = config.xmitPacketSize = 1400;
    config.recvWinSize = config.xmitWinSize = 1000;
    config.maxRetrans = 12;
    config.timeoutMsec = 1000;
    config.enableWSRF = config.enableSACK = true;
    return config;
}

namespace {

// A discarding sink reads as much at once as the benchmarks' TCP sinks do.
constexpr size_t discardingReadBytes = 1 << 16;

} // namespace

// One accepted stream and its service. Completions keep it alive; it holds
// its stream weakly, as the stream holds its pending completions: a stream
// nobody releases (an io service ended under it) then takes its session
// along instead of keeping both alive.
class StreamResponder::Session : public boost::enable_shared_from_this<Session>
{
public:
    Session(const boost::shared_ptr<StreamC>& stream, const StreamService& service,
            boost::weak_ptr<StreamResponder> owner)
        : stream_(stream), service_(service), owner_(std::move(owner)), timer_(ZarvoIoServiceSingleton::instance()),
          buffer_(service.discard ? discardingReadBytes : 8192)
    {
    }

    // Separate from the constructor because the completions bind shared_from_this, which works
    // only once a shared_ptr owns the session.
    void start()
    {
        // With closeWhenWritten the read side counts as ended from the start, so the end of the
        // write alone releases the stream. Reading goes on beside it.
        readDone_ = service_.closeWhenWritten;
        read();
        if (service_.sourceBytes == 0) {
            writeDone_ = true;
            return;
        }
        // Kept in a member, so that the bytes outlive this call while the write is pending.
        out_ = streamPattern(service_.sourceBytes, service_.seed);
        writeWhenOpen();
    }

private:
    // The stream opens when the client acknowledges; until then it cannot be written.
    void writeWhenOpen()
    {
        boost::shared_ptr<StreamC> stream = stream_.lock();
        if (stream && stream->isOpen()) {
            stream->asyncWriteAll(out_.data(), out_.size(), boost::bind(&Session::written, shared_from_this(), _1, _2));
            return;
        }
        // Gives up after 20000 waits of at least 1 ms, so not before 20 s. Giving up counts as the
        // end of the write side; otherwise the session could never release its stream.
        if (!stream || stream->isClosed() || ++openPolls_ > 20000) {
            written({}, 0);
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(1));
        timer_.async_wait(boost::bind(&Session::writeWhenOpen, shared_from_this()));
    }

    void read()
    {
        // Once the stream is gone no read is queued, and so no further completion holds the
        // session for reading.
        if (boost::shared_ptr<StreamC> stream = stream_.lock())
            stream->asyncReadSome(buffer_.data(), buffer_.size(),
                                  boost::bind(&Session::onRead, shared_from_this(), _1, _2));
    }

    void onRead(const boost::system::error_code& error, size_t bytes)
    {
        // The end of the stream arrives here as an error too. No further read follows, so
        // received_ can be moved out. A discarding session reports its count with an empty vector;
        // an echoing one reports 0 bytes, as its branch below counts nothing.
        if (error) {
            if (boost::shared_ptr<StreamResponder> owner = owner_.lock())
                owner->finished(std::move(received_), receivedCount_);
            done(readDone_);
            return;
        }
        // Reached only by a service with both tunnel and echo, since streamForUnknownTag gives a
        // plain tunnel straight to the handler. The first bytes decide: a command passes the
        // stream to the handler and this session stops reading, anything else is echoed. opened_
        // is set first, so that later bytes which look like a command are still echoed as data.
        if (service_.tunnel && !opened_) {
            opened_ = true;
            boost::shared_ptr<StreamC> stream = stream_.lock();
            if (stream && TunnelCommandHandler::opensWithCommand(buffer_.data(), bytes)) {
                boost::make_shared<TunnelCommandHandler>(stream)->startWith(buffer_.data(), bytes);
                return;
            }
        }
        if (!service_.echo) {
            receivedCount_ += bytes;
            if (!service_.discard)
                received_.insert(received_.end(), buffer_.begin(), buffer_.begin() + static_cast<long>(bytes));
            read();
            return;
        }
        boost::shared_ptr<StreamC> stream = stream_.lock();
        if (!stream)
            return;
        // The next read waits for echoWritten, so one chunk of at most 8192 bytes is under way at
        // a time and echoed_ is not overwritten during its write.
        echoed_.assign(buffer_.begin(), buffer_.begin() + static_cast<long>(bytes));
        stream->asyncWriteAll(echoed_.data(), echoed_.size(), boost::bind(&Session::echoWritten, shared_from_this(), _1, _2));
    }

    void echoWritten(const boost::system::error_code& error, size_t)
    {
        // A failed echo ends the read side without a report to the responder, so
        // waitForFinishedReads does not count this stream.
        if (error) {
            done(readDone_);
            return;
        }
        read();
    }

    // A failed write ends its side just as a complete one does; the error is not passed on.
    void written(const boost::system::error_code&, size_t) { done(writeDone_); }

    // Takes the flag by reference so that setting it and testing both happen under one lock. When
    // the two sides end at the same time, only the later one sees both flags set. closing_ keeps
    // the release to one call: with closeWhenWritten the write releases the stream, and the read's
    // end comes here afterwards.
    void done(bool& part)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        part = true;
        if (readDone_ && writeDone_ && !closing_) {
            closing_ = true;
            if (boost::shared_ptr<StreamC> stream = stream_.lock())
                stream->releaseWhenClosed();
        }
    }

    boost::weak_ptr<StreamC> stream_;
    StreamService service_;
    boost::weak_ptr<StreamResponder> owner_;
    boost::asio::steady_timer timer_;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> echoed_;
    std::vector<uint8_t> received_;
    size_t receivedCount_ = 0;
    unsigned openPolls_ = 0;
    // Whether the stream's first bytes were read.
    bool opened_ = false;
    std::mutex mutex_;
    bool readDone_ = false;
    bool writeDone_ = false;
    bool closing_ = false;
};

boost::shared_ptr<StreamResponder> StreamResponder::create(const StreamService& service,
                                                           const FramingStreamConfig& config)
{
    return boost::shared_ptr<StreamResponder>(new StreamResponder(service, config));
}

StreamResponder::StreamResponder(const StreamService& service, const FramingStreamConfig& config)
    : service_(service), config_(config)
{
}

boost::shared_ptr<StreamC> StreamResponder::streamForUnknownTag(const boost::shared_ptr<Framing>& framing,
                                                                const Packet& packet)
{
    std::shared_ptr<PayloadWindow> window = packet.payloads().getPayloadTyped<PayloadWindow>(Payload::WINDOW);
    const uint8_t* body = nullptr;
    size_t length = 0;
    zarvo_win_info info = {};
    // Tested in this order because each step needs the one before. The length is checked before
    // the cast, which would turn 65537 into 1. Packets without a readable SYN go to the base
    // class, so a late packet of a stream that is gone opens no new one.
    if (!window || !window->getWindowInfo(&body, &length) || length > UINT16_MAX ||
        !zarvo_stream_read_window(body, static_cast<uint16_t>(length), &info) || info.type != ZARVO_WIN_SYN)
        return FramingStreamManagerC::streamForUnknownTag(framing, packet);
    boost::shared_ptr<StreamC> stream = StreamC::create(framing, packet.tag());
    // The stream has to be a running responder before a Session gets it, as start queues a read at
    // once.
    stream->startResponder(config_);
    boost::shared_ptr<StreamResponder> self = boost::static_pointer_cast<StreamResponder>(shared_from_this());
    if (service_.tunnel && !service_.echo)
        boost::make_shared<TunnelCommandHandler>(stream)->start();
    else
        boost::make_shared<Session>(stream, service_, self)->start();
    // Locked only now: the session already runs, and its end may call finished, which takes the
    // same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    ++accepted_;
    return stream;
}

void StreamResponder::finished(std::vector<uint8_t> received, size_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Both lists grow together under the lock, so one index means the same stream in each. The
    // order is that in which reads ended, not that in which streams were accepted.
    finished_.push_back(std::move(received));
    finishedCounts_.push_back(count);
    finishedChanged_.notify_all();
}

std::vector<size_t> StreamResponder::finishedByteCounts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finishedCounts_;
}

std::vector<std::vector<uint8_t>> StreamResponder::finishedReads()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

bool StreamResponder::waitForFinishedReads(size_t count, unsigned ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting, so reads that ended earlier count and a count of 0
    // returns true at once. False means that the time ran out.
    return finishedChanged_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return finished_.size() >= count; });
}

size_t StreamResponder::acceptedStreams()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

ScopedStreamResponder::ScopedStreamResponder(const StreamService& service, const FramingStreamConfig& config)
{
    // The creator holds this, so it must not be called after this object is gone; the destructor
    // takes it out again. Managers for the client role are made by FramingStreamManagerC as usual.
    previous_ = FramingStreamManagerCFactory::setCreator(
        [this, service, config](const std::string& name, bool clientRole) -> boost::shared_ptr<FramingStreamManager> {
            if (clientRole)
                return FramingStreamManagerC::create(name, clientRole);
            boost::shared_ptr<StreamResponder> responder = StreamResponder::create(service, config);
            std::lock_guard<std::mutex> lock(mutex_);
            // Kept here as well, so that a test can still ask a responder for its results after
            // the connection has dropped it.
            responders_.push_back(responder);
            return responder;
        });
}

ScopedStreamResponder::~ScopedStreamResponder()
{
    // Nested objects must end in reverse order. If the outer one went first, the inner one would
    // put back the outer's creator, which points to a destroyed object.
    FramingStreamManagerCFactory::setCreator(previous_);
}

std::vector<boost::shared_ptr<StreamResponder>> ScopedStreamResponder::responders()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return responders_;
}

} // namespace zarvo
