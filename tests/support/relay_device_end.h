// The device end of a relay path, built from the project's classes: a TCP
// relay connection in the server role with the session and gateway
// connection id of the device role's context, so that the gateway pairs it
// with the client's relay. A framing device answers what arrives over it
// with the data-phase helper the context gives.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace zarvo {

class FacadeContextSP_CP;
class FallbackConnectionManager;
class FallbackConnectionTCP;
class TestFramingDevice;
class ZarvoIoService;

class RelayDeviceEnd : public boost::enable_shared_from_this<RelayDeviceEnd>
{
public:
    typedef std::vector<uint8_t> Bytes;

    // Connects to the gateway at once and serves once connected.
    static boost::shared_ptr<RelayDeviceEnd> create(const boost::shared_ptr<FacadeContextSP_CP>& context,
                                                    const boost::asio::ip::tcp::endpoint& gateway);
    ~RelayDeviceEnd();
    // Stops the relay connection; answers nothing more.
    void stop();

    // The data of every request answered, oldest first.
    std::vector<Bytes> requests() const;

private:
    RelayDeviceEnd(const boost::shared_ptr<FacadeContextSP_CP>& context,
                   const boost::asio::ip::tcp::endpoint& gateway);
    void receive();

    std::shared_ptr<ZarvoIoService> io_;
    boost::shared_ptr<FallbackConnectionManager> manager_;
    boost::shared_ptr<FallbackConnectionTCP> relay_;
    boost::shared_ptr<TestFramingDevice> device_;
};

} // namespace zarvo
