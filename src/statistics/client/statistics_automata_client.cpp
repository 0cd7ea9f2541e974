#include "statistics/client/statistics_automata_client.h"

#include "base/log.h"
#include "statistics/client/statistics_message_client.h"
#include "util/async_resolve.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/buffer.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/make_shared.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

boost::shared_ptr<StatisticsAutomataClient> StatisticsAutomataClient::create(Application* application)
{
    const auto automaton = boost::make_shared<StatisticsAutomataClient>(application);
    automaton->init();
    return automaton;
}

StatisticsAutomataClient::StatisticsAutomataClient(Application* application)
    : Automata(application, StatisticsMessageClient::automataId()),
      ioService_(ZarvoIoService::createStarted("StatisticsAutomataClient", 1)),
      resolver_(std::make_unique<boost::asio::ip::udp::resolver>(ioService_->getIoService())),
      socket_(std::make_unique<udp::socket>(ioService_))
{
}

StatisticsAutomataClient::~StatisticsAutomataClient()
{
    // Both live on the io service, so they go before it.
    socket_.reset();
    resolver_.reset();
    // The last reference may drop on the service's own worker, which cannot join itself.
    ZarvoIoService::release(std::move(ioService_));
}

// Pending resolves and sends hold the automaton weakly: one whose session
// closed while a report was on its way would otherwise be held by its own
// stopped io service, which it owns, and never go, with the service's
// descriptors and threads.
boost::weak_ptr<StatisticsAutomataClient> StatisticsAutomataClient::weakSelf()
{
    return shared_from_this();
}

void StatisticsAutomataClient::init()
{
    udp::socket::error_code ec;
    if (!socket_->open(ec))
        socket_->bind_port(0, ec);
}

bool StatisticsAutomataClient::cleanupNow(const ZarvoTimer&)
{
    // Asked at the moment of the last activity, the base answers only the request to go now.
    return Automata::cleanupNow(ZarvoTimer(lastActivity()));
}

void StatisticsAutomataClient::close()
{
    // The resolver is not thread-safe, and event() starts its resolves under this same lock.
    boost::lock_guard<Mutex> lock(mutex());
    resolver_->cancel();
    ioService_->stop();
}

void StatisticsAutomataClient::event(boost::shared_ptr<Message> message)
{
    const auto statistics = boost::dynamic_pointer_cast<StatisticsMessageClient>(message);
    if (!statistics)
        return;
    ZLOG_TRACE << "Resolving host " << statistics->deviceId();
    using Results = boost::asio::ip::udp::resolver::results_type;
    asyncResolve(*resolver_, statistics->deviceId(), STATISTICS_SERVICE,
                 boost::asio::ip::udp::resolver::address_configured,
                 [weak = weakSelf(), statistics](const boost::system::error_code& error,
                                                 const Results& results) {
                     if (const auto self = weak.lock())
                         self->onResolve(statistics, error, results);
                 });
}

void StatisticsAutomataClient::onResolve(const boost::shared_ptr<StatisticsMessageClient>& message,
                                         const boost::system::error_code& error,
                                         const boost::asio::ip::udp::resolver::results_type& results)
{
    if (error) {
        ZLOG_ERROR << "Could not resolve host " << error.message();
        return;
    }
    ZLOG_TRACE << "resolved endpoint";
    EndpointQueue endpoints;
    for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    sendMessage(message, endpoints);
}

void StatisticsAutomataClient::sendMessage(const boost::shared_ptr<StatisticsMessageClient>& message,
                                           EndpointQueue endpoints)
{
    if (endpoints.empty()) {
        ZLOG_ERROR << "Failed to send statistics message";
        return;
    }
    const boost::asio::ip::udp::endpoint destination = endpoints.front();
    endpoints.pop_front();
    const boost::shared_ptr<unsigned char[]> datagram = message->toBuffer();
    socket_->async_send_to(boost::asio::buffer(datagram.get(), message->messageBufferSize()), destination,
                           [weak = weakSelf(), message, datagram, endpoints](const boost::system::error_code& error,
                                                                              size_t) {
                               if (const auto self = weak.lock())
                                   self->messageSent(error, message, endpoints);
                           });
}

void StatisticsAutomataClient::messageSent(const boost::system::error_code& error,
                                           const boost::shared_ptr<StatisticsMessageClient>& message,
                                           const EndpointQueue& rest)
{
    if (!error)
        return;
    if (!rest.empty()) {
        sendMessage(message, rest);
        return;
    }
    ZLOG_ERROR << "No more endpoints to try, the last error is " << error.message()
               << " msg length: " << message->messageBufferSize();
}

} // namespace zarvo
