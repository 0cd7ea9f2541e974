// StatisticsAutomataClient: the client peer's automaton (100, 1, 0) that
// sends the statistics datagrams of connect attempts. For each report it
// resolves the device id and sends the datagram to the resolved endpoints in
// order until one send succeeds; nothing is received or retransmitted.
// Resolves and sends run on its own io service "StatisticsAutomataClient".
#pragma once

#include "framework/automata.h"
#include "util/udp_socket.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <deque>
#include <memory>

class Application;

namespace zarvo {

class StatisticsMessageClient;
class ZarvoIoService;

class StatisticsAutomataClient : public Automata, public boost::enable_shared_from_this<StatisticsAutomataClient>
{
public:
    typedef std::deque<boost::asio::ip::udp::endpoint> EndpointQueue;

    // The service that receives the datagrams, on every resolved address.
    static constexpr const char* STATISTICS_SERVICE = "5566";

    // Starts the io service and opens and binds the socket; a socket that
    // cannot be opened makes every later send fail.
    static boost::shared_ptr<StatisticsAutomataClient> create(Application* application);
    explicit StatisticsAutomataClient(Application* application);
    ~StatisticsAutomataClient() override;

    // Every connect attempt is reported, however long after the previous
    // one, so idleness never closes it; only a request to go now does.
    bool cleanupNow(const ZarvoTimer& now) override;
    // Cancels resolving and stops the io service after its pending handlers.
    void close() override;
    void event(boost::shared_ptr<Message> message) override;

    // Opens and binds the socket.
    void init();
    // Sends the datagram to the first endpoint of the queue, trying the next
    // ones while sends fail.
    void sendMessage(const boost::shared_ptr<StatisticsMessageClient>& message, EndpointQueue endpoints);

private:
    boost::weak_ptr<StatisticsAutomataClient> weakSelf();
    void onResolve(const boost::shared_ptr<StatisticsMessageClient>& message, const boost::system::error_code& error,
                   const boost::asio::ip::udp::resolver::results_type& results);
    void messageSent(const boost::system::error_code& error, const boost::shared_ptr<StatisticsMessageClient>& message,
                     const EndpointQueue& rest);

    std::shared_ptr<ZarvoIoService> ioService_;
    std::unique_ptr<boost::asio::ip::udp::resolver> resolver_;
    std::unique_ptr<udp::socket> socket_;
};

} // namespace zarvo
