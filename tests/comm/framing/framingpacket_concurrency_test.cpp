// Requests that hold the framing mutex while they retransmit, a device that
// streams stream-tag packets meanwhile, and a user close racing the
// keep-alive's close: nothing may wait for anything else for good, and the
// device gets exactly one UDT_CLOSED. A watchdog turns a deadlock into a
// failed run instead of a hung one. Senders on several threads, which
// encrypt side by side while the receive loop checks what the device sends:
// their packets reach the transceiver in the order of their sequence
// numbers, and the device's packets reach the stream manager whole.
#include "comm/framing/framingpacket.h"

#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "support/deadline_action.h"
#include "support/linked_device.h"
#include "support/device_peer.h"
#include "support/fake_transceiver.h"
#include "support/framing_fakes.h"
#include "support/packet_fixtures.h"
#include "support/test_file_selection.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zarvo::LinkedDevice;
using zarvo::FakeTransceiver;
using zarvo::Framing;
using zarvo::PacketFraming;
typedef std::vector<uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;

ZARVO_TEST_FILE_ENVIRONMENT(new zarvo::PacketTestEnvironment);

const int iterations = 20;

// Answers every second request at once, so that the others retransmit,
// and sends a stream packet between requests.
void runDevice(LinkedDevice& device, const std::atomic<bool>& stop)
{
    const Bytes segment = {'s', 'e', 'g'};
    const auto end = Clock::now() + zarvo::test::boundedWait;
    int requests = 0;
    while (!stop && Clock::now() < end) {
        device.send(0x1005, segment);
        LinkedDevice::Received request;
        if (!device.receive(request, 2ms) || request.tag != 0)
            continue;
        if (++requests % 2 == 0)
            device.send(0, request.data, &request.seq);
    }
}

void runRequests(PacketFraming& framing, const std::atomic<bool>& stop)
{
    const auto end = Clock::now() + zarvo::test::boundedWait;
    while (!stop && Clock::now() < end) {
        uint8_t buffer[32] = {'q', 'r'};
        size_t replyLength = 0;
        const Framing::result_t result = framing.sendRecv(buffer, sizeof buffer, 2, replyLength, 60, 20);
        if (result == Framing::SEND_FAIL || result == Framing::CLOSED)
            return;
    }
}

TEST(PacketFramingConcurrencyTest, RequestsStreamPacketsAndOverlappingClosesNeverDeadlock)
{
    // Ends the process when the test has not finished in time.
    zarvo::DeadlineAction watchdog(120s, [] {
        std::fprintf(stderr, "watchdog: no progress, the framing is deadlocked\n");
        std::abort();
    });
    zarvo::ScopedRecordingStreamManagers managers;
    for (int i = 0; i < iterations; ++i) {
        SCOPED_TRACE("iteration " + std::to_string(i));
        FakeTransceiver::Settings settings;
        settings.connectAtOnce = true;
        settings.keepAliveInterval = 20;
        settings.keepAliveTimeOut = 1000;
        auto client = FakeTransceiver::create("race", settings);
        auto deviceEnd = FakeTransceiver::create("device", {});
        FakeTransceiver::join(client, deviceEnd);
        const auto ends = zarvo::dataPhaseEnds(zarvo::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
        auto framing = PacketFraming::create("race", true, ends.client, client, nullptr, nullptr);
        ASSERT_TRUE(zarvo::test::waitUntil([&] { return framing->isUnique(); }));
        LinkedDevice device(ends.device, deviceEnd);

        std::atomic<bool> stop{false};
        std::thread deviceThread([&] { runDevice(device, stop); });
        std::thread requestThread([&] { runRequests(*framing, stop); });
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 7 * i));

        zarvo::test::Latch go;
        std::thread userClose([&] {
            go.wait();
            EXPECT_EQ(Framing::CLOSED, framing->framingClose());
        });
        std::thread keepAliveClose([&] {
            go.wait();
            framing->onKeepAliveTimeOut();
        });
        go.open();
        userClose.join();
        keepAliveClose.join();
        requestThread.join();
        stop = true;
        deviceThread.join();

        const std::vector<Bytes> controls = device.controlMessages(client->handedOver());
        EXPECT_EQ(1, std::count(controls.begin(), controls.end(), Bytes({0, 0, 0, 2})));
        // A packet in dispatch while the close ran may still reach a manager.
        EXPECT_TRUE(zarvo::test::waitUntil([&] {
            for (const auto& manager : managers.made())
                manager->clearPuts();
            return framing.use_count() == 1;
        }));
    }
}

// The data of a stream packet a stream manager was given.
Bytes routedData(const zarvo::RecordingStreamManager::Put& put)
{
    const auto crypto = put.second->payloads().getPayloadTyped<zarvo::PayloadCrypto>(zarvo::Payload::CRYPTO);
    if (!crypto)
        return {};
    const zarvo::SharedBytes& data = crypto->getSharedData();
    return Bytes(data.data(), data.data() + data.size());
}

// The relay passes packets on as they come and the engine does not resend
// them there: a packet handed over after one with a higher number would
// arrive out of order for good. Checking a received packet runs beside the
// senders, on state of its own.
TEST(PacketFramingConcurrencyTest, ConcurrentSendersHandOverInSequenceOrder)
{
    const int senders = 4;
    const int packetsEach = 150;
    const int deviceSegments = 300;
    zarvo::ScopedRecordingStreamManagers managers;
    FakeTransceiver::Settings settings;
    settings.connectAtOnce = true;
    auto client = FakeTransceiver::create("order", settings);
    auto deviceEnd = FakeTransceiver::create("device", {});
    FakeTransceiver::join(client, deviceEnd);
    const auto ends = zarvo::dataPhaseEnds(zarvo::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    auto framing = PacketFraming::create("order", true, ends.client, client, nullptr, nullptr);
    ASSERT_TRUE(zarvo::test::waitUntil([&] { return framing->isUnique(); }));
    LinkedDevice device(ends.device, deviceEnd);

    zarvo::test::Latch go;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        go.wait();
        for (int k = 0; k < deviceSegments; ++k)
            device.send(0x1005, Bytes(600, static_cast<uint8_t>(k)));
    });
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([&, s] {
            go.wait();
            for (int k = 0; k < packetsEach; ++k) {
                // A segment of its own per packet, as the stream engine keeps them.
                Bytes segment(1200, static_cast<uint8_t>(s));
                zarvo::OBuffer data(segment.data(), segment.size());
                data.skip(segment.size());
                Framing::PayloadVector none;
                EXPECT_EQ(Framing::OK, framing->send(data, 0x1001, true, none));
            }
        });
    go.open();
    for (auto& thread : threads)
        thread.join();

    const std::vector<Bytes> sent = client->handedOver();
    ASSERT_EQ(size_t(senders * packetsEach), sent.size());
    for (size_t k = 0; k < sent.size(); ++k) {
        const auto packet = zarvo::receivedPacket(sent[k]);
        ASSERT_TRUE(packet->isHeaderValid());
        EXPECT_EQ(k, packet->sequence()) << "hand-over " << k;
        // The integrity tag covers the number the packet carries.
        EXPECT_TRUE(ends.device->decryptOne(packet, zarvo::CryptoHelper::FROM_PEER)) << "hand-over " << k;
    }
    const auto routed = [&] {
        std::vector<zarvo::RecordingStreamManager::Put> all;
        for (const auto& manager : managers.made())
            for (const auto& put : manager->puts())
                all.push_back(put);
        return all;
    };
    ASSERT_TRUE(zarvo::test::waitUntil([&] { return routed().size() == size_t(deviceSegments); }));
    const auto puts = routed();
    for (int k = 0; k < deviceSegments; ++k)
        EXPECT_EQ(Bytes(600, static_cast<uint8_t>(k)), routedData(puts[k])) << "device packet " << k;
    framing->framingClose();
}

} // namespace
