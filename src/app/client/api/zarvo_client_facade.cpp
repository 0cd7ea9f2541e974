/*
 * Separates the users of the client API from its implementation, so that they need not include the
 * implementation's header. Control goes straight to the object in impl_ and its status comes
 * straight back; locking, start-up checks and session lookup all happen there. The usual order is
 * initialize, openSession for a handle, calls that use the handle, closeSession, and clear at the
 * end.
 */
#include "app/client/api/zarvo_client_facade.h"

#include "app/client/api/zarvo_client_facade_impl.h"
#include "base/log.h"

ZARVO_LOG_MODULE(APP);

namespace zarvo {

// The implementation is made here and never replaced, so impl_ is non-null in every method. No
// start-up work happens yet; that waits for initialize.
ZarvoClientFacade::ZarvoClientFacade() : impl_(new ZarvoClientFacadeImpl()) {}

// Defined here because deleting impl_ needs the complete ZarvoClientFacadeImpl, which the header
// only declares. The trace line is written before the implementation is destroyed.
ZarvoClientFacade::~ZarvoClientFacade() { ZLOG_TRACE << "Client facade dtor"; }

zarvo_status ZarvoClientFacade::initialize(const char* homeDirectory)
{
    return impl_->initialize(homeDirectory);
}

// Ends the sessions and their cleanup threads and returns to the state before initialize. The
// object itself stays usable, and initialize may follow again.
void ZarvoClientFacade::clear()
{
    impl_->clear();
}

// Options that shape start-up are accepted before initialize; the portal and DNS ones need a
// started client and give ZARVO_NOT_STARTED before that.
zarvo_status ZarvoClientFacade::setOption(const std::string& name, const std::string& value)
{
    return impl_->setOption(name, value);
}

zarvo_status ZarvoClientFacade::setApplicationName(const std::string& name)
{
    return impl_->setApplicationName(name);
}

zarvo_status ZarvoClientFacade::installDefaultStaticResources(const char* directory)
{
    return impl_->installDefaultStaticResources(directory);
}

zarvo_status ZarvoClientFacade::setStaticResourceDir(const char* directory)
{
    return impl_->setStaticResourceDir(directory);
}

zarvo_status ZarvoClientFacade::registerLogCallback(zarvo_log_callback callback)
{
    return impl_->registerLogCallback(callback);
}

zarvo_status ZarvoClientFacade::registerForProgressEvent(zarvo_progress_event event, zarvo_progress_callback callback)
{
    return impl_->registerForProgressEvent(event, callback);
}

// Takes the implementation's lock, so it can wait behind a long call such as a login.
bool ZarvoClientFacade::isInitialized()
{
    return impl_->isInitialized();
}

void ZarvoClientFacade::overrideResolver(boost::shared_ptr<ControllerResolver> resolver)
{
    impl_->overrideResolver(resolver);
}

// Requests copy the overrides when they begin, so a new factory reaches later requests and not
// those already running.
void ZarvoClientFacade::overrideConnectionFactory(const std::shared_ptr<ConnectionFactory>& factory)
{
    impl_->overrideConnectionFactory(factory);
}

zarvo_status ZarvoClientFacade::connectionType(zarvo_opaque_handle handle, const std::string& host,
                                               zarvo_connection_type* type)
{
    return impl_->connectionType(handle, host, type);
}

zarvo_status ZarvoClientFacade::rpcSetDefaultInterface(zarvo_opaque_handle handle, const std::string& xml,
                                                       char** error)
{
    return impl_->rpcSetDefaultInterface(handle, xml, error);
}

// Takes the interface for one host, while rpcSetDefaultInterface names no host. Both report a
// definition that does not parse in the same way, through error.
zarvo_status ZarvoClientFacade::rpcSetInterface(zarvo_opaque_handle handle, const std::string& host,
                                                const std::string& xml, char** error)
{
    return impl_->rpcSetInterface(handle, host, xml, error);
}

zarvo_status ZarvoClientFacade::rpcInvoke(zarvo_opaque_handle handle, const std::string& url, char** json)
{
    return impl_->rpcInvoke(handle, url, json);
}

zarvo_status ZarvoClientFacade::fetchUrl(zarvo_opaque_handle handle, const char* url, char** result, uint64_t* length,
                                         char** mimeType)
{
    return impl_->fetchUrl(handle, url, result, length, mimeType);
}

// For a caller that already holds a session: it skips the handle lookup and with it the check that
// the client is started. fetchUrl does both and then takes this same path.
zarvo_status ZarvoClientFacade::fetchUrlOnSession(const std::shared_ptr<SessionInterface>& session, const char* url,
                                                  char** result, uint64_t* length, char** mimeType)
{
    return impl_->fetchUrlOnSession(session, url, result, length, mimeType);
}

zarvo_status ZarvoClientFacade::submitPostData(zarvo_opaque_handle handle, const char* url, const char* data,
                                               uint64_t dataLength, const char* dataMimeType, char** result,
                                               uint64_t* length, char** mimeType)
{
    return impl_->submitPostData(handle, url, data, dataLength, dataMimeType, result, length, mimeType);
}

// The counterpart of fetchUrlOnSession for requests with a body; the session must be non-null, as
// no lookup vouches for it here.
zarvo_status ZarvoClientFacade::submitPostDataOnSession(const std::shared_ptr<SessionInterface>& session,
                                                        const char* url, const char* data, uint64_t dataLength,
                                                        const char* dataMimeType, char** result, uint64_t* length,
                                                        char** mimeType)
{
    return impl_->submitPostDataOnSession(session, url, data, dataLength, dataMimeType, result, length, mimeType);
}

// Puts a session made elsewhere into the table under a new handle, which then works like one from
// openSession. Before start-up there is no table, and the result is null.
zarvo_opaque_handle ZarvoClientFacade::injectSession(const std::shared_ptr<SessionInterface>& session)
{
    return impl_->injectSession(session);
}

// Logs in with a certificate that must already be in the store. The overload without credentials
// creates a session and does not log in.
zarvo_status ZarvoClientFacade::openSession(zarvo_opaque_handle* handle, const std::string& email, const std::string& password)
{
    return impl_->openSession(handle, email, password);
}

zarvo_status ZarvoClientFacade::openSession(zarvo_opaque_handle* handle)
{
    return impl_->openSession(handle);
}

zarvo_status ZarvoClientFacade::closeSession(zarvo_opaque_handle handle)
{
    return impl_->closeSession(handle);
}

// An unknown handle still gives ZARVO_OK, with a null session, so the caller must test the
// pointer. getActiveSession reports the same case as ZARVO_SESSION_REQUIRED.
zarvo_status ZarvoClientFacade::lookupSession(zarvo_opaque_handle handle, std::shared_ptr<SessionInterface>& session)
{
    return impl_->lookupSession(handle, session);
}

zarvo_status ZarvoClientFacade::getActiveSession(zarvo_opaque_handle handle, std::shared_ptr<SessionInterface>& session)
{
    return impl_->getActiveSession(handle, session);
}

zarvo_status ZarvoClientFacade::getSessionToken(zarvo_opaque_handle handle, char* buffer, size_t size, size_t* length)
{
    return impl_->getSessionToken(handle, buffer, size, length);
}

zarvo_status ZarvoClientFacade::setBasestationAuthJson(zarvo_opaque_handle handle, const char* json)
{
    return impl_->setBasestationAuthJson(handle, json);
}

zarvo_status ZarvoClientFacade::setLocalSharedSecret(zarvo_opaque_handle handle, const std::string& host, const uint8_t* keyId, const uint8_t* key)
{
    return impl_->setLocalSharedSecret(handle, host, keyId, key);
}

zarvo_status ZarvoClientFacade::lookupExistingProfile(char** profileId)
{
    return impl_->lookupExistingProfile(profileId);
}

zarvo_status ZarvoClientFacade::createProfile(const std::string& email, const std::string& password)
{
    return impl_->createProfile(email, password);
}

zarvo_status ZarvoClientFacade::signup(const std::string& email, const std::string& password)
{
    return impl_->signup(email, password);
}

// Besides asking the portal for the reset, a successful call sets aside the user's local
// certificate, so the next login needs a new profile.
zarvo_status ZarvoClientFacade::resetAccountPassword(const std::string& email)
{
    return impl_->resetAccountPassword(email);
}

zarvo_status ZarvoClientFacade::createSelfSignedProfile(const std::string& profileId, const std::string& password)
{
    return impl_->createSelfSignedProfile(profileId, password);
}

zarvo_status ZarvoClientFacade::removeProfile(const std::string& profileId)
{
    return impl_->removeProfile(profileId);
}

zarvo_status ZarvoClientFacade::getFingerprint(const std::string& profileId, uint8_t* fingerprint)
{
    return impl_->getFingerprint(profileId, fingerprint);
}

zarvo_status ZarvoClientFacade::probeNetwork(uint64_t timeoutMs, const char* host)
{
    return impl_->probeNetwork(timeoutMs, host);
}

// This and the two list calls below share one result format: an array of strings with a null
// pointer after the last one, and the count without that null.
zarvo_status ZarvoClientFacade::getProtocolPrefixes(char*** prefixes, int* count)
{
    return impl_->getProtocolPrefixes(prefixes, count);
}

zarvo_status ZarvoClientFacade::getCertificates(char*** profileIds, int* count)
{
    return impl_->getCertificates(profileIds, count);
}

zarvo_status ZarvoClientFacade::getLocalDevices(char*** deviceIds, int* count)
{
    return impl_->getLocalDevices(deviceIds, count);
}
} // namespace zarvo
