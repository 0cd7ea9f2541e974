// A device connection for tests: a scripted waiting request (its bytes
// handed out by receive), every sent byte recorded, and a chosen answer to
// whether the peer is a micro device.
#pragma once

#include "app/common/connection/abstract_connection.h"

#include <algorithm>
#include <string>

namespace zarvo_test {

class RecordingConnection : public AbstractConnection
{
public:
    explicit RecordingConnection(std::string request = "", bool microDevice = true)
        : request_(std::move(request)), microDevice_(microDevice)
    {
    }

    status_t getReceiveStatus(int) override { return request_.empty() ? CONN_NONE_AVAIL : CONN_OK; }
    status_t receive(char* buffer, unsigned long capacity, unsigned long& received, uint16_t*,
                     std::ostream*) override
    {
        ++receives;
        received = std::min<unsigned long>(capacity, request_.size());
        std::copy(request_.begin(), request_.begin() + received, buffer);
        request_.erase(0, received);
        return CONN_OK;
    }
    int send(const char* data, int length, uint16_t*) override
    {
        sent.append(data, length);
        return length;
    }
    bool forceClose() override { return true; }
    bool closeRead() override { return true; }
    bool closeWrite() override { return true; }
    bool isClosed() override { return false; }
    bool isWriteable() override { return true; }
    bool isOtherPeerMicroDevice() override { return microDevice_; }
    bool sendAndReceive(char*, unsigned long, unsigned long, unsigned long&, unsigned long, unsigned long, int&,
                        int&) override
    {
        return false;
    }

    // What is left of the scripted request.
    const std::string& pending() const { return request_; }

    std::string sent;
    int receives = 0;

private:
    std::string request_;
    bool microDevice_;
};

} // namespace zarvo_test
