// BareConnection: an open connection to a device with no framing under it,
// for code that must tell framed connections from others. Every transfer
// fails; close only clears the open flag.
#pragma once

#include "app/common/connection/abstract_connection.h"

namespace zarvo {

class BareConnection : public AbstractConnection
{
public:
    status_t getReceiveStatus(int) override { return CONN_ERROR; }
    status_t receive(char*, unsigned long, unsigned long& received, uint16_t*, std::ostream*) override
    {
        received = 0;
        return CONN_ERROR;
    }
    int send(const char*, int, uint16_t*) override { return -1; }
    bool forceClose() override { return close(); }
    bool closeRead() override { return true; }
    bool closeWrite() override { return true; }
    bool isClosed() override { return !isOpen(); }
    bool isWriteable() override { return false; }
    bool isOtherPeerMicroDevice() override { return true; }
    bool sendAndReceive(char*, unsigned long, unsigned long, unsigned long&, unsigned long, unsigned long, int&,
                        int&) override
    {
        return false;
    }
};

} // namespace zarvo
