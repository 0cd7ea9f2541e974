/*
 * Gathers the facts of one connect attempt, encodes them as a STATS packet and posts itself on the
 * automata list. The setters may be called in any order but must precede sendStatisticsMessage,
 * which reads their values while building the packet. The encoded bytes are kept, so toBuffer and
 * messageBufferSize can serve several sends without encoding again. Until the first successful
 * encoding the buffer is null and its length 0.
 */
#include "statistics/client/statistics_message_client.h"

#include "comm/framing/rendezvous_stats.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payloadstats.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadversion.h"
#include "framework/automatalist.h"
#include "util/ip_converter.h"
#include "util/program_version.h"

#include <boost/make_shared.hpp>

#include <cstring>

namespace zarvo {

namespace {

// The device address of the rendezvous, when it is a real IPv4 address
// (possibly inside an IPv6 one), with the first dotted byte most significant.
boost::optional<uint32_t> deviceIpv4(const boost::shared_ptr<RendezvousStats>& stats)
{
    if (!stats)
        return boost::none;
    const boost::asio::ip::address& address = stats->deviceAddress;
    if (address == boost::asio::ip::address(boost::asio::ip::address_v4::any()))
        return boost::none;
    const auto v4 = IpConverter::convertToIpV4(address);
    if (!v4)
        return boost::none;
    return v4->to_uint();
}

} // namespace

boost::shared_ptr<StatisticsMessageClient> StatisticsMessageClient::create(const std::string& deviceId,
                                                                           const std::shared_ptr<AutomataList>& list)
{
    return boost::make_shared<StatisticsMessageClient>(deviceId, list);
}

// The creation time is the start of the reported duration, so the message has to be created when
// the attempt begins.
StatisticsMessageClient::StatisticsMessageClient(const std::string& deviceId,
                                                 const std::shared_ptr<AutomataList>& list)
    : UDPMessage(automataId(), AutomataId()), datagramLength_(0), deviceId_(deviceId),
      created_(boost::posix_time::microsec_clock::local_time()), list_(list), nsi_{0, 0, 0},
      connectionType_(CONNECTING), systemInfo_(std::make_shared<PayloadSystemInfo>())
{
}

StatisticsMessageClient::~StatisticsMessageClient() = default;

uint32_t StatisticsMessageClient::messageBufferSize() const
{
    return datagramLength_;
}

boost::shared_ptr<unsigned char[]> StatisticsMessageClient::toBuffer() const
{
    // Shares the bytes instead of copying them. A later init replaces the pointer and leaves the
    // old array untouched, so a send in progress keeps its datagram.
    return datagram_;
}

void StatisticsMessageClient::setConnectionType(uint8_t connectionType)
{
    connectionType_ = connectionType;
}

void StatisticsMessageClient::setRendezvousStats(const boost::shared_ptr<RendezvousStats>& stats)
{
    // The stats are shared and read when the packet is built, so values filled in after this call
    // are still reported.
    rendezvousStats_ = stats;
}

void StatisticsMessageClient::addSystemInfo(const std::shared_ptr<StatsInfo>& record)
{
    systemInfo_->addSystemInfo(record);
}

uint32_t StatisticsMessageClient::elapsedMilliseconds(const boost::posix_time::ptime& from,
                                                      const boost::posix_time::ptime& to)
{
    // Part milliseconds are cut off: 1999 microseconds give 1.
    return static_cast<uint32_t>((to - from).total_microseconds() / 1000);
}

std::shared_ptr<Packet> StatisticsMessageClient::buildPacket(uint8_t eventCode, const boost::posix_time::ptime& now)
{
    const auto packet = std::make_shared<Packet>(Header::STATS, nsi_);
    packet->insertPayload(std::make_shared<PayloadStats>(eventCode));
    packet->insertPayload(std::make_shared<PayloadVersion>(ProgramVersion(ProgramVersion::CP)));
    packet->insertPayload(std::make_shared<PayloadSPId>(PayloadSPId::URL, deviceId_));
    // The client id and the rendezvous stats are optional, and their payloads are left out when
    // they are not set.
    if (!clientId_.empty())
        packet->insertPayload(std::make_shared<PayloadCPId>(PayloadCPId::MAIL, clientId_));
    if (rendezvousStats_)
        packet->insertPayload(std::make_shared<PayloadRendezvousStats>(rendezvousStats_));
    systemInfo_->addStunResult(stunResult_);
    // The system info belongs to the message and outlives the packet, so records added earlier go
    // into each packet built later.
    packet->insertPayload(systemInfo_);
    const auto connection = std::make_shared<PayloadConnectionInfo>();
    connection->addConnectionInfo(std::make_shared<ConnectionInfoDuration>(elapsedMilliseconds(created_, now)));
    connection->addConnectionInfo(std::make_shared<ConnectionInfoType>(connectionType_));
    // Without a usable IPv4 address the record is omitted, so no zero address is reported.
    if (const auto deviceIp = deviceIpv4(rendezvousStats_))
        connection->addConnectionInfo(std::make_shared<ConnectionInfoDeviceIp>(*deviceIp));
    packet->insertPayload(connection);
    return packet;
}

void StatisticsMessageClient::sendStatisticsMessage(uint8_t eventCode)
{
    // A packet that does not encode leaves the previous datagram; the message is posted all the same.
    init(buildPacket(eventCode, boost::posix_time::microsec_clock::local_time()));
    // Posted after encoding, because the receiver sends the stored datagram. Without a list the
    // datagram is only built. The message must be owned by a shared_ptr, as create ensures.
    if (list_)
        list_->sendMessage(shared_from_this());
}

bool StatisticsMessageClient::init(const std::shared_ptr<Packet>& packet)
{
    // A null packet or an empty encoding returns before either member changes, so the datagram and
    // its length still match.
    const std::shared_ptr<OBufferOwner> encoded = packet ? packet->getEncodedBuffer() : nullptr;
    if (!encoded || encoded->size() == 0)
        return false;
    // The bytes are copied because the encoded buffer may be released when this function returns.
    boost::shared_ptr<unsigned char[]> copy(new unsigned char[encoded->size()]);
    std::memcpy(copy.get(), encoded->start(), encoded->size());
    datagram_ = copy;
    datagramLength_ = static_cast<uint32_t>(encoded->size());
    return true;
}

} // namespace zarvo
