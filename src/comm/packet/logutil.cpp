/*
 * Turns packets and raw datagrams into log entries with their direction and endpoints. The byte
 * forms check the trace bit, parse a copy of the bytes and join the packet forms in logTraffic,
 * which chooses between the full and the one-line entry.
 */
#include "comm/packet/logutil.h"

#include "base/log.h"
#include "comm/packet/zarvopacketph.h"

#include <sstream>
#include <string>

ZARVO_LOG_MODULE(PROTOCOL);

namespace zarvo {

namespace {

const char* const receivedArrow = " <--- ";
const char* const sentArrow = " ---> ";

bool traceOn() { return Log::enabled(Log::PROTOCOL, LogMask::trace); }
bool trafficOn() { return Log::enabled(Log::PROTOCOL, LogMask::trffc); }

// A packet of a copy of the bytes with its payloads read, for logging only.
std::shared_ptr<Packet> parsed(const uint8_t* bytes, size_t count)
{
    // The payloads are read without a crypto context and the result is ignored: bytes that fail to
    // decode still yield a packet that can be logged.
    std::shared_ptr<Packet> packet = Packet::create(gsl::span<const uint8_t>(bytes, count));
    packet->readPayloads();
    return packet;
}

// summary + where: at trffc with the full form, else at the fallback level.
void logTraffic(const Packet& packet, const std::string& where, LogMask::log_t fallback)
{
    // The full form replaces the one-line form, so a packet gives one entry and not two.
    if (trafficOn()) {
        ZLOG_AT(LogMask::trffc) << PacketHdrPH(packet, false) << where << "\n" << packet;
    } else {
        ZLOG_AT(fallback) << PacketHdrPH(packet, false) << where;
    }
}

template <class Endpoint>
std::string tcpWhere(const Endpoint& local, const char* arrow, const Endpoint& remote)
{
    std::ostringstream os;
    os << ", " << local << arrow << remote;
    return os.str();
}

// Only the port is known on the local side, so local port 5500 gives ", :5500 ---> " followed by
// the remote endpoint.
std::string udpWhere(uint16_t localPort, const char* arrow,
                     const PacketLogUtil::UdpEndpoint& remote)
{
    std::ostringstream os;
    os << ", :" << localPort << arrow << remote;
    return os.str();
}

} // namespace

void PacketLogUtil::logReceiver(const TcpEndpoint& local, const TcpEndpoint& remote,
                                const uint8_t* bytes, size_t count)
{
    if (!traceOn())
        return;
    logTraffic(*parsed(bytes, count), tcpWhere(local, receivedArrow, remote), LogMask::trace);
}

void PacketLogUtil::logSender(const TcpEndpoint& local, const TcpEndpoint& remote,
                              const uint8_t* bytes, size_t count)
{
    if (!traceOn())
        return;
    logTraffic(*parsed(bytes, count), tcpWhere(local, sentArrow, remote), LogMask::trace);
}

void PacketLogUtil::logReceiver(uint16_t localPort, const UdpEndpoint& remote,
                                const uint8_t* bytes, size_t count)
{
    if (!traceOn())
        return;
    // Picks the overload that takes a Packet, which tests the trace bit once more.
    logReceiver(localPort, remote, *parsed(bytes, count));
}

void PacketLogUtil::logReceiver(uint16_t localPort, const UdpEndpoint& remote,
                                const Packet& packet)
{
    if (!traceOn())
        return;
    logTraffic(packet, udpWhere(localPort, receivedArrow, remote), LogMask::trace);
}

// Unlike the other forms this one has no trace test in front, because its line may be due at info
// or trffc while trace is off. The address text is therefore built on every call.
void PacketLogUtil::logSender(uint16_t localPort, const UdpEndpoint& remote, const Packet& packet,
                              bool dataLevel)
{
    logTraffic(packet, udpWhere(localPort, sentArrow, remote),
               dataLevel ? LogMask::info : LogMask::trace);
}

bool PacketLogUtil::bytesLogged() { return traceOn(); }

void PacketLogUtil::logSender(uint16_t localPort, const UdpEndpoint& remote, const uint8_t* bytes,
                              size_t count)
{
    if (!traceOn())
        return;
    // Passing false keeps the fallback at trace, the level already tested above.
    logSender(localPort, remote, *parsed(bytes, count), false);
}

} // namespace zarvo
