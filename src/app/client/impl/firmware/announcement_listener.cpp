/*
 * Polls the bound socket with a zero wait and takes queued datagrams until one matches the prefix
 * or none is left.
 */
#include "app/client/impl/firmware/announcement_listener.h"

#include "app/client/impl/firmware/datagram_wait.h"

#include <cstring>

AnnouncementListener::AnnouncementListener(boost::asio::io_context& io)
    : socket_(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), announcementPort))
{
}

bool AnnouncementListener::getAnnouncement(boost::asio::ip::udp::endpoint& sender, const char* prefix)
{
    while (datagramArrives(socket_, std::chrono::milliseconds(0))) {
        const size_t length = takeDatagram(socket_, boost::asio::buffer(datagram_), sender);
        // Compared over the received length at most, so the datagram "AB" passes for the prefix
        // "ABC".
        if (!prefix || std::strncmp(prefix, datagram_.data(), length) == 0)
            return true;
    }
    return false;
}
