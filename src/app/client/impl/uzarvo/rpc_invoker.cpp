/*
 * Carries out one device query, from URL to decoded response. invoke has createRequest parse the
 * URL into an instance; executeRequest encodes it, takes an open cached connection or makes one
 * through connect, exchanges the bytes in sendAndReceive and decodes the reply into the same
 * instance. Failures return null or false and leave their reason in the members eventCode_ and
 * errorText_, which the steps share and overwrite, so the order of those writes matters.
 */
#include "app/client/impl/uzarvo/rpc_invoker.h"

#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/uzarvo/query_parser.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager_interface.h"
#include "app/client/impl/uzarvo/uzarvo_gsp_connection.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/connection_factory.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/buffer.h"
#include "util/event.h"
#include "util/http_utils.h"

#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// A negative setting becomes 0. Cast directly, -1 would turn into the largest size_t, a
// practically endless timeout.
size_t configuredMilliseconds(int32_t value)
{
    return static_cast<size_t>(std::max<int32_t>(value, 0));
}

} // namespace

RpcInvoker::RpcInvoker(std::shared_ptr<SessionInterface> session, QueryModelPtr model, std::string url,
                       std::shared_ptr<ConnectionFactory> connectionFactory)
    : session_(std::move(session)), model_(std::move(model)), url_(std::move(url)),
      connectionFactory_(std::move(connectionFactory)), eventCode_(Event::INTERNAL_ERROR)
{
}

QueryInstancePtr RpcInvoker::invoke()
{
    const QueryInstancePtr query = createRequest();
    if (!query)
        return nullptr;
    try {
        // boost::thread_interrupted does not derive from std::exception, hence its own clause. All
        // three clauses end at the same INTERNAL_ERROR below, replacing any code set before the
        // throw.
        return executeRequest(query);
    } catch (const boost::thread_interrupted&) {
        ZLOG_TRACE << "Device request worker thread was interrupted";
    } catch (const std::exception& e) {
        ZLOG_ERROR << "Run-away exception in device request: " << e.what();
    } catch (...) {
        ZLOG_ERROR << "Run-away exception in device request";
    }
    eventCode_ = Event::INTERNAL_ERROR;
    return nullptr;
}

QueryInstancePtr RpcInvoker::createRequest()
{
    std::string queryString;
    if (!HttpUtils::splitUrl(url_, nullptr, nullptr, nullptr, nullptr, &queryString, nullptr)) {
        eventCode_ = Event::INVALID_URL;
        errorText_ = url_;
        return nullptr;
    }
    QueryParser parser;
    return parser.parse(queryString, QueryParser::NamedValues(), model_, eventCode_, errorText_);
}

QueryInstancePtr RpcInvoker::executeRequest(const QueryInstancePtr& query)
{
    ZLOG_TRACE << "executeRequest begin";
    const std::string host = this->host();
    OBufferOwner request(bufferSize);
    // The encoder's own event code is replaced by QUERY_SEND_FAILURE, while the error text it may
    // have set is kept.
    if (!query->request().encode(&request, eventCode_, errorText_)) {
        eventCode_ = Event::QUERY_SEND_FAILURE;
        ZLOG_ERROR << "executeRequest (encoding) failed";
        return nullptr;
    }
    const auto cache = session_->uzarvoConnectionManager();
    UZarvoConnectionWrapperPtr wrapper = cache ? cache->getConnection(host) : nullptr;
    // A cached connection that has closed is treated like a missing one.
    if (!wrapper || !wrapper->isOpen())
        wrapper = connect();
    uint8_t response[bufferSize];
    size_t received = 0;
    // Without a wrapper the exchange is skipped, and eventCode_ keeps what connect stored.
    if (!wrapper ||
        !sendAndReceive(wrapper, host, request.start(), request.used(), response, bufferSize, received)) {
        ZLOG_ERROR << "Communication with host " << host << " failed, ec=" << eventCode_;
        return nullptr;
    }
    IBuffer reply(response, received);
    if (!query->response().decode(&reply)) {
        eventCode_ = Event::QUERY_RESPONSE_DECODE_FAILURE;
        ZLOG_ERROR << "executeRequest (decode) failed";
        return nullptr;
    }
    ZLOG_TRACE << "Successfully decoded response into model instance";
    return query;
}

UZarvoConnectionWrapperPtr RpcInvoker::connect()
{
    const std::string host = this->host();
    const auto cache = session_->uzarvoConnectionManager();
    // With a cache, connecting goes through connectOnce; without one, directly. The lambda refers
    // to the local host, so it must not be run after this call returns.
    const DeviceConnectOutcome connected =
        cache ? cache->connectOnce(host, [this, &host] { return connectToDevice(host); }) : connectToDevice(host);
    if (!connected.wrapper) {
        eventCode_ = connected.eventCode;
        errorText_ = host;
    }
    return connected.wrapper;
}

DeviceConnectOutcome RpcInvoker::connectToDevice(const std::string& host) const
{
    std::shared_ptr<AbstractConnection> connection;
    // Starts as INTERNAL_ERROR so that a factory failing without setting a code still reports one.
    int eventCode = Event::INTERNAL_ERROR;
    if (!connectionFactory()->createConnectionToHost(connection, host, eventCode))
        return {nullptr, eventCode};
    if (!connection || !connection->isOtherPeerMicroDevice()) {
        ZLOG_ERROR << "Never here - all other peers are micro devices nowadays";
        return {nullptr, Event::INTERNAL_ERROR};
    }
    return {std::make_shared<UZarvoGspConnection>(connection)};
}

bool RpcInvoker::sendAndReceive(const UZarvoConnectionWrapperPtr& wrapper, const std::string& host, uint8_t* request,
                                size_t requestLength, uint8_t* response, size_t capacity, size_t& received)
{
    // The wrapper's early failures leave the code as it is.
    eventCode_ = Event::DATA_TRANSMISSION_PROBLEM;
    // The request buffer doubles as the receive buffer: the reply overwrites the request and is
    // copied to response afterwards. It must therefore hold capacity bytes, not just
    // requestLength; executeRequest creates both buffers with bufferSize.
    if (wrapper->isOpen() &&
        wrapper->sendAndReceive(request, capacity, requestLength, received,
                                configuredMilliseconds(Configuration::instance->timeoutRemoteMicroComplete(false)),
                                configuredMilliseconds(Configuration::instance->timeoutRemoteMicroXmit(false)),
                                eventCode_, applicationException_)) {
        // Keeps the copy, and the length later given to the decoder, within the buffer even if a
        // larger count is reported.
        received = std::min(received, capacity);
        std::memcpy(response, request, received);
        ZLOG_TRACE << "Successfully sent " << requestLength << " and received " << received << " bytes";
        return true;
    }
    // The device answered, so the connection works and stays cached; only the other failures below
    // remove it.
    if (eventCode_ == Event::UZARVO_APPLICATION_EXCEPTION) {
        ZLOG_WARN << "Communication with device ok, but device application threw exception "
                  << applicationException_;
        errorText_ = Event::exception(applicationException_);
        return false;
    }
    ZLOG_WARN << "Communication with device failed, removing connection from cache - ec=" << eventCode_;
    // The wrapper is passed along with the host, so the cache can tell which connection failed. No
    // second attempt is made here.
    if (const auto cache = session_->uzarvoConnectionManager())
        cache->removeFailedConnection(host, wrapper);
    return false;
}

std::string RpcInvoker::host() const
{
    std::string host;
    HttpUtils::extractHostFromUrl(url_, host);
    return host;
}

// The one place that chooses how this invoker connects.
std::shared_ptr<ConnectionFactory> RpcInvoker::connectionFactory() const
{
    // A factory given to the constructor takes precedence; otherwise each call makes a new one for
    // the session.
    if (connectionFactory_)
        return connectionFactory_;
    return std::make_shared<FramingConnectionAdapterFactory>(session_);
}

} // namespace zarvo
