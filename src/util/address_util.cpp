#include "util/address_util.h"

#include "base/log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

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
    const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(rawList);
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text))) {
            const int error = errno;
            ZLOG_ERROR << "inet_ntop() failed, errno=" << error << ": " << std::strerror(error);
            return false;
        }
        ZLOG_TRACE << "Found interface: " << text;
        addresses.insert(text);
    }
    ZLOG_TRACE << "Found " << addresses.size() << " interface(s)";
    return true;
}

} // namespace zarvo
