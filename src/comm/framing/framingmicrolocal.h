// FramingMicroLocal: the framing over a legacy local link. Each request is
// one dialogue on the link; there are no packets, tags or one-way sends.
#pragma once

#include "comm/framing/framing.h"

#include <boost/shared_ptr.hpp>

#include <mutex>

namespace zarvo {

class UZarvoConnection;

class FramingMicroLocal : public Framing
{
public:
    static boost::shared_ptr<FramingMicroLocal> create(const char* queuePrefix, const char* name,
                                                       const boost::shared_ptr<UZarvoConnection>& link);
    // Releases the link without closing it.
    ~FramingMicroLocal() override;

    connect_t framingType() override { return MICRO_LOCAL; }
    bool isTagSupported() override { return false; }
    int framingState() override;
    // Closes and drops the link; CLOSED every time.
    result_t framingClose() override;
    using Framing::send;
    result_t send(const OBuffer& data, uint16_t tag, bool internal, PayloadVector& payloads) override;
    // Without a link, RECV_FAIL with the buffer reset.
    result_t sendRecvBody(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit) override;

private:
    FramingMicroLocal(const char* queuePrefix, const char* name, const boost::shared_ptr<UZarvoConnection>& link);
    boost::shared_ptr<UZarvoConnection> link() const;
    result_t receiveFailed(Buffer& buffer);

    mutable std::mutex linkMutex_;
    boost::shared_ptr<UZarvoConnection> link_;
};

} // namespace zarvo
