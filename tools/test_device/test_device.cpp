#include "test_device/test_device.h"

#include "comm/handshake/cryptohelper.h"
#include "comm/packet/header.h"
#include "comm/packet/payload.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <iterator>
#include <random>

namespace zarvo_test {

namespace {

uint32_t readU32(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
           uint32_t(bytes[at + 3]);
}

// Discovery info keys: the unencrypted exchange (4) and the pre-shared-key exchange (6).
zarvo::MicroInfo bothExchanges()
{
    zarvo::MicroInfo info;
    info[4] = "1";
    info[6] = "1";
    return info;
}

const uint8_t dataPhaseVersion = 2;
// How many of its latest datagrams the device keeps for a spray.
const size_t keptSent = 8;
// A data-phase code (bit 0x0008 set) that names no cipher.
const zarvo::CryptoContext::code_t unknownCode = 0x7F0A;
// Data phases alive at once; a new one beyond ends the oldest, so that
// datagrams under made-up session identifiers cannot pile them up.
const size_t maxDataPhases = 64;

} // namespace

TestDevice::TestDevice(const std::string& deviceId, const zarvo::StreamService& streams, uint16_t discoveryPort,
                       const std::array<uint8_t, 16>& key)
    : streams_(streams), lan_(deviceId, key, discoveryPort)
{
    lan_.setDiscoveryAnswer(deviceId, bothExchanges());
    lan_.setDataPhase(
        [this](const UdpEndpoint& from, std::vector<uint8_t> datagram) { received(from, std::move(datagram)); },
        [this] { handOverReceived(); });
}

TestDevice::~TestDevice()
{
    lan_.setDataPhase({});
    std::lock_guard<std::mutex> lock(mutex_);
    endDataPhases();
}

void TestDevice::announce(const zarvo::MicroInfo& items)
{
    zarvo::MicroInfo info = bothExchanges();
    for (const auto& item : items)
        info[item.first] = item.second;
    lan_.setDiscoveryAnswer(lan_.discovered().deviceId, info);
}

const DeviceRpcAnswerer& TestDevice::answerRpc(const std::string& interfaceXml, const std::string& fixtureJson)
{
    auto rpc = std::make_unique<DeviceRpcAnswerer>(interfaceXml, fixtureJson);
    std::lock_guard<std::mutex> lock(mutex_);
    forgetEndedDataPhases();
    for (const auto& phase : dataPhases_)
        rpc->serve(phase.second.framing);
    rpc_ = std::move(rpc);
    return *rpc_;
}

int TestDevice::dataPhases()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return startedDataPhases_;
}

size_t TestDevice::openDataPhases()
{
    std::lock_guard<std::mutex> lock(mutex_);
    forgetEndedDataPhases();
    return dataPhases_.size();
}

// The LAN test device hands over only datagrams with a whole header, which
// begins with the session identifier.
void TestDevice::received(const UdpEndpoint& from, std::vector<uint8_t> datagram)
{
    if (poweredOff_)
        return;
    const zarvo::NSI nsi{readU32(datagram, 0), readU32(datagram, 4), 0};
    std::lock_guard<std::mutex> lock(mutex_);
    forgetEndedDataPhases();
    const auto known = dataPhases_.find(SessionId(nsi.cp, nsi.sp));
    DataPhase& phase = known != dataPhases_.end() ? known->second : startDataPhase(from, nsi);
    phase.link->deliver(std::move(datagram));
    if (std::find(receivedBy_.begin(), receivedBy_.end(), phase.link) == receivedBy_.end())
        receivedBy_.push_back(phase.link);
}

// Outside mutex_: the framings' handlers run here, and what they send or
// close takes locks of their own.
void TestDevice::handOverReceived()
{
    std::vector<boost::shared_ptr<zarvo::HandedDatagramTransceiver>> links;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        links.swap(receivedBy_);
    }
    for (const auto& link : links)
        link->takeDelivered();
}

// The exchange that made the data phase ended with the client's last request.
// A client that gave up an earlier attempt may tell so after the next
// attempt's requests: that notice answers nothing and keys nothing.
boost::shared_ptr<zarvo::CryptoContext> TestDevice::dataPhaseContext()
{
    const std::vector<LanTestDevice::Received> exchange = lan_.connectDatagrams();
    boost::optional<zarvo::Header> lastRequest;
    for (auto received = exchange.rbegin(); received != exchange.rend() && !lastRequest; ++received) {
        zarvo::Header header;
        if (header.decode(zarvo::IBuffer(received->bytes)) && header.flags() == 0)
            lastRequest = header;
    }
    const bool verified = lastRequest && lastRequest->type() == zarvo::Header::U_VERIFY_PSK && lan_.dataContext();
    return verified ? lan_.dataContext() : zarvo::CryptoContext::createNullCrypto();
}

TestDevice::DataPhase& TestDevice::startDataPhase(const UdpEndpoint& client, const zarvo::NSI& nsi)
{
    if (dataPhases_.size() >= maxDataPhases)
        endOldestDataPhase();
    const boost::shared_ptr<zarvo::CryptoContext> context = dataPhaseContext();
    {
        std::lock_guard<std::mutex> lock(sentMutex_);
        client_ = client;
        sent_.clear();
    }
    DataPhase phase;
    phase.link = zarvo::HandedDatagramTransceiver::create(
        "test-device-link", client,
        [this, context](std::vector<std::vector<uint8_t>>& datagrams, const UdpEndpoint& to) {
            send(datagrams, to, context);
        },
        lan_.receivingService());
    phase.framing = zarvo::PacketFraming::create("test-device", false,
                                                 zarvo::CryptoHelper::createHelper(context, nsi, dataPhaseVersion),
                                                 phase.link, nullptr, nullptr);
    phase.number = ++startedDataPhases_;
    if (rpc_)
        rpc_->serve(phase.framing);
    return dataPhases_[SessionId(nsi.cp, nsi.sp)] = phase;
}

// A framing closes itself at its keep-alive time-out.
void TestDevice::forgetEndedDataPhases()
{
    for (auto phase = dataPhases_.begin(); phase != dataPhases_.end();)
        phase = phase->second.framing->isClosed() ? dataPhases_.erase(phase) : std::next(phase);
}

void TestDevice::endOldestDataPhase()
{
    const auto oldest = std::min_element(dataPhases_.begin(), dataPhases_.end(), [](const auto& a, const auto& b) {
        return a.second.number < b.second.number;
    });
    oldest->second.framing->framingClose();
    dataPhases_.erase(oldest);
}

void TestDevice::send(std::vector<std::vector<uint8_t>>& datagrams, const UdpEndpoint& to,
                      const boost::shared_ptr<zarvo::CryptoContext>& context)
{
    if (poweredOff_)
        return;
    {
        std::lock_guard<std::mutex> lock(sentMutex_);
        if (unknownDataCode_) {
            for (std::vector<uint8_t>& datagram : datagrams)
                giveUnknownDataCode(datagram, *context);
        }
        // Only the newest are kept: older ones are not copied at all.
        const size_t kept = std::min(datagrams.size(), keptSent);
        sent_.insert(sent_.end(), datagrams.end() - static_cast<long>(kept), datagrams.end());
        while (sent_.size() > keptSent)
            sent_.pop_front();
    }
    lan_.sendAllFromDevicePort(datagrams, to);
}

// The payloads follow the header, each led by its type byte and its length.
void TestDevice::giveUnknownDataCode(std::vector<uint8_t>& datagram, zarvo::CryptoContext& context)
{
    zarvo::Header header;
    if (!header.decode(zarvo::IBuffer(datagram)))
        return;
    size_t at = header.calculateHeaderLength();
    while (at + zarvo::Payload::headLength + sizeof(unknownCode) <= datagram.size()) {
        const size_t length = size_t(datagram[at + 2]) << 8 | datagram[at + 3];
        if (datagram[at] == zarvo::Payload::CRYPTO) {
            datagram[at + zarvo::Payload::headLength] = uint8_t(unknownCode >> 8);
            datagram[at + zarvo::Payload::headLength + 1] = uint8_t(unknownCode);
            context.insertSharedIntegrity(context.dataCode_, datagram.data(), datagram.size());
            return;
        }
        if (length < zarvo::Payload::headLength)
            return;
        at += length;
    }
}

void TestDevice::spray(uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<std::vector<uint8_t>> hostile;
    UdpEndpoint client;
    {
        std::lock_guard<std::mutex> lock(sentMutex_);
        client = client_;
        for (std::vector<uint8_t> packet : sent_) {
            hostile.push_back(packet);
            std::vector<uint8_t> cut(packet.begin(), packet.begin() + long(random() % packet.size()));
            hostile.push_back(cut);
            packet[random() % packet.size()] ^= uint8_t(1 + random() % 255);
            hostile.push_back(packet);
        }
    }
    std::vector<uint8_t> junk(random() % 1500);
    for (uint8_t& byte : junk)
        byte = uint8_t(random());
    hostile.push_back(junk);
    for (const std::vector<uint8_t>& datagram : hostile)
        lan_.sendFromDevicePort(datagram, client);
}

void TestDevice::endDataPhases()
{
    for (auto& phase : dataPhases_)
        phase.second.framing->framingClose();
    dataPhases_.clear();
}

} // namespace zarvo_test
