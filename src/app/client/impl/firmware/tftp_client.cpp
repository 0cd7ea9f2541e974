/*
 * Transfers files in lock step: each packet is sent by exchange, which repeats it until a reply
 * lands in reply_, and the next packet depends on that reply. get acknowledges DATA blocks until a
 * short one arrives; put sends blocks until the empty one is acknowledged. Both use the one socket
 * and reply_, so only one transfer may run at a time, while abortTransfer may come from another
 * thread. Failures are reported and returned as false; an abort returns false without a report.
 */
#include "app/client/impl/firmware/tftp_client.h"

#include "app/client/impl/firmware/datagram_wait.h"
#include "util/buffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

enum Opcode : uint16_t { rrq = 1, wrq = 2, data = 3, ack = 4 };

// The report phases and values the transfers give.
enum Phase : int32_t { writeStarts = 0, readStarts = 1, progress = 2, complete = 3, failed = 4 };
enum FailureValue : int32_t { finalAckNotSent = 0, writeFailed = 1, readFailed = 2 };

constexpr size_t headerSize = 4;
const std::string transferMode = "octet";

std::vector<uint8_t> request(Opcode opcode, const std::string& fileName)
{
    // The opcode, then both strings with their terminating zero: "system.bin" gives 2 + 10 + 1 + 5
    // + 1 = 19 bytes.
    std::vector<uint8_t> packet(2 + fileName.size() + 1 + transferMode.size() + 1);
    zarvo::OBuffer out(packet.data(), packet.size());
    out.write(uint16_t(opcode));
    out.writeNullTerminatedString(fileName);
    out.writeNullTerminatedString(transferMode);
    return packet;
}

std::vector<uint8_t> ackPacket(uint16_t block)
{
    std::vector<uint8_t> packet(headerSize);
    zarvo::OBuffer out(packet.data(), packet.size());
    out.write(uint16_t(ack));
    out.write(block);
    return packet;
}

std::vector<uint8_t> dataPacket(uint16_t block, const uint8_t* bytes, size_t n)
{
    std::vector<uint8_t> packet(headerSize + n);
    zarvo::OBuffer out(packet.data(), packet.size());
    out.write(uint16_t(data));
    out.write(block);
    out.write(bytes, n);
    return packet;
}

// The opcode and block number of a reply of at least 4 bytes.
std::pair<uint16_t, uint16_t> replyHeader(const uint8_t* reply)
{
    // Reads 4 bytes unconditionally, so callers test the reply's length first.
    zarvo::IBuffer in(reply, headerSize);
    uint16_t opcode = 0;
    uint16_t block = 0;
    in.read(opcode);
    in.read(block);
    return {opcode, block};
}

} // namespace

TftpClient::TftpClient(boost::asio::io_context& io, const boost::asio::ip::address_v4& server)
    : socket_(io, boost::asio::ip::udp::v4()), server_(server, serverPort)
{
}

void TftpClient::setProgressReportCallback(std::shared_ptr<IProgressReporter> reporter)
{
    reporter_ = std::move(reporter);
}

void TftpClient::abortTransfer()
{
    // Only sets a flag that get and put test between packets. An exchange under way runs to its
    // end first, which can take 5 sends of 1000 ms each.
    aborted_ = true;
}

bool TftpClient::get(const std::string& fileName, uint8_t* buffer, uint32_t capacity, uint32_t& received)
{
    aborted_ = false;
    received = 0;
    report(readStarts, -1, -1);
    uint16_t length = exchange(request(rrq, fileName));
    // Block numbers start at 1 and wrap from 65535 to 0.
    for (uint16_t expected = 1;; ++expected) {
        if (aborted_)
            return false;
        // The length test comes first: it catches the 0 of a failed exchange and keeps replyHeader
        // off stale bytes. Any other opcode or block number ends the read.
        if (length < headerSize || replyHeader(reply_.data()) != std::make_pair(uint16_t(data), expected)) {
            report(failed, readFailed, -1);
            return false;
        }
        const uint32_t n = length - headerSize;
        // A DATA packet carries at most one block: a longer one is no block of
        // this file, and nothing of it is stored or acknowledged.
        if (n > blockSize || n > capacity - received) {
            report(failed, readFailed, -1);
            return false;
        }
        // Copied before the next exchange, which overwrites reply_.
        std::memcpy(buffer + received, reply_.data() + headerSize, n);
        received += n;
        report(progress, int32_t(received), -1);
        // A file of 1000 bytes ends with its second block of 488; one of 1024 bytes needs a third,
        // empty block to end.
        if (n != blockSize) {
            // The last block: its ACK goes out once, the server does not answer it.
            if (!send(ackPacket(expected))) {
                report(failed, finalAckNotSent, -1);
                return false;
            }
            report(complete, -1, -1);
            return true;
        }
        length = exchange(ackPacket(expected));
    }
}

bool TftpClient::put(const uint8_t* bytes, uint32_t length, const std::string& fileName)
{
    aborted_ = false;
    report(writeStarts, -1, -1);
    // The server accepts a write request with an ACK of block 0; data starts at block 1.
    if (!replyIsAck(exchange(request(wrq, fileName)), 0)) {
        report(failed, writeFailed, -1);
        return false;
    }
    if (aborted_)
        return false;
    uint32_t sent = 0;
    for (uint16_t block = 1;; ++block) {
        // Becomes 0 once everything is sent: 1000 bytes go out as 512, 488 and 0. sent never
        // exceeds length, so the subtraction can't wrap.
        const uint32_t n = std::min<uint32_t>(length - sent, blockSize);
        // A device commits the image only after the empty block that follows
        // the data, so that block must be acknowledged as its own.
        if (!replyIsAck(exchange(dataPacket(block, bytes + sent, n)), block)) {
            report(failed, writeFailed, -1);
            return false;
        }
        if (n == 0) {
            report(complete, -1, -1);
            return true;
        }
        sent += n;
        report(progress, int32_t(sent), int32_t(length));
        if (aborted_)
            return false;
    }
}

uint16_t TftpClient::receive(uint8_t* buffer, uint16_t size, uint32_t timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole call, so a stream of foreign datagrams can't prolong the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Datagrams of other senders are dropped and the wait goes on for the
    // time left.
    for (;;) {
        // Rounded up, so that 0.4 ms left still waits 1 ms rather than 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (!datagramArrives(socket_, std::max(left, std::chrono::milliseconds(0))))
            return 0;
        boost::asio::ip::udp::endpoint sender;
        const size_t length = takeDatagram(socket_, boost::asio::buffer(buffer, size), sender);
        // Address and port must both match.
        if (sender == server_)
            return uint16_t(length);
    }
}

bool TftpClient::send(const std::vector<uint8_t>& packet)
{
    boost::system::error_code error;
    socket_.send_to(boost::asio::buffer(packet), server_, 0, error);
    return !error;
}

uint16_t TftpClient::exchange(const std::vector<uint8_t>& packet)
{
    // Only silence leads to a resend. A failed send gives up at once, and any reply from the
    // server is returned for the caller to judge.
    for (int sends = 0; sends < sendsPerPacket; ++sends) {
        if (!send(packet))
            return 0;
        const uint16_t length = receive(reply_.data(), replyLimit, replyWaitMs);
        if (length > 0)
            return length;
    }
    return 0;
}

bool TftpClient::replyIsAck(uint16_t length, uint16_t block) const
{
    // An ACK is exactly 4 bytes long; the length test also rejects the 0 of a failed exchange
    // before reply_ is read.
    return length == headerSize && replyHeader(reply_.data()) == std::make_pair(uint16_t(ack), block);
}

void TftpClient::report(int32_t phase, int32_t value, int32_t total)
{
    if (reporter_)
        reporter_->reportProgress(phase, value, total);
}
