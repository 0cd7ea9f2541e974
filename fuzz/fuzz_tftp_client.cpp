// Fuzz target: what a device's TFTP server answers while the firmware
// updater reads a header file or writes an image. The program moves into a
// network namespace of its own (root only; otherwise every input is
// skipped), where a scripted server on 127.0.0.1:69 answers each datagram of
// the client with the input's replies. The first byte chooses a read (even)
// or a write (odd), the second the read's capacity or the written length;
// then come replies, each a flags byte (1: sent from another port, 2: the
// next reply goes out at once too), a 16-bit length and the bytes. Once the
// script is used up the server answers with an ERROR packet, so that no
// transfer waits for a reply. A transfer that succeeds must have sent what
// the protocol says: a read its RRQ and the ACK of every block, a write its
// WRQ and the data in blocks of 512 bytes ended by an empty block. Any
// broken promise aborts.
#include "private_network.h"

#include "app/client/impl/firmware/datagram_wait.h"
#include "app/client/impl/firmware/tftp_client.h"
#include "fuzz_check.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::udp;
typedef std::vector<uint8_t> Bytes;

enum ReplyFlags : uint8_t { FROM_OTHER_PORT = 1, AND_NEXT = 2 };
enum Opcode : uint8_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5 };

constexpr size_t setupLength = 2;
constexpr size_t largestReply = 1600;
const std::string fileName = "system.bin";

using zarvo_fuzz::check;

Bytes number(uint16_t value) { return {uint8_t(value >> 8), uint8_t(value)}; }

Bytes packet(Opcode opcode, uint16_t block, const uint8_t* data = nullptr, size_t length = 0)
{
    Bytes bytes = number(opcode);
    const Bytes blockBytes = number(block);
    bytes.insert(bytes.end(), blockBytes.begin(), blockBytes.end());
    if (length > 0)
        bytes.insert(bytes.end(), data, data + length);
    return bytes;
}

Bytes request(Opcode opcode)
{
    Bytes bytes = number(opcode);
    bytes.insert(bytes.end(), fileName.begin(), fileName.end());
    bytes.push_back(0);
    const std::string mode = "octet";
    bytes.insert(bytes.end(), mode.begin(), mode.end());
    bytes.push_back(0);
    return bytes;
}

struct Reply
{
    uint8_t flags;
    Bytes bytes;
};

std::vector<Reply> readScript(const uint8_t* data, size_t size)
{
    std::vector<Reply> replies;
    size_t at = 0;
    while (size - at >= 3) {
        const uint8_t flags = data[at];
        const size_t length = std::min<size_t>(size_t(data[at + 1] << 8 | data[at + 2]) % largestReply, size - at - 3);
        replies.push_back({flags, Bytes(data + at + 3, data + at + 3 + length)});
        at += 3 + length;
    }
    return replies;
}

// The device: answers every datagram of the client with the script's next
// replies, one of them at least from port 69; stops at a datagram from the
// control socket.
class ScriptedServer
{
public:
    explicit ScriptedServer(std::vector<Reply> script)
        : script_(std::move(script)),
          device_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), TftpClient::serverPort)),
          other_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          control_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          thread_([this] { run(); })
    {
    }
    ~ScriptedServer()
    {
        if (thread_.joinable())
            finish();
    }
    // Stops the device once it has taken what the client sent, and gives
    // that, a resent datagram counted once.
    std::vector<Bytes> finish()
    {
        control_.send_to(boost::asio::buffer("stop", 4), device_.local_endpoint());
        thread_.join();
        std::vector<Bytes> once;
        for (const Bytes& datagram : received_)
            if (once.empty() || once.back() != datagram)
                once.push_back(datagram);
        return once;
    }

private:
    void run()
    {
        std::vector<uint8_t> buffer(2 * largestReply);
        for (;;) {
            udp::endpoint sender;
            const size_t length = takeDatagram(device_, boost::asio::buffer(buffer), sender);
            if (sender == control_.local_endpoint())
                return;
            received_.emplace_back(buffer.begin(), buffer.begin() + long(length));
            answer(sender);
        }
    }

    void answer(const udp::endpoint& client)
    {
        bool answered = false;
        bool more = true;
        while (more || !answered) {
            if (next_ == script_.size()) {
                device_.send_to(boost::asio::buffer(packet(ERROR, 0)), client);
                return;
            }
            const Reply& reply = script_[next_++];
            udp::socket& from = (reply.flags & FROM_OTHER_PORT) != 0 ? other_ : device_;
            boost::system::error_code ignored;
            from.send_to(boost::asio::buffer(reply.bytes), client, 0, ignored);
            answered = answered || &from == &device_;
            more = (reply.flags & AND_NEXT) != 0;
        }
    }

    std::vector<Reply> script_;
    size_t next_ = 0;
    boost::asio::io_context io_;
    udp::socket device_;
    udp::socket other_;
    udp::socket control_;
    std::vector<Bytes> received_;
    std::thread thread_;
};

// A successful read sent its RRQ and then the ACK of each block in turn, the
// blocks all full but the last. The last ACK goes out without a wait for an
// answer, so it may reach the device after the fuzzer has stopped it.
void checkRead(const std::vector<Bytes>& sent, uint32_t received, uint32_t capacity)
{
    check(received <= capacity);
    const size_t blocks = received / TftpClient::blockSize + 1;
    check(sent.size() == blocks || sent.size() == blocks + 1);
    check(sent[0] == request(RRQ));
    for (size_t block = 1; block < sent.size(); ++block)
        check(sent[block] == packet(ACK, uint16_t(block)));
}

// A successful write sent its WRQ and then the data in full blocks, the rest
// and an empty block.
void checkWrite(const std::vector<Bytes>& sent, const Bytes& data)
{
    std::vector<Bytes> expected = {request(WRQ)};
    uint16_t block = 1;
    for (size_t at = 0; at < data.size(); at += TftpClient::blockSize, ++block) {
        const size_t length = std::min<size_t>(TftpClient::blockSize, data.size() - at);
        expected.push_back(packet(DATA, block, data.data() + at, length));
    }
    expected.push_back(packet(DATA, block));
    check(sent == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < setupLength || !zarvo_fuzz::enterPrivateNetworkOnce("fuzz_tftp_client"))
        return 0;
    const bool write = data[0] % 2 == 1;
    boost::asio::io_context io;
    bool done = false;
    std::vector<Bytes> sent;
    uint32_t received = 0;
    uint32_t capacity = data[1] == 0 ? 1 << 16 : uint32_t(data[1]) * 64;
    Bytes written(size_t(data[1]) * 8);
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = uint8_t(i * 7 + i / 251);
    {
        ScriptedServer server(readScript(data + setupLength, size - setupLength));
        TftpClient client(io, boost::asio::ip::address_v4::loopback());
        if (write) {
            done = client.put(written.data(), uint32_t(written.size()), fileName);
        } else {
            Bytes buffer(capacity);
            done = client.get(fileName, buffer.data(), capacity, received);
        }
        sent = server.finish();
    }
    if (!done)
        return 0;
    if (write)
        checkWrite(sent, written);
    else
        checkRead(sent, received, capacity);
    return 0;
}
