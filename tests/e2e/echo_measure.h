// What the end-to-end scenarios time and where the figures go: an echo
// through a stream of the C API, the same echo through kernel TCP beside
// it, and the suite's report, e2e-report.md in the test's working (build)
// directory.
#pragma once

#include "app/client/api/zarvo_client_api.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarvo_test {

using Bytes = std::vector<uint8_t>;

// The suite's report, relative to the working directory.
extern const char* const reportName;

// Appends a line to the report, titling it when it is new.
void report(const std::string& line);

double mbitPerSecond(size_t bytes, double ms);

// Writes the bytes on a thread of its own while this one reads as many
// back; what came back, shorter when a read failed.
Bytes echo(zarvo_opaque_stream stream, const Bytes& out);

// How long the bytes take to come back through the connected socket, writer
// and reader on threads of their own; negative when they do not come back
// whole within four minutes.
double tcpEchoMs(boost::asio::ip::tcp::socket& client, const Bytes& out);
// The same through a TCP connection to the endpoint.
double tcpEchoMs(const boost::asio::ip::tcp::endpoint& to, const Bytes& out);

// How long the kernel's TCP takes to echo the bytes from a client of the
// acceptor, which echoes them on the connection it accepts, writer and
// reader on threads of their own as in a stream echo; negative when it
// fails. The client's socket belongs to the calling thread's network
// namespace, the accepted one to the acceptor's.
double kernelTcpEchoMs(boost::asio::ip::tcp::acceptor& acceptor, const Bytes& out);
// The same on loopback.
double kernelTcpEchoMs(const Bytes& out);

} // namespace zarvo_test
