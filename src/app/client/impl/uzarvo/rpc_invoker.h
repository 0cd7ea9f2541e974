// One remote procedure call against a device for a session: the request
// values from the URL, their encoding, the session's cached device connection
// (or a new one), one exchange, and the decoded answer. Made for one call.
// Nothing is thrown to the caller; a failure leaves an event code and a text.
#pragma once

#include "app/client/impl/uzarvo/query_instance.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager_interface.h"
#include "app/client/impl/uzarvo/uzarvo_connection_wrapper.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zarvo {

class ConnectionFactory;
class SessionInterface;

class RpcInvoker
{
public:
    // One request and one response each fit in this; nothing is segmented.
    static constexpr size_t bufferSize = 1500;

    // The URL: scheme, device host, the query name as the path, and the
    // request values as its query. connectionFactory replaces the session's
    // own connects when given.
    RpcInvoker(std::shared_ptr<SessionInterface> session, QueryModelPtr model, std::string url,
               std::shared_ptr<ConnectionFactory> connectionFactory = nullptr);

    // The query with request and response filled, or null with eventCode
    // and errorText describing the failure.
    QueryInstancePtr invoke();

    QueryInstancePtr createRequest();
    QueryInstancePtr executeRequest(const QueryInstancePtr& query);
    // The wrapper of a new connect, or of the one running for the host,
    // cached under the host; null with the event code and the host as the
    // error text when the connect failed.
    UZarvoConnectionWrapperPtr connect();
    // The reply goes to response; a failure other than an exception of the
    // device application drops the host's cached connection when it is this
    // wrapper.
    bool sendAndReceive(const UZarvoConnectionWrapperPtr& wrapper, const std::string& host, uint8_t* request,
                        size_t requestLength, uint8_t* response, size_t capacity, size_t& received);

    int eventCode() const { return eventCode_; }
    int applicationException() const { return applicationException_; }
    const std::string& errorText() const { return errorText_; }

private:
    std::string host() const;
    DeviceConnectOutcome connectToDevice(const std::string& host) const;
    std::shared_ptr<ConnectionFactory> connectionFactory() const;

    std::shared_ptr<SessionInterface> session_;
    QueryModelPtr model_;
    std::string url_;
    std::shared_ptr<ConnectionFactory> connectionFactory_;
    // Starts as an internal error, so that no failure path hands out an
    // unset code.
    int eventCode_;
    int applicationException_ = 0;
    std::string errorText_;
};

} // namespace zarvo
