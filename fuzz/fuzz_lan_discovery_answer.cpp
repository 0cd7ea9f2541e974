// Fuzz target: a datagram arriving at a LAN discovery socket, read as an
// answer. The record must be what a reading written here from the answer
// layout gives: the header words, the announced endpoint or the sender's,
// the NUL-terminated id and the items, a later item replacing an earlier one
// and an item without its NUL dropped. Printing the record's items must
// work for any bytes. Any broken promise aborts.
#include "util/discovery_utility.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using boost::asio::ip::udp;
using zarvo::LocalDiscoveredPeer;

constexpr uint32_t answerHeader = 0x00800001;
constexpr size_t idAt = 19;
constexpr size_t minimumAnswer = idAt + 1;

using zarvo_fuzz::check;

uint32_t u32At(const uint8_t* bytes, size_t at)
{
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

// Reads a NUL-terminated text at `at`; false, and `at` unchanged, without a NUL.
bool text(const uint8_t* bytes, size_t size, size_t& at, std::string& out)
{
    for (size_t end = at; end < size; ++end) {
        if (bytes[end] == 0) {
            out.assign(reinterpret_cast<const char*>(bytes) + at, end - at);
            at = end + 1;
            return true;
        }
    }
    return false;
}

boost::optional<LocalDiscoveredPeer> referenceReading(const uint8_t* bytes, size_t size, const udp::endpoint& source,
                                                      const boost::asio::ip::address& local)
{
    if (size < minimumAnswer || u32At(bytes, 0) != answerHeader || u32At(bytes, 4) != 0)
        return boost::none;
    LocalDiscoveredPeer peer;
    const uint32_t address = u32At(bytes, 12);
    const uint16_t port = uint16_t(bytes[16] << 8 | bytes[17]);
    peer.endpoint = address != 0 ? udp::endpoint(boost::asio::ip::address_v4(address), port) : source;
    peer.peerType = bytes[18];
    peer.localAddress = local;
    size_t at = idAt;
    text(bytes, size, at, peer.deviceId);
    std::string value;
    while (at < size) {
        const uint8_t key = bytes[at++];
        if (!text(bytes, size, at, value))
            break;
        peer.deviceInfo[key] = value;
    }
    return peer;
}

bool sameRecord(const LocalDiscoveredPeer& a, const LocalDiscoveredPeer& b)
{
    return a.deviceId == b.deviceId && a.peerType == b.peerType && a.endpoint == b.endpoint &&
           a.localAddress == b.localAddress &&
           static_cast<const std::map<unsigned char, std::string>&>(a.deviceInfo) ==
               static_cast<const std::map<unsigned char, std::string>&>(b.deviceInfo);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const udp::endpoint source(boost::asio::ip::make_address("192.168.7.9"), 5570);
    const boost::asio::ip::address local = boost::asio::ip::make_address("192.168.7.2");
    const auto record = zarvo::DiscoveryUtility::parseAnswer(data, size, source, local, "*");
    const auto expected = referenceReading(data, size, source, local);
    check(bool(record) == bool(expected));
    if (!record)
        return 0;
    check(sameRecord(*record, *expected));
    std::ostringstream printed;
    record->deviceInfo.print(printed);
    return 0;
}
