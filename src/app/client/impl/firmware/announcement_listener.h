// Takes the announcements that devices ready for a firmware update send to
// UDP port 22022. Belongs to the thread that made it; never blocks.
#pragma once

#include <array>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

class AnnouncementListener
{
public:
    static constexpr uint16_t announcementPort = 22022;

    // Binds 0.0.0.0:22022; throws the socket library's error ("open" or
    // "bind", for example when the port is in use).
    explicit AnnouncementListener(boost::asio::io_context& io);

    // Takes one waiting datagram, oldest first, and gives its sender. With a
    // prefix a datagram counts only when it starts like the prefix over its
    // own length; others are dropped. False when none that counts is waiting.
    // Throws the socket library's error ("available") on a socket error.
    bool getAnnouncement(boost::asio::ip::udp::endpoint& sender, const char* prefix);

private:
    boost::asio::ip::udp::socket socket_;
    std::array<char, 1500> datagram_{};
};
