#include "comm/framing/transceiver.h"

#include "base/log.h"
#include "comm/packet/packet.h"
#include "util/udp_socket.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/defer.hpp>

// The transceivers log under this module; the base itself writes no line.
ZARVO_LOG_MODULE(TRANSCEIVE);

namespace zarvo {

void Transceiver::deferReceived(RecvHandler handler, const boost::system::error_code& error, unsigned long length)
{
    boost::asio::defer(ZarvoIoServiceSingleton::instance(),
                       [handler = std::move(handler), error, length] { handler(error, length); });
}

const size_t HeldDatagrams::maxHeld = udp::batchDatagrams;

HeldDatagrams::HeldDatagrams(std::function<void()> sendAll) : sendAll_(std::move(sendAll))
{
    packets_.reserve(maxHeld);
    datagrams_.reserve(maxHeld);
}

HeldDatagrams::~HeldDatagrams() = default;

void HeldDatagrams::hold() { holder_ = std::this_thread::get_id(); }

void HeldDatagrams::release()
{
    holder_ = std::thread::id();
    sendNow();
}

void HeldDatagrams::hand(std::shared_ptr<Packet> packet)
{
    packets_.push_back(std::move(packet));
    if (holder_ != std::this_thread::get_id() || packets_.size() >= maxHeld)
        sendAll_();
}

void HeldDatagrams::sendNow()
{
    if (!packets_.empty())
        sendAll_();
}

const std::vector<boost::asio::const_buffer>& HeldDatagrams::datagrams()
{
    datagrams_.clear();
    for (const std::shared_ptr<Packet>& packet : packets_) {
        const auto& out = packet->getOBuffer();
        datagrams_.emplace_back(out->start(), out->used());
    }
    return datagrams_;
}

void HeldDatagrams::clear()
{
    packets_.clear();
    datagrams_.clear();
}

} // namespace zarvo
