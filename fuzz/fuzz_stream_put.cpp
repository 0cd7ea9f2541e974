// Fuzz target: everything a peer can put into one live stream. The first
// byte sets the stream up (its role and how its framing behaves); the rest
// is a script of packets handed to StreamC::put exactly as the framing
// decodes them (a WINDOW body, a SACK body and the decrypted data, all raw
// from the input), mixed with the user's writes, reads and closes. Besides
// what the sanitizers catch, the stream must never count more segments in
// flight than its ring holds, nor hand out more bytes than the peer sent.
#include "base/configuration.h"
#include "comm/framing/framing.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadsack.h"
#include "comm/packet/payloadwindow.h"
#include "comm/streaming/framingstreamconfig.h"
#include "comm/streaming/streamc.h"
#include "util/buffer.h"
#include "fuzz_check.h"
#include "packet_fuzz_entry.h"

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using zarvo::Framing;

// The stream's own window: small, so that the rings wrap within one input.
constexpr uint16_t ownWindow = 64;
constexpr uint16_t ownPacketSize = 1400;
constexpr size_t maxSteps = 256;

enum SetupBits : uint8_t { RESPONDER = 1, SENDS_REFUSED = 2, RELIABLE = 4, NO_WSRF = 8, NO_SACK = 16 };
enum Operation : uint8_t { PUT = 0, WRITE = 1, READ = 2, CLOSE = 3 };

// The framing beneath the stream: it takes every packet, or refuses every
// one as a congested framing does.
class SinkFraming : public Framing
{
public:
    SinkFraming(bool clientRole, bool refuse, bool reliable)
        : Framing("Fuzz", "fuzz-sink", clientRole), refuse_(refuse), reliable_(reliable)
    {
    }
    connect_t framingType() override { return UDP_P2P; }
    bool isTagSupported() override { return true; }
    bool isReliable() override { return reliable_; }
    int framingState() override { return 0; }
    result_t framingClose() override { return OK; }
    result_t send(const zarvo::OBuffer&, uint16_t, bool, PayloadVector&) override { return refuse_ ? SEND_BUSY : OK; }

private:
    const bool refuse_;
    const bool reliable_;
};

// Data as the framing hands it on: a received CRYPTO payload under the null
// data code, opened in place. (A payload that only overrode getData reached
// the stream as no data at all: the stream reads the plaintext in place.)
std::shared_ptr<zarvo::PayloadCrypto> receivedData(const std::vector<uint8_t>& data)
{
    static const boost::shared_ptr<zarvo::CryptoContext> context =
        zarvo_fuzz::makeContext(zarvo_fuzz::ContextKind::nullCode, false);
    constexpr uint16_t code = zarvo::CryptoContext::CRYPT_W_NULL_DATA;
    std::vector<uint8_t> body{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    body.insert(body.end(), data.begin(), data.end());
    // One fill byte, which holds its count, then the code's tag space.
    body.push_back(1);
    body.resize(body.size() + zarvo::CryptoContext::verificationLength(code));
    auto payload = std::make_shared<zarvo::PayloadCrypto>(zarvo::IBuffer(body), 0, context);
    // The decoder sets the head once the body is read.
    payload->setHead(zarvo::Payload::CRYPTO, 0, static_cast<uint16_t>(std::min<size_t>(body.size(), UINT16_MAX)));
    return payload;
}

// Reads the script; a field cut short by the input's end is what is left.
class Script
{
public:
    Script(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

    bool done() const { return at_ == end_; }
    uint8_t byte() { return done() ? 0 : *at_++; }
    uint16_t u16()
    {
        const uint16_t high = byte();
        return static_cast<uint16_t>(high << 8 | byte());
    }
    std::vector<uint8_t> bytes(size_t length)
    {
        const size_t taken = std::min<size_t>(length, static_cast<size_t>(end_ - at_));
        std::vector<uint8_t> out(at_, at_ + taken);
        at_ += taken;
        return out;
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

using zarvo_fuzz::check;

void readConfigurationOnce()
{
    static const bool done = [] {
        const boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                            boost::filesystem::unique_path("zarvo-fuzz-%%%%-%%%%");
        boost::filesystem::create_directories(dir);
        zarvo::Configuration::instance->readConfigFile(dir.string(), true, "");
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir, ignored);
        return true;
    }();
    (void)done;
}

zarvo::FramingStreamConfig ownConfig(uint8_t setup)
{
    zarvo::FramingStreamConfig config;
    config.recvPacketSize = config.xmitPacketSize = ownPacketSize;
    config.recvWinSize = config.xmitWinSize = ownWindow;
    config.maxRetrans = 12;
    config.timeoutMsec = 1000;
    config.enableWSRF = (setup & NO_WSRF) == 0;
    config.enableSACK = (setup & NO_SACK) == 0;
    return config;
}

// A WINDOW body, a SACK body and data, each preceded by its length.
std::shared_ptr<zarvo::Packet> nextPacket(Script& script, size_t& dataBytes)
{
    auto packet = std::make_shared<zarvo::Packet>(2, zarvo::Header::DATA, zarvo::NSI(), 0, 0x1001);
    const std::vector<uint8_t> window = script.bytes(script.byte());
    const std::vector<uint8_t> sack = script.bytes(script.byte());
    const std::vector<uint8_t> data = script.bytes(script.u16());
    dataBytes += data.size();
    packet->payloads().push_back(receivedData(data));
    if (!window.empty())
        packet->payloads().push_back(std::make_shared<zarvo::PayloadWindow>(window.data(), window.size()));
    if (!sack.empty())
        packet->payloads().push_back(std::make_shared<zarvo::PayloadSack>(zarvo::IBuffer(sack)));
    return packet;
}

void closeAsScripted(zarvo::StreamC& stream, uint8_t how)
{
    if (how == 0)
        stream.close();
    else if (how == 1)
        stream.closeWrite();
    else if (how == 2)
        stream.forceClose();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readConfigurationOnce();
    Script script(data, size);
    const uint8_t setup = script.byte();
    const bool responder = (setup & RESPONDER) != 0;
    boost::shared_ptr<Framing> framing(
        new SinkFraming(!responder, (setup & SENDS_REFUSED) != 0, (setup & RELIABLE) != 0));
    boost::shared_ptr<zarvo::StreamC> stream = zarvo::StreamC::create(framing, 0x1001);
    if (responder)
        stream->startResponder(ownConfig(setup));
    else
        stream->open(ownConfig(setup));

    const std::vector<uint8_t> outgoing(UINT16_MAX, 0x5A);
    std::vector<uint8_t> incoming(UINT16_MAX);
    size_t dataBytes = 0;
    size_t readBytes = 0;
    for (size_t step = 0; step < maxSteps && !script.done(); ++step) {
        const uint8_t operation = script.byte();
        size_t moved = 0;
        switch (operation & 3) {
        case PUT:
            stream->put(nextPacket(script, dataBytes));
            break;
        case WRITE:
            stream->send(outgoing.data(), script.u16(), moved);
            break;
        case READ:
            stream->recv(incoming.data(), script.u16(), moved);
            readBytes += moved;
            break;
        default:
            closeAsScripted(*stream, static_cast<uint8_t>(operation >> 2));
            break;
        }
        check(stream->getStats().flightSize <= ownWindow);
        check(readBytes <= dataBytes);
    }
    stream->forceClose();
    stream->release();
    return 0;
}
