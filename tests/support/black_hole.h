// A TCP listener on 127.0.0.1 that never completes a connect: its backlog of
// 0 is already taken by one parked connection that is never accepted, so
// Linux drops further SYNs and a connect to it hangs until cancelled.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zarvo {

class BlackHole
{
public:
    BlackHole()
    {
        listener_.open(boost::asio::ip::tcp::v4());
        listener_.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        listener_.listen(0);
        parked_.connect(listener_.local_endpoint());
    }
    boost::asio::ip::tcp::endpoint endpoint() const { return listener_.local_endpoint(); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor listener_{io_};
    boost::asio::ip::tcp::socket parked_{io_};
};

} // namespace zarvo
