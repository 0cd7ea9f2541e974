// What the device ends of the tests' data phases share: the device does not
// connect (a connect completes at once), the path is a LAN one, and whether
// the end is closed is one flag under the end's mutex.
#pragma once

#include "comm/framing/transceiver.h"

#include <mutex>
#include <string>

namespace zarvo {

class DeviceEndTransceiver : public Transceiver
{
public:
    Framing::connect_t connType() const override { return Framing::UDP_LOCAL; }
    bool isOpenConn() const override;
    bool isClosedConn() const override;
    Framing::result_t canSendPacket() override { return Framing::OK; }
    // Completes at once, on an io thread.
    void asyncConnect(ConnectHandler handler) override;

protected:
    explicit DeviceEndTransceiver(const std::string& name) : Transceiver(name, true) {}

    // Calls the receive handler with the result on an io thread.
    static void postReceived(const RecvHandler& handler, const boost::system::error_code& error, size_t length);

    mutable HeldDatagrams::Mutex mutex_;
    bool closed_ = false;
};

} // namespace zarvo
