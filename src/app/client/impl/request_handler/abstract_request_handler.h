// The entry of every URL fetched on a session: URLs of the web UI are
// answered at once; a device URL first needs a logged-in session (otherwise
// the login form answers it) and a device connection in the session's cache.
// The concrete handler answers the request or its error.
#pragma once

#include "app/client/impl/uzarvo/uzarvo_connection_manager_interface.h"

#include <memory>
#include <string>

namespace zarvo {

class ConnectionFactory;
class SessionInterface;
class UZarvoConnectionFactoryInterface;

// Replacements for what the entry would otherwise make itself; either may be empty.
struct ArhDependencyOverrides
{
    std::shared_ptr<UZarvoConnectionFactoryInterface> uzarvoConnectionFactory;
    // Used in place of a new connection factory per connect.
    std::shared_ptr<ConnectionFactory> connectionFactory;
};

class AbstractRequestHandlerImpl;

class AbstractRequestHandler
{
public:
    // url is not copied: the caller keeps it alive as long as the handler.
    AbstractRequestHandler(const std::shared_ptr<SessionInterface>& session, const char* url,
                           const ArhDependencyOverrides* overrides);
    virtual ~AbstractRequestHandler();
    AbstractRequestHandler(const AbstractRequestHandler&) = delete;
    AbstractRequestHandler& operator=(const AbstractRequestHandler&) = delete;

    // The result of whichever of the two operations below answered.
    bool handleRequest();
    const char* url() const;

    virtual bool handleMagicRequest(const char* url) = 0;
    virtual bool handleError(int eventCode, const char* url) = 0;

private:
    std::unique_ptr<AbstractRequestHandlerImpl> impl_;
};

// True for URLs of the built-in web UI.
bool isSelfRequest(const std::string& url);

class AbstractRequestHandlerImpl
{
public:
    AbstractRequestHandlerImpl(AbstractRequestHandler& owner, const std::shared_ptr<SessionInterface>& session,
                               const char* url, const ArhDependencyOverrides* overrides);

    bool handleRequest();
    const char* url() const { return url_; }

    // The login form's URL that returns to url; always true.
    static bool createLoginUrl(std::string& loginUrl, const std::string& url);

private:
    bool connect();
    DeviceConnectOutcome connectToDevice();
    std::shared_ptr<ConnectionFactory> connectionFactory();

    AbstractRequestHandler& owner_;
    const char* url_;
    std::string deviceHost_;
    std::shared_ptr<SessionInterface> session_;
    const ArhDependencyOverrides* overrides_;
};

} // namespace zarvo
