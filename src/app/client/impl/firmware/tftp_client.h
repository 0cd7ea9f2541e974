// Reads and writes one file at a time on a device's TFTP server, as the
// devices speak it: every packet goes to port 69 and only replies from the
// server's address and port 69 are heard; a write always ends with an empty
// DATA block that needs its own ACK. All calls block the calling thread.
#pragma once

#include "app/client/impl/firmware/progress_reporter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

class TftpClient
{
public:
    // The devices answer from the well-known port and expect everything there.
    static constexpr uint16_t serverPort = 69;
    // One DATA block, the most a DATA packet carries; a shorter one ends a
    // read, a longer one fails it.
    static constexpr uint16_t blockSize = 512;
    // Every reply is read with this limit; longer ones are cut.
    static constexpr uint16_t replyLimit = 1500;
    static constexpr int sendsPerPacket = 5;
    static constexpr uint32_t replyWaitMs = 1000;

    // Throws the socket library's error ("open") when no socket can be had.
    TftpClient(boost::asio::io_context& io, const boost::asio::ip::address_v4& server);

    void setProgressReportCallback(std::shared_ptr<IProgressReporter> reporter);
    // Any thread: the running transfer ends with false at its next check.
    void abortTransfer();

    // A socket error while waiting for a reply throws boost::system::system_error.
    bool get(const std::string& fileName, uint8_t* buffer, uint32_t capacity, uint32_t& received);
    bool put(const uint8_t* data, uint32_t length, const std::string& fileName);

    // Waits up to timeoutMs for one datagram from the server, dropping those of
    // other senders; its length, or 0 when none came. Throws on a socket error.
    uint16_t receive(uint8_t* buffer, uint16_t size, uint32_t timeoutMs);

private:
    bool send(const std::vector<uint8_t>& packet);
    // Sends up to sendsPerPacket times until a reply comes; the reply's length
    // in reply_, 0 when none came or a send failed.
    uint16_t exchange(const std::vector<uint8_t>& packet);
    bool replyIsAck(uint16_t length, uint16_t block) const;
    void report(int32_t phase, int32_t value, int32_t total);

    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint server_;
    std::atomic<bool> aborted_{false};
    std::shared_ptr<IProgressReporter> reporter_;
    std::array<uint8_t, replyLimit> reply_{};
};
