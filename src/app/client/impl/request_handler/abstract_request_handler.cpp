/*
 * Routes a URL to one of the two operations that the concrete handler implements. handleRequest
 * checks the URL and keeps its device host, then answers web UI URLs directly and sends the others
 * through connect. That step asks for a login, reuses a cached device connection or has
 * connectOnce run connectToDevice. The implementation object is owned by the public one and calls
 * back into it through owner_.
 */
#include "app/client/impl/request_handler/abstract_request_handler.h"

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/web_ui_link.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager_interface.h"
#include "app/client/impl/uzarvo/uzarvo_gsp_connection.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/connection_factory.h"
#include "base/configuration.h"
#include "base/log.h"
#include "base/logstack.h"
#include "util/event.h"
#include "util/http_utils.h"

#include <ctime>
#include <string_view>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// Logs the processor time the request took, on every way out.
class RequestTimer
{
public:
    explicit RequestTimer(const char* url) : start_(clock()), url_(url) {}
    ~RequestTimer()
    {
        // Takes a clock tick as one microsecond, as POSIX does: 250000 ticks are logged as 0.25
        // seconds.
        const double seconds = static_cast<double>(clock() - start_) / 1000000;
        ZLOG_INFO << "Handled request for " << url_ << " in " << seconds << " seconds";
    }
    RequestTimer(const RequestTimer&) = delete;
    RequestTimer& operator=(const RequestTimer&) = delete;

private:
    clock_t start_;
    const char* url_;
};

} // namespace

// Either test is enough: the plugin prefix counts under any host, and the web UI's host name under
// any path. A URL that cannot be split is not a self request.
bool isSelfRequest(const std::string& url)
{
    std::string host;
    std::string path;
    if (!HttpUtils::splitUrl(url, nullptr, &host, nullptr, &path, nullptr, nullptr))
        return false;
    const std::string_view hostedPluginPrefix = MagicCommand::hostedPluginPrefix;
    // compare stops at the end of a path shorter than the prefix, which then simply does not
    // match.
    if (path.compare(0, hostedPluginPrefix.size(), hostedPluginPrefix) == 0)
        return true;
    return host == Configuration::instance->magicHostName(false);
}

// Both url and overrides are kept as plain pointers, so the caller must keep them alive as long as
// this object.
AbstractRequestHandlerImpl::AbstractRequestHandlerImpl(AbstractRequestHandler& owner,
                                                       const std::shared_ptr<SessionInterface>& session,
                                                       const char* url, const ArhDependencyOverrides* overrides)
    : owner_(owner), url_(url), session_(session), overrides_(overrides)
{
}

bool AbstractRequestHandlerImpl::handleRequest()
{
    RequestTimer timer(url_);
    // The scheme becomes the one of every URL the web UI builds from now on,
    // in every later page: only a real scheme may, never bytes that could
    // leave a page's attribute or open a tag, nor one that a browser runs.
    std::string scheme;
    // Also fills deviceHost_, which connect and connectToDevice rely on. A URL without a host ends
    // here, even if its path is that of a plugin.
    if (!HttpUtils::splitUrl(url_, &scheme, &deviceHost_, nullptr, nullptr, nullptr, nullptr) ||
        deviceHost_.empty() || !isWebUiScheme(scheme))
        return owner_.handleError(Event::INVALID_URL, url_);
    // Changes process-wide configuration, so it has to come after the checks above.
    Configuration::instance->forceUrlScheme(scheme);
    if (isSelfRequest(url_))
        return owner_.handleMagicRequest(url_);
    return connect();
}

bool AbstractRequestHandlerImpl::connect()
{
    if (!session_->isLoggedIn()) {
        std::string loginUrl;
        createLoginUrl(loginUrl, url_);
        // The pointer is into a local string, so it is valid only until handleMagicRequest
        // returns.
        return owner_.handleMagicRequest(loginUrl.c_str());
    }
    // The device controller serves the request over the session's cached
    // connection: a device is connected once, then reused.
    const std::shared_ptr<UZarvoConnectionManagerInterface> cache = session_->uzarvoConnectionManager();
    if (cache && cache->getConnection(deviceHost_))
        return owner_.handleMagicRequest(url_);
    // Without a cache the connect runs directly. The local keeps the new connection's wrapper
    // alive until the request has been answered.
    const DeviceConnectOutcome connected =
        cache ? cache->connectOnce(deviceHost_, [this] { return connectToDevice(); }) : connectToDevice();
    if (!connected.wrapper)
        return owner_.handleError(connected.eventCode, url_);
    ZLOG_DEBUG << "Handling authenticated user request in zarvo in-browser webserver";
    return owner_.handleMagicRequest(url_);
}

// A failure is an empty wrapper with its event code. On success no code is given, and connect
// reads it only when the wrapper is empty.
DeviceConnectOutcome AbstractRequestHandlerImpl::connectToDevice()
{
    std::shared_ptr<AbstractConnection> connection;
    int eventCode = 0;
    if (!connectionFactory()->createConnectionToHost(connection, deviceHost_, eventCode))
        return {nullptr, eventCode};
    if (!connection->isOtherPeerMicroDevice()) {
        // The connection layer refuses every connect whose peer is not a micro device.
        ZLOG_FATAL << "Never here point reached: " << "Only uZarvo connections supported in 2016";
        logStackAndExit(__FILE__, __LINE__);
    }
    return {std::make_shared<UZarvoGspConnection>(connection)};
}

std::shared_ptr<ConnectionFactory> AbstractRequestHandlerImpl::connectionFactory()
{
    if (overrides_ && overrides_->connectionFactory)
        return overrides_->connectionFactory;
    return std::make_shared<FramingConnectionAdapterFactory>(session_);
}

// The encoding keeps the whole return URL in one parameter: with a bare "?x=1&y=2" at its end,
// "y=2" would become a parameter of the login form instead. An empty url adds no parameter.
bool AbstractRequestHandlerImpl::createLoginUrl(std::string& loginUrl, const std::string& url)
{
    loginUrl = MagicContext::magicPrefix(url) + "/login/form";
    if (!url.empty())
        loginUrl += "?url=" + HttpUtils::urlencode(url);
    return true;
}

// The derived handler is not built yet when *this is passed on, so the implementation's
// constructor may store the reference but not call the virtual operations.
AbstractRequestHandler::AbstractRequestHandler(const std::shared_ptr<SessionInterface>& session, const char* url,
                                               const ArhDependencyOverrides* overrides)
    : impl_(std::make_unique<AbstractRequestHandlerImpl>(*this, session, url, overrides))
{
}

AbstractRequestHandler::~AbstractRequestHandler() = default;

bool AbstractRequestHandler::handleRequest()
{
    return impl_->handleRequest();
}

const char* AbstractRequestHandler::url() const
{
    return impl_->url();
}

} // namespace zarvo
