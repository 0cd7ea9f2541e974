// Waiting for and taking datagrams on a socket used synchronously. The wait
// looks for a datagram, not for waiting bytes: an empty datagram counts 0
// waiting bytes and would hide every datagram queued behind it.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

// True when a datagram can be taken within `wait` (0: only one that is
// already there). Throws the socket library's error ("available") on a
// socket error or a closed socket.
bool datagramArrives(boost::asio::ip::udp::socket& socket, std::chrono::milliseconds wait);

// Takes the next datagram, cut to the buffer's size, with its sender; throws
// like datagramArrives.
size_t takeDatagram(boost::asio::ip::udp::socket& socket, boost::asio::mutable_buffer buffer,
                    boost::asio::ip::udp::endpoint& sender);
