// The C API's main back end: one process-wide object, reached only through
// ZarvoClientApiSingleton, holding everything that lives between start-up
// and shutdown. A thin shell: every method forwards unchanged to
// ZarvoClientFacadeImpl.
#pragma once

#include "app/client/api/zarvo_client_api.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace zarvo {

class ConnectionFactory;
class ControllerResolver;
class SessionInterface;
// Declared only, so that a change to the implementation's members does not force users of this
// header to recompile.
class ZarvoClientFacadeImpl;

class ZarvoClientFacade
{
public:
    ZarvoClientFacade();
    // Must stay out of line: a destructor generated in this header would try to delete an
    // incomplete type through impl_.
    ~ZarvoClientFacade();
    // Not copyable, since impl_ has a single owner and a second facade would need sessions and a
    // lock of its own.
    ZarvoClientFacade(const ZarvoClientFacade&) = delete;
    ZarvoClientFacade& operator=(const ZarvoClientFacade&) = delete;

    // A null homeDirectory keeps the user data directory the environment already has. A second
    // call on a started client changes nothing and returns ZARVO_OK.
    zarvo_status initialize(const char* homeDirectory);
    void clear();
    zarvo_status setOption(const std::string& name, const std::string& value);
    zarvo_status setApplicationName(const std::string& name);
    zarvo_status installDefaultStaticResources(const char* directory);
    zarvo_status setStaticResourceDir(const char* directory);
    zarvo_status registerLogCallback(zarvo_log_callback callback);
    zarvo_status registerForProgressEvent(zarvo_progress_event event, zarvo_progress_callback callback);
    bool isInitialized();
    void overrideResolver(boost::shared_ptr<ControllerResolver> resolver);
    void overrideConnectionFactory(const std::shared_ptr<ConnectionFactory>& factory);
    zarvo_opaque_handle injectSession(const std::shared_ptr<SessionInterface>& session);
    // The handle is written only on success; after a failure *handle keeps its old value.
    zarvo_status openSession(zarvo_opaque_handle* handle, const std::string& email, const std::string& password);
    zarvo_status openSession(zarvo_opaque_handle* handle);
    zarvo_status closeSession(zarvo_opaque_handle handle);
    zarvo_status lookupSession(zarvo_opaque_handle handle, std::shared_ptr<SessionInterface>& session);
    zarvo_status getActiveSession(zarvo_opaque_handle handle, std::shared_ptr<SessionInterface>& session);
    // Copies the token without a terminating null, so the caller must go by *length. A buffer
    // smaller than the token gives ZARVO_FAILED and is left untouched.
    zarvo_status getSessionToken(zarvo_opaque_handle handle, char* buffer, size_t size, size_t* length);
    zarvo_status setBasestationAuthJson(zarvo_opaque_handle handle, const char* json);
    zarvo_status setLocalSharedSecret(zarvo_opaque_handle handle, const std::string& host, const uint8_t* keyId, const uint8_t* key);
    zarvo_status connectionType(zarvo_opaque_handle handle, const std::string& host, zarvo_connection_type* type);
    // With a null error pointer a parse failure is only logged and gives ZARVO_FAILED; otherwise
    // *error receives a JSON document.
    zarvo_status rpcSetDefaultInterface(zarvo_opaque_handle handle, const std::string& xml, char** error);
    zarvo_status rpcSetInterface(zarvo_opaque_handle handle, const std::string& host, const std::string& xml,
                                 char** error);
    // On a failed call *json holds an error document instead of the answer, so the caller has a
    // string to free in both cases.
    zarvo_status rpcInvoke(zarvo_opaque_handle handle, const std::string& url, char** json);
    zarvo_status fetchUrl(zarvo_opaque_handle handle, const char* url, char** result, uint64_t* length,
                          char** mimeType);
    zarvo_status fetchUrlOnSession(const std::shared_ptr<SessionInterface>& session, const char* url, char** result,
                                   uint64_t* length, char** mimeType);
    zarvo_status submitPostData(zarvo_opaque_handle handle, const char* url, const char* data, uint64_t dataLength,
                                const char* dataMimeType, char** result, uint64_t* length, char** mimeType);
    zarvo_status submitPostDataOnSession(const std::shared_ptr<SessionInterface>& session, const char* url,
                                         const char* data, uint64_t dataLength, const char* dataMimeType,
                                         char** result, uint64_t* length, char** mimeType);
    // Gives the first profile the store lists, as a copy that the caller owns.
    zarvo_status lookupExistingProfile(char** profileId);
    zarvo_status createProfile(const std::string& email, const std::string& password);
    zarvo_status createSelfSignedProfile(const std::string& profileId, const std::string& password);
    zarvo_status signup(const std::string& email, const std::string& password);
    zarvo_status resetAccountPassword(const std::string& email);
    zarvo_status removeProfile(const std::string& profileId);
    // The buffer must have room for 16 bytes; no length is passed or checked.
    zarvo_status getFingerprint(const std::string& profileId, uint8_t* fingerprint);
    // Blocks for up to timeoutMs milliseconds. A null host probes the configured portal host.
    zarvo_status probeNetwork(uint64_t timeoutMs, const char* host);
    zarvo_status getProtocolPrefixes(char*** prefixes, int* count);
    zarvo_status getCertificates(char*** profileIds, int* count);
    zarvo_status getLocalDevices(char*** deviceIds, int* count);
private:
    // Sole owner of the implementation, set in the constructor and destroyed with the facade.
    std::unique_ptr<ZarvoClientFacadeImpl> impl_;
};

} // namespace zarvo
