// The TFTP side of a device, played from a script: for each step it waits for
// the datagram the client should send, then sends the step's replies from port
// 69 (or from another port). It records every datagram it gets, so a test
// compares the exact bytes on the wire with the script's.
#pragma once

#include "app/client/impl/firmware/datagram_wait.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zarvo {
namespace test {

// Packets as the devices send and expect them.
inline std::string tftpNumber(uint16_t value)
{
    return std::string{char(value >> 8), char(value & 0xFF)};
}
inline std::string tftpRequest(uint16_t opcode, const std::string& name)
{
    return tftpNumber(opcode) + name + std::string(1, '\0') + "octet" + std::string(1, '\0');
}
inline std::string tftpRrq(const std::string& name) { return tftpRequest(1, name); }
inline std::string tftpWrq(const std::string& name) { return tftpRequest(2, name); }
inline std::string tftpData(uint16_t block, const std::string& bytes) { return tftpNumber(3) + tftpNumber(block) + bytes; }
inline std::string tftpAck(uint16_t block) { return tftpNumber(4) + tftpNumber(block); }
inline std::string tftpError(uint16_t code, const std::string& text)
{
    return tftpNumber(5) + tftpNumber(code) + text + std::string(1, '\0');
}

struct TftpReply
{
    std::string bytes;
    bool fromOtherPort = false;
};

struct TftpStep
{
    std::string expected;
    std::vector<TftpReply> replies;
};

// A device that serves `content` as `name`: blocks of 512 bytes, ended by a
// shorter one (an empty one after a full block).
inline std::vector<TftpStep> deviceRead(const std::string& name, const std::string& content)
{
    std::vector<TftpStep> steps;
    std::string expected = tftpRrq(name);
    for (size_t block = 1;; ++block) {
        const std::string part = content.substr(std::min(content.size(), (block - 1) * 512), 512);
        steps.push_back({expected, {{tftpData(uint16_t(block), part)}}});
        expected = tftpAck(uint16_t(block));
        if (part.size() < 512)
            break;
    }
    steps.push_back({expected, {}});
    return steps;
}

// A device that takes `content` as `name` as the client writes it: blocks of
// 512 bytes, the rest, then an empty block, each acknowledged.
inline std::vector<TftpStep> deviceWrite(const std::string& name, const std::string& content)
{
    std::vector<TftpStep> steps{{tftpWrq(name), {{tftpAck(0)}}}};
    for (size_t block = 1;; ++block) {
        const std::string part = content.substr(std::min(content.size(), (block - 1) * 512), 512);
        steps.push_back({tftpData(uint16_t(block), part), {{tftpAck(uint16_t(block))}}});
        if (part.empty())
            break;
    }
    return steps;
}

inline std::vector<std::string> expectedDatagrams(const std::vector<TftpStep>& steps)
{
    std::vector<std::string> datagrams;
    for (const TftpStep& step : steps)
        datagrams.push_back(step.expected);
    return datagrams;
}

class ScriptedTftpDevice
{
public:
    // Listens on 127.0.0.1:69 at once. Each reply waits `replyDelay` first,
    // so that a test can watch the states between packets.
    explicit ScriptedTftpDevice(std::vector<TftpStep> steps,
                                std::chrono::milliseconds replyDelay = std::chrono::milliseconds(0))
        : steps_(std::move(steps)),
          replyDelay_(replyDelay),
          device_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 69}),
          other_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}),
          thread_([this] { run(); })
    {
    }
    ~ScriptedTftpDevice() { stop(); }

    // Lets late datagrams arrive for `grace`, stops, and gives every datagram
    // the device got on port 69, in order.
    std::vector<std::string> finish(std::chrono::milliseconds grace = std::chrono::milliseconds(50))
    {
        std::this_thread::sleep_for(grace);
        stop();
        return received_;
    }
    // What reached the other port (nothing should: it is not the server).
    std::vector<std::string> otherPortReceived() { return takeAll(other_); }

private:
    // A bound for every wait, so that a client that stops sending does not
    // keep the device waiting; the client's own retry wait is 1 s.
    static constexpr auto stepLimit = std::chrono::seconds(3);
    static constexpr auto stopPoll = std::chrono::milliseconds(10);

    void stop()
    {
        stopped_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    void run()
    {
        // Off the script the device falls silent and only records.
        for (const TftpStep& step : steps_) {
            if (next(stepLimit) != step.expected)
                break;
            for (const TftpReply& reply : step.replies) {
                std::this_thread::sleep_for(replyDelay_);
                send(reply);
            }
        }
        while (!stopped_)
            next(stopPoll);
    }

    // The next datagram on port 69, recorded; empty when none came in time.
    std::string next(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!stopped_ && std::chrono::steady_clock::now() < deadline) {
            if (!datagramArrives(device_, stopPoll))
                continue;
            std::array<char, 2000> bytes{};
            boost::asio::ip::udp::endpoint sender;
            const size_t n = takeDatagram(device_, boost::asio::buffer(bytes), sender);
            client_ = sender;
            received_.emplace_back(bytes.data(), n);
            return received_.back();
        }
        return "";
    }

    void send(const TftpReply& reply)
    {
        boost::asio::ip::udp::socket& from = reply.fromOtherPort ? other_ : device_;
        from.send_to(boost::asio::buffer(reply.bytes), client_);
    }

    static std::vector<std::string> takeAll(boost::asio::ip::udp::socket& socket)
    {
        std::vector<std::string> datagrams;
        while (datagramArrives(socket, std::chrono::milliseconds(0))) {
            std::array<char, 2000> bytes{};
            boost::asio::ip::udp::endpoint sender;
            datagrams.emplace_back(bytes.data(), takeDatagram(socket, boost::asio::buffer(bytes), sender));
        }
        return datagrams;
    }

    std::vector<TftpStep> steps_;
    std::chrono::milliseconds replyDelay_;
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket device_;
    boost::asio::ip::udp::socket other_;
    boost::asio::ip::udp::endpoint client_;
    std::atomic<bool> stopped_{false};
    std::vector<std::string> received_;
    std::thread thread_;
};

} // namespace test
} // namespace zarvo
