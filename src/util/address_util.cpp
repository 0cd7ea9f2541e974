/*
 * Lists the host's IPv4 addresses through getifaddrs and, separately, turns the text of a STUN
 * server into a UDP endpoint. For the latter, parseStunServer splits host from port and parsePort
 * checks the number; both report failure only by their result, and stunServer logs it.
 */
#include "util/address_util.h"

#include "base/log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <cstring>
#include <memory>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// The STUN port of RFC 5389.
const unsigned short defaultStunPort = 3478;

// Decimal digits only, 1 to 65535.
bool parsePort(const std::string& text, unsigned short& port)
{
    // The digit test rejects the signs and spaces that stoul would accept, and five digits at most
    // keep it from throwing on overflow. "65536" passes this test and fails the range check below.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}

// Splits "host" or "host:port" (host in brackets for IPv6) and parses both parts.
bool parseStunServer(const std::string& text, boost::asio::ip::udp::endpoint& endpoint)
{
    std::string host;
    std::string rest;
    const bool bracketed = !text.empty() && text[0] == '[';
    if (bracketed) {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        // A bare IPv6 literal fails here: the split is at its first colon, and a further colon in
        // the rest is no digit for parsePort.
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    unsigned short port = defaultStunPort;
    // "host:3479" leaves ":3479" as the rest, giving port 3479; a colon with nothing after it is
    // an error, not the default port.
    if (!rest.empty() && (rest[0] != ':' || !parsePort(rest.substr(1), port)))
        return false;
    boost::system::error_code error;
    const boost::asio::ip::address address =
        bracketed ? boost::asio::ip::address(boost::asio::ip::make_address_v6(host, error))
                  : boost::asio::ip::address(boost::asio::ip::make_address_v4(host, error));
    if (error)
        return false;
    endpoint = boost::asio::ip::udp::endpoint(address, port);
    return true;
}

struct IfAddrsDeleter
{
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

} // namespace

bool getActiveInterfaces(std::set<std::string>& addresses)
{
    ifaddrs* rawList = nullptr;
    if (getifaddrs(&rawList) != 0) {
        ZLOG_ERROR << "getifaddrs() failed";
        return false;
    }
    // Frees the list on every return below, including the early one.
    const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(rawList);
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        // An interface may have no address at all, and the cast below is valid only for AF_INET.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text))) {
            // Saved first, since logging may itself change errno.
            const int error = errno;
            ZLOG_ERROR << "inet_ntop() failed, errno=" << error << ": " << std::strerror(error);
            return false;
        }
        ZLOG_TRACE << "Found interface: " << text;
        addresses.insert(text);
    }
    // The count includes whatever the caller's set held before.
    ZLOG_TRACE << "Found " << addresses.size() << " interface(s)";
    return true;
}

boost::asio::ip::udp::endpoint stunServer(const std::string& text)
{
    // parseStunServer writes the endpoint only on success, so this value survives a failure.
    boost::asio::ip::udp::endpoint endpoint(boost::asio::ip::address_v4::any(), 0);
    if (!parseStunServer(text, endpoint))
        ZLOG_ERROR << "Illegal STUN server " << text;
    return endpoint;
}

} // namespace zarvo
