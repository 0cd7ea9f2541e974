// FramingConnectionAdapter: the connection handed out after a successful
// connect. Its receive, send and close map onto the device link's framing;
// requests, streams and tunnels use the framing itself through framing().
// Releasing the last reference closes the framing and with it the link.
// It adds no lock: the framing serialises its own operations.
#pragma once

#include "app/common/connection/abstract_connection.h"

#include <boost/shared_ptr.hpp>

#include <memory>

namespace zarvo {

class ClientPeerConnectData;
class Framing;

class FramingConnectionAdapter : public AbstractConnection
{
public:
    // Builds the adapter over the framing of a finished connect to a micro
    // device; false, with out untouched, when there is no framing or no
    // micro device.
    static bool create(std::shared_ptr<AbstractConnection>& out, ClientPeerConnectData& data);

    FramingConnectionAdapter(const boost::shared_ptr<Framing>& framing, bool microDevice);
    ~FramingConnectionAdapter() override;

    boost::shared_ptr<Framing> framing() const { return framing_; }

    status_t getReceiveStatus(int waitUs) override;
    // Never blocks; the diagnostics stream is ignored.
    status_t receive(char* buffer, unsigned long capacity, unsigned long& received, uint16_t* tag,
                     std::ostream* diagnostics) override;
    // The whole length when the frame was accepted, 0 while the framing is
    // busy or connecting, -1 on failure.
    int send(const char* data, int length, uint16_t* tag) override;
    bool close() override;
    bool forceClose() override;
    bool closeRead() override;
    bool closeWrite() override;
    bool isClosed() override;
    bool isWriteable() override;
    bool isOpen() override;
    bool isOtherPeerMicroDevice() override;
    // Not supported: every user goes through framing(). Ends the process.
    bool sendAndReceive(char* buffer, unsigned long capacity, unsigned long requestLength,
                        unsigned long& received, unsigned long completeTimeout, unsigned long transmitTimeout,
                        int& eventCode, int& appException) override;

    static status_t toStatus(int framingResult);

private:
    boost::shared_ptr<Framing> framing_;
    bool microDevice_;
};

} // namespace zarvo
