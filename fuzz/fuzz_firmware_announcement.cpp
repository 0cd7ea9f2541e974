// Fuzz target: a datagram arriving on the firmware updater's announcement
// port, taken by the listener with or without a prefix. The first byte
// gives the prefix's length (0: no prefix), the prefix's bytes follow up to
// their first NUL, and the rest is the datagram, sent over loopback in a
// network namespace of the fuzzer's own (root only; otherwise every input
// is skipped). Without a prefix every datagram counts; with one, a
// datagram counts exactly when it starts like the prefix over its own
// length (a NUL in both ends the comparison), and the sender given is the
// datagram's. Any broken promise aborts.
#include "private_network.h"

#include "app/client/impl/firmware/announcement_listener.h"
#include "fuzz_check.h"

#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using boost::asio::ip::udp;

// What the listener reads of a datagram; longer ones are sent cut to a
// size that still shows the listener cutting them.
constexpr size_t datagramLimit = 1500;
constexpr size_t largestSent = 2 * datagramLimit;

using zarvo_fuzz::check;

// The prefix compared with the datagram's bytes, up to the datagram's
// length or the prefix's end.
bool startsLike(const std::string& prefix, const uint8_t* datagram, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const uint8_t expected = i < prefix.size() ? uint8_t(prefix[i]) : 0;
        if (expected != datagram[i])
            return false;
        if (expected == 0)
            return true;
    }
    return true;
}

struct Ends
{
    boost::asio::io_context io;
    AnnouncementListener listener{io};
    udp::socket device{io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || !zarvo_fuzz::enterPrivateNetworkOnce("fuzz_firmware_announcement"))
        return 0;
    static Ends ends;
    const size_t prefixLength = std::min<size_t>(data[0], size - 1);
    // A C string: the prefix ends at its first NUL.
    const char* prefixBytes = reinterpret_cast<const char*>(data + 1);
    const std::string prefix(prefixBytes, strnlen(prefixBytes, prefixLength));
    const uint8_t* datagram = data + 1 + prefixLength;
    const size_t length = std::min(size - 1 - prefixLength, largestSent);

    const udp::endpoint port(boost::asio::ip::address_v4::loopback(), AnnouncementListener::announcementPort);
    ends.device.send_to(boost::asio::buffer(datagram, length), port);
    udp::endpoint sender;
    const bool taken = ends.listener.getAnnouncement(sender, prefixLength > 0 ? prefix.c_str() : nullptr);
    const bool counts = prefixLength == 0 || startsLike(prefix, datagram, std::min(length, datagramLimit));
    check(taken == counts);
    if (taken)
        check(sender == ends.device.local_endpoint());
    udp::endpoint none;
    check(!ends.listener.getAnnouncement(none, nullptr));
    return 0;
}
