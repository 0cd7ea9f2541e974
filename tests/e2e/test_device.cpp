/*
 * Plays the device's end of a connection: lan_ supplies discovery, the connect exchange and the
 * UDP port, and a packet framing carries the data phase. Incoming datagrams go from the handler
 * set in the constructor through received() and link_ to framing_; outgoing ones come back through
 * send() to the device's port. mutex_ guards the current phase, sentMutex_ what send() and spray()
 * share. startDataPhase() takes sentMutex_ while mutex_ is held, so code that needs both must keep
 * that order.
 */
#include "e2e/test_device.h"

#include "comm/handshake/cryptohelper.h"
#include "comm/packet/header.h"
#include "comm/packet/payload.h"
#include "crypto/cryptocontext.h"

#include <random>

namespace zarvo_test {

namespace {

uint32_t readU32(const std::vector<uint8_t>& bytes, size_t at)
{
    // Each byte is widened before its shift, since 0x80 shifted by 24 does not fit a signed int.
    // The bytes 00 00 01 02 give 258.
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

} // namespace

TestDevice::TestDevice(const std::string& deviceId, const zarvo::StreamService& streams, uint16_t discoveryPort)
    : streams_(streams), lan_(deviceId, zarvo_test::LanTestDevice::testKey(), discoveryPort)
{
    lan_.setDiscoveryAnswer(deviceId, bothExchanges());
    lan_.setDataPhase([this](const UdpEndpoint& from, std::vector<uint8_t> datagram) {
        received(from, std::move(datagram));
    });
}

TestDevice::~TestDevice()
{
    // The handler captures this and takes mutex_, so it is detached before the lock is taken and
    // the members go.
    lan_.setDataPhase({});
    std::lock_guard<std::mutex> lock(mutex_);
    endDataPhase();
}

void TestDevice::announce(const zarvo::MicroInfo& items)
{
    // Each call starts from the two exchange keys, so items of an earlier call do not linger; an
    // item with key 4 or 6 replaces the default.
    zarvo::MicroInfo info = bothExchanges();
    for (const auto& item : items)
        info[item.first] = item.second;
    lan_.setDiscoveryAnswer(lan_.discovered().deviceId, info);
}

const DeviceRpcAnswerer& TestDevice::answerRpc(const std::string& interfaceXml, const std::string& fixtureJson)
{
    // The lambda looks the framing up anew, so the answerer can follow a reconnect. A second call
    // destroys the earlier answerer, whose reference must then no longer be used.
    rpc_ = std::make_unique<DeviceRpcAnswerer>(interfaceXml, fixtureJson, [this] { return framing(); });
    return *rpc_;
}

boost::shared_ptr<zarvo::PacketFraming> TestDevice::framing()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return framing_;
}

int TestDevice::dataPhases()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dataPhases_;
}

void TestDevice::received(const UdpEndpoint& from, std::vector<uint8_t> datagram)
{
    if (poweredOff_)
        return;
    const zarvo::NSI nsi{readU32(datagram, 0), readU32(datagram, 4), 0};
    std::lock_guard<std::mutex> lock(mutex_);
    // The sender's address is not compared: a changed nsi alone starts another phase, and the
    // datagram that starts it is delivered as well.
    if (!framing_ || !(nsi == nsi_))
        startDataPhase(from, nsi);
    link_->deliver(std::move(datagram));
}

boost::shared_ptr<zarvo::CryptoContext> TestDevice::dataPhaseContext()
{
    const std::vector<LanTestDevice::Received> exchange = lan_.connectDatagrams();
    const bool verified = !exchange.empty() && exchange.back().bytes.size() > 8 &&
                          exchange.back().bytes[8] == zarvo::Header::U_VERIFY_PSK && lan_.dataContext();
    return verified ? lan_.dataContext() : zarvo::CryptoContext::createNullCrypto();
}

void TestDevice::startDataPhase(const UdpEndpoint& client, const zarvo::NSI& nsi)
{
    endDataPhase();
    nsi_ = nsi;
    const boost::shared_ptr<zarvo::CryptoContext> context = dataPhaseContext();
    {
        // Set before the framing exists, because its sends use this state. Clearing sent_ keeps
        // spray() to datagrams of the current phase.
        std::lock_guard<std::mutex> lock(sentMutex_);
        client_ = client;
        sent_.clear();
        context_ = context;
    }
    link_ = zarvo::HandedDatagramTransceiver::create(
        "test-device-link", client,
        [this](const std::vector<uint8_t>& bytes, const UdpEndpoint& to) { send(bytes, to); });
    framing_ = zarvo::PacketFraming::create("test-device", false,
                                            zarvo::CryptoHelper::createHelper(context, nsi, dataPhaseVersion), link_,
                                            nullptr, nullptr);
    ++dataPhases_;
}

void TestDevice::send(std::vector<uint8_t> datagram, const UdpEndpoint& to)
{
    if (poweredOff_)
        return;
    {
        std::lock_guard<std::mutex> lock(sentMutex_);
        if (unknownDataCode_)
            giveUnknownDataCode(datagram);
        // Kept after any rewrite, as it goes out; a ninth datagram pushes out the oldest.
        sent_.push_back(datagram);
        if (sent_.size() > keptSent)
            sent_.pop_front();
    }
    lan_.sendFromDevicePort(datagram, to);
}

// The header's optional fields follow its flags; the payloads follow the
// header, each led by its type byte and its length.
void TestDevice::giveUnknownDataCode(std::vector<uint8_t>& datagram)
{
    if (datagram.size() < zarvo::Header::fixedLength)
        return;
    const uint8_t flags = datagram[11];
    // With both flags set, the payloads start 8 + 2 = 10 bytes after the fixed part.
    size_t at = zarvo::Header::fixedLength + (flags & zarvo::Header::coFlag ? sizeof(uint64_t) : 0) +
                (flags & zarvo::Header::tagFlag ? sizeof(uint16_t) : 0);
    while (at + zarvo::Payload::headLength + sizeof(unknownCode) <= datagram.size()) {
        const size_t length = size_t(datagram[at + 2]) << 8 | datagram[at + 3];
        if (datagram[at] == zarvo::Payload::CRYPTO) {
            datagram[at + zarvo::Payload::headLength] = uint8_t(unknownCode >> 8);
            datagram[at + zarvo::Payload::headLength + 1] = uint8_t(unknownCode);
            // Computed after the code is overwritten, since the value has to match the changed
            // bytes.
            context_->insertSharedIntegrity(context_->dataCode_, datagram.data(), datagram.size());
            return;
        }
        // The length includes the head; a length of 0 would leave the position unchanged and the
        // loop endless.
        if (length < zarvo::Payload::headLength)
            return;
        at += length;
    }
}

void TestDevice::spray(uint32_t seed)
{
    // The same seed and kept datagrams give the same spray: three variants of each and one junk
    // datagram, so 25 for eight kept.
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
            // The mask is 1 to 255, never 0, so the chosen byte does change.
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

void TestDevice::endDataPhase()
{
    // Closed explicitly, because a caller of framing() may still share ownership and the reset
    // alone would then not end it.
    if (framing_)
        framing_->framingClose();
    framing_.reset();
    link_.reset();
}

} // namespace zarvo_test
