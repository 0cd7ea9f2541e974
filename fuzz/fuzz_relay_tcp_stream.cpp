// Fuzz target: the byte stream a relay gateway sends over TCP, cut into
// packets by the relay's packet stream. The first byte sets the capacity of
// every receive, the second and third how the gateway's writes chunk the
// stream, and the rest is the stream, written over loopback while the
// receives run. What arrives must equal a split written here from the
// stream's layout (each packet as long as the big-endian length at its bytes
// 14 and 15, never below 16): the same packets in order, "buffer too small"
// before each packet above the capacity (then received whole), and at the
// end "invalid header" exactly when a length below 16 was met, else the end
// of the stream. Any broken promise aborts.
#include "packet_fuzz_entry.h"

#include "comm/fallback/packet_connection_tcp.h"
#include "util/zarvo_error.h"
#include "fuzz_check.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using zarvo::PacketConnectionTCP;
typedef std::vector<uint8_t> Bytes;

constexpr int invalidHeader = 3;
constexpr int bufferTooSmall = 4;
constexpr size_t setupLength = 3;
// Bounds a writer that finds the socket full.
constexpr int writeTries = 64;

using zarvo_fuzz::check;

// What a receive reports: a packet, "too small" (an empty packet), or the end.
struct Outcome
{
    std::vector<Bytes> events;
    bool invalidHeader = false;
};

Outcome referenceSplit(const Bytes& stream, size_t capacity)
{
    Outcome outcome;
    size_t at = 0;
    while (stream.size() - at >= PacketConnectionTCP::headerLength) {
        const size_t length = size_t(stream[at + 14] << 8 | stream[at + 15]);
        if (length < PacketConnectionTCP::headerLength) {
            outcome.invalidHeader = true;
            break;
        }
        if (stream.size() - at < length)
            break;
        if (length > capacity)
            outcome.events.emplace_back();
        outcome.events.emplace_back(stream.begin() + long(at), stream.begin() + long(at + length));
        at += length;
    }
    return outcome;
}

// Receives until the stream ends; a packet refused as too big for the
// capacity is taken whole by the next receive.
class Receiver
{
public:
    Receiver(PacketConnectionTCP& connection, size_t capacity) : connection_(connection), capacity_(capacity) {}

    void start(size_t capacity)
    {
        connection_.asyncRecvPacket(buffer_.data(), capacity,
                                    [this](const boost::system::error_code& error, size_t length) {
                                        received(error, length);
                                    });
    }
    bool ended() const { return ended_; }
    const Outcome& outcome() const { return outcome_; }

private:
    void received(const boost::system::error_code& error, size_t length)
    {
        const bool ours = error.category() == zarvo::ZarvoErrorCategoryContainer::category();
        if (ours && error.value() == bufferTooSmall) {
            check(length == 0);
            outcome_.events.emplace_back();
            start(buffer_.size());
            return;
        }
        if (error) {
            outcome_.invalidHeader = ours && error.value() == invalidHeader;
            ended_ = true;
            return;
        }
        outcome_.events.emplace_back(buffer_.begin(), buffer_.begin() + long(length));
        start(capacity_);
    }

    PacketConnectionTCP& connection_;
    const size_t capacity_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(PacketConnectionTCP::bufferSize);
    Outcome outcome_;
    bool ended_ = false;
};

void runReady(boost::asio::io_context& io)
{
    while (io.poll() > 0) {
    }
    io.restart();
}

// Writes the chunk as far as the socket takes it while the receiver reads;
// the count written, short when the socket stays full.
size_t writeChunk(tcp::socket& gateway, const uint8_t* bytes, size_t length, boost::asio::io_context& io)
{
    size_t written = 0;
    for (int tries = 0; written < length && tries < writeTries; ++tries) {
        boost::system::error_code error;
        written += gateway.write_some(boost::asio::buffer(bytes + written, length - written), error);
        runReady(io);
    }
    return written;
}

size_t chunkLength(uint16_t pattern, size_t index)
{
    // 1 to 64 bytes, cycling through the pattern's bits.
    return 1 + ((pattern >> (index % 11)) & 0x3F);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zarvo_fuzz::prepareProcessOnce();
    if (size < setupLength)
        return 0;
    const size_t capacity = data[0] < 0x80 ? PacketConnectionTCP::bufferSize : size_t(data[0] - 0x80) * 8;
    const uint16_t pattern = uint16_t(data[1] << 8 | data[2]);
    const Bytes stream(data + setupLength, data + size);

    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    PacketConnectionTCP connection(io);
    bool connected = false;
    connection.asyncConnect(acceptor.local_endpoint(),
                            [&](const boost::system::error_code& error) { connected = !error; });
    tcp::socket gateway(io);
    acceptor.accept(gateway);
    runReady(io);
    check(connected);
    gateway.non_blocking(true);

    Receiver receiver(connection, capacity);
    receiver.start(capacity);
    size_t sent = 0;
    for (size_t index = 0; sent < stream.size() && !receiver.ended(); ++index) {
        const size_t length = std::min(chunkLength(pattern, index), stream.size() - sent);
        const size_t written = writeChunk(gateway, stream.data() + sent, length, io);
        sent += written;
        if (written < length)
            break;
    }
    gateway.shutdown(tcp::socket::shutdown_send);
    // Returns once the receives have ended: nothing else is pending.
    io.run();
    check(receiver.ended());

    const Outcome expected = referenceSplit(Bytes(stream.begin(), stream.begin() + long(sent)), capacity);
    check(receiver.outcome().events == expected.events);
    check(receiver.outcome().invalidHeader == expected.invalidHeader);
    // A refused packet counts as read, as its delivery does.
    check(connection.stats().numread == expected.events.size());
    // The gateway's abortive close leaves no connection in TIME_WAIT: runs
    // after runs would otherwise use up the ephemeral ports.
    gateway.set_option(boost::asio::socket_base::linger(true, 0));
    gateway.close();
    connection.close();
    return 0;
}
