// The state of the client between start-up and shutdown, behind the
// facade: options, the user data directory, the session table and the log
// callback, all under one non-recursive lock (taken inside the API lock).
#pragma once

#include "app/client/api/zarvo_client_api.h"
#include "app/client/impl/request_handler/abstract_request_handler.h"
#include "app/client/impl/uzarvo/uzarvo_connection_wrapper.h"

#include <boost/shared_ptr.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

class ConnectionFactory;
class ControllerResolver;
class DnsHeater;
class LogOutput;
class PortalFacade;
class RpcManager;
class SessionContainer;
class SessionInterface;

class ZarvoClientFacadeImpl
{
public:
    ZarvoClientFacadeImpl();
    // Removes the log callback.
    ~ZarvoClientFacadeImpl();
    ZarvoClientFacadeImpl(const ZarvoClientFacadeImpl&) = delete;
    ZarvoClientFacadeImpl& operator=(const ZarvoClientFacadeImpl&) = delete;

    zarvo_status initialize(const char* homeDirectory);
    // Closes every session and stops the DNS pre-resolver; options stay.
    void clear();
    zarvo_status setOption(const std::string& name, const std::string& value);
    zarvo_status setApplicationName(const std::string& name);
    zarvo_status installDefaultStaticResources(const char* directory);
    zarvo_status setStaticResourceDir(const char* directory);
    zarvo_status registerLogCallback(zarvo_log_callback callback);
    zarvo_status registerForProgressEvent(zarvo_progress_event event, zarvo_progress_callback callback);
    bool isInitialized();
    // Handed to every later login; takes no lock.
    void overrideResolver(boost::shared_ptr<ControllerResolver> resolver);
    // Every later device connect of a request goes through this factory.
    void overrideConnectionFactory(const std::shared_ptr<ConnectionFactory>& factory);
    // Enters a session made elsewhere under a fresh handle, which it returns;
    // only while initialised (else null).
    zarvo_opaque_handle injectSession(const std::shared_ptr<SessionInterface>& session);

    zarvo_status openSession(zarvo_opaque_handle* handle, const std::string& email, const std::string& password);
    zarvo_status openSession(zarvo_opaque_handle* handle);
    zarvo_status closeSession(zarvo_opaque_handle handle);
    // 0 with the session or an empty reference; 3 when not initialised.
    zarvo_status lookupSession(zarvo_opaque_handle handle, std::shared_ptr<SessionInterface>& session);
    // As lookupSession, with 4 for an empty answer.
    zarvo_status getActiveSession(zarvo_opaque_handle handle, std::shared_ptr<SessionInterface>& session);
    zarvo_status getSessionToken(zarvo_opaque_handle handle, char* buffer, size_t size, size_t* length);
    zarvo_status setBasestationAuthJson(zarvo_opaque_handle handle, const char* json);
    zarvo_status setLocalSharedSecret(zarvo_opaque_handle handle, const std::string& host, const uint8_t* keyId,
                                      const uint8_t* key);
    // 18 when the session holds no request connection to the host.
    zarvo_status connectionType(zarvo_opaque_handle handle, const std::string& host, zarvo_connection_type* type);
    // error: may be null; when given, a definition that does not parse gives
    // 26 and the JSON error document there.
    zarvo_status rpcSetDefaultInterface(zarvo_opaque_handle handle, const std::string& xml, char** error);
    zarvo_status rpcSetInterface(zarvo_opaque_handle handle, const std::string& host, const std::string& xml,
                                 char** error);
    // 0 with the result document, or 26 with the JSON error document.
    zarvo_status rpcInvoke(zarvo_opaque_handle handle, const std::string& url, char** json);
    zarvo_status fetchUrl(zarvo_opaque_handle handle, const char* url, char** result, uint64_t* length,
                          char** mimeType);
    // Without the facade lock, so requests on one session run side by side.
    zarvo_status fetchUrlOnSession(const std::shared_ptr<SessionInterface>& session, const char* url, char** result,
                                   uint64_t* length, char** mimeType);
    zarvo_status submitPostData(zarvo_opaque_handle handle, const char* url, const char* data, uint64_t dataLength,
                                const char* dataMimeType, char** result, uint64_t* length, char** mimeType);
    zarvo_status submitPostDataOnSession(const std::shared_ptr<SessionInterface>& session, const char* url,
                                         const char* data, uint64_t dataLength, const char* dataMimeType,
                                         char** result, uint64_t* length, char** mimeType);

    zarvo_status lookupExistingProfile(char** profileId);
    zarvo_status createProfile(const std::string& email, const std::string& password);
    zarvo_status createSelfSignedProfile(const std::string& profileId, const std::string& password);
    zarvo_status signup(const std::string& email, const std::string& password);
    zarvo_status resetAccountPassword(const std::string& email);
    zarvo_status removeProfile(const std::string& profileId);
    zarvo_status getFingerprint(const std::string& profileId, uint8_t* fingerprint);
    zarvo_status probeNetwork(uint64_t timeoutMs, const char* host);
    zarvo_status getProtocolPrefixes(char*** prefixes, int* count);
    zarvo_status getCertificates(char*** profileIds, int* count);
    zarvo_status getLocalDevices(char*** deviceIds, int* count);

    // The status for a login, profile or portal event code.
    static zarvo_status mapErrorCodeToZarvoStatus(int eventCode);
    static zarvo_connection_type toConnectionType(ConnectionType type);
    // {"error": {"body", "detail", "event", "header"}} as the default stream writer writes it.
    static std::string jsonErrorDocument(int event, const std::string& header, const std::string& body,
                                         const std::string& detail);
    // Whether the certificate store holds a user profile of exactly this id.
    static bool lookupCert(const std::string& profileId);
    // One malloc block of count + 1 pointers to strdup copies, the last NULL.
    static void toStringArray(const std::vector<std::string>& names, char*** array, int* count);

private:
    // 3 when not initialised, 4 without a session; the caller holds the lock.
    zarvo_status lookupRpcLocked(zarvo_opaque_handle handle, std::shared_ptr<RpcManager>& rpc);
    // As getActiveSession, for a caller that holds the lock.
    zarvo_status activeSessionLocked(zarvo_opaque_handle handle, std::shared_ptr<SessionInterface>& session);
    // Runs a change of the handle's RPC interfaces under the lock; a failing
    // change is answered by the interface error rule.
    zarvo_status changeInterface(zarvo_opaque_handle handle, char** error,
                                 const std::function<bool(RpcManager&, std::string&)>& change);
    // Sends a request to the configured portal under the lock and only while
    // initialised: a failure is logged after `failure` with the portal's
    // status and mapped, a success is timed in the trace after `success`.
    zarvo_status askPortalOnceStarted(
        const char* failure, const char* success,
        const std::function<bool(PortalFacade&, int& eventCode, std::string& message)>& request);
    zarvo_status setIntOption(const std::string& name, const std::string& value, int& target);
    bool lookupDefaultUserName(char** profileId);
    // The list's array, under the lock and only while initialised.
    zarvo_status listOnceStarted(std::vector<std::string> (ZarvoClientFacadeImpl::*list)(), char*** array,
                                 int* count);
    ArhDependencyOverrides dependencyOverrides();
    std::vector<std::string> getProtocolPrefixesI();
    std::vector<std::string> getCertificatesI();
    std::vector<std::string> getLocalDevicesI();
    static bool findSkins(const std::string& directory, std::vector<std::string>& names);

    std::unique_ptr<LogOutput> callbackLog_;
    std::string userDataDir_;
    std::shared_ptr<SessionContainer> sessions_;
    std::shared_ptr<DnsHeater> dnsHeater_;
    bool initialized_ = false;
    std::mutex mutex_;
    boost::shared_ptr<ControllerResolver> resolverOverride_;
    ArhDependencyOverrides overrides_;
    bool backupConfig_ = false;
    std::string configFileName_;
    std::string applicationName_ = "zarvo-api";
    int clientWebServicePort_ = 0;
    // One thread closes sessions unless the option says otherwise.
    int sessionCleanupThreads_ = 1;
};

} // namespace zarvo
