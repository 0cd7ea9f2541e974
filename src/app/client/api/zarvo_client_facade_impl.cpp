/*
 * Does the work of the client API: start-up and shutdown, options, sessions by handle, web and RPC
 * requests, and profiles in the certificate store and on the portal. mutex_ guards the shared
 * state, and methods whose names end in Locked expect the caller to hold it. fetchUrl,
 * submitPostData and rpcInvoke lock only to find their session and then run unlocked, while login,
 * portal calls and probeNetwork hold the lock throughout and make other locking calls wait. Calls
 * that need a started client return ZARVO_NOT_STARTED until initialize has succeeded. Certificate
 * store results and event codes are turned into zarvo_status by two mapping functions.
 */
#include "app/client/api/zarvo_client_facade_impl.h"

#include "app/client/api/api_post_data_receiver.h"
#include "app/client/api/api_request_handler.h"
#include "app/client/api/dns_heater.h"
#include "app/client/api/session_container.h"
#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/session/zarvo_session.h"
#include "app/client/impl/uzarvo/format_json.h"
#include "app/client/impl/uzarvo/rpc_manager.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager_interface.h"
#include "app/clientpeer/clientpeer.h"
#include "app/common/connection/reachability_probe.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/logoutput.h"
#include "base/static_resources.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "crypto/shared_key_crypto_aes.h"
#include "util/detailed_message.h"
#include "util/event.h"
#include "util/local_discovery.h"
#include "util/zarvo_application.h"
#include "util/zarvo_io_service.h"

#include <boost/filesystem.hpp>
#include <json/json.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>

ZARVO_LOG_MODULE(APP);

namespace zarvo {

namespace {

// The match is exact: "TRUE", "on" and an empty value all count as off.
bool switchedOn(const std::string& value) { return value == "yes" || value == "true" || value == "1"; }

// Processor seconds since `start`, as the timing lines print them.
double secondsSince(clock_t start) { return static_cast<double>(clock() - start) / CLOCKS_PER_SEC; }

// The whole text: an optional sign, then decimal digits that fit an int.
bool parseInt(const std::string& text, int& value, std::string& error)
{
    // Counts the sign, so that "-" alone (size 1, digits 1) and empty text (0 and 0) fail the size
    // test. The digit test is needed because strtoll would skip leading blanks and read "12abc" as
    // 12.
    const size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // The character is taken as unsigned because isdigit is undefined for negative values, which a
    // plain char above 127 can have.
    if (text.size() == digits || !std::all_of(text.begin() + digits, text.end(), [](unsigned char c) {
            return std::isdigit(c) != 0;
        })) {
        error = "not a decimal number";
        return false;
    }
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    // Two limits are at work: a 20-digit number of nines overflows long long and sets ERANGE,
    // while 3000000000 fits a long long but exceeds INT_MAX (2147483647). The target keeps its old
    // value in both cases.
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
        error = "out of the range of an int";
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

// Serves creation and removal alike, so a key file that could not be removed also comes back as
// ZARVO_CERT_SAVE_FAILED. An id that is already taken counts as a failed save too.
zarvo_status mapFileCacheErrorToZarvoStatus(CertFileCache::result_t result)
{
    switch (result) {
    case CertFileCache::CFC_OK:
        return ZARVO_OK;
    case CertFileCache::CFC_EXISTS:
    case CertFileCache::CFC_KEY_RENAME_FAILED:
    case CertFileCache::CFC_KEY_REMOVE_FAILED:
    case CertFileCache::CFC_TEMP_KEY_RENAME_FAILED:
    case CertFileCache::CFC_TEMP_KEY_REMOVE_FAILED:
        return ZARVO_CERT_SAVE_FAILED;
    case CertFileCache::CFC_INVALID_ID:
    case CertFileCache::CFC_NOT_CACHED:
    case CertFileCache::CFC_CERT_FILE_MISSING:
    case CertFileCache::CFC_KEY_FILE_MISSING:
    case CertFileCache::CFC_READ_ONLY:
    case CertFileCache::CFC_EMPTY_PASSWORD:
    case CertFileCache::CFC_NO_SUBJECT:
        return ZARVO_CERT_OR_KEY_UNREADABLE;
    default:
        return ZARVO_FAILED;
    }
}

// Authentication pairs from a JSON object (or null: none). Other kinds of
// value can't become pairs; the JSON library would throw on them.
bool toBasestationAuth(const char* json, ClientPeer::BasestationAuth& pairs)
{
    // Null text is valid and leaves pairs empty, so setBasestationAuthJson then hands over an
    // empty set.
    if (!json)
        return true;
    Json::Value value;
    std::string error;
    if (!JsonHelper::parse(json, value, error) || !(value.isObject() || value.isNull()))
        return false;
    // Simple values become text: {"a":1,"b":true} gives the pairs a/"1" and b/"true", and a null
    // member gives an empty string. A nested object or array fails the whole call, and pairs may
    // by then be partly filled, so the caller must discard them.
    for (const std::string& name : value.getMemberNames()) {
        const Json::Value& member = value[name];
        if (member.isObject() || member.isArray())
            return false;
        pairs.emplace(name, member.asString());
    }
    return true;
}

// A copy for the caller, who frees it with zarvoFree: 0, or 18 without memory.
zarvo_status handOut(const std::string& text, char** out)
{
    *out = strdup(text.c_str());
    return *out ? ZARVO_OK : ZARVO_FAILED;
}

// A JSON error document for the caller: 26, or 18 without memory.
zarvo_status handOutJsonError(const std::string& document, char** out)
{
    // The status tells the caller whether *out holds a document: ZARVO_FAILED_WITH_JSON_ERROR
    // means it does, ZARVO_FAILED means it is null.
    return handOut(document, out) == ZARVO_OK ? ZARVO_FAILED_WITH_JSON_ERROR : ZARVO_FAILED;
}

} // namespace

ZarvoClientFacadeImpl::ZarvoClientFacadeImpl() = default;

// An output that was uninstalled is still owned here and is deleted with callbackLog_. One that
// the output stage has already deleted must be released instead, or it would be deleted twice.
ZarvoClientFacadeImpl::~ZarvoClientFacadeImpl()
{
    // When logging has stopped, the output stage has deleted every output still installed.
    if (callbackLog_ && !LogHandle::uninstall(callbackLog_.get(), __FILE__, __LINE__))
        callbackLog_.release();
}

zarvo_status ZarvoClientFacadeImpl::initialize(const char* homeDirectory)
{
    // Held for the whole start-up, so of two threads that call at once the second one waits and
    // then finds the client started.
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) {
        ZLOG_WARN << "Zarvo client api was already initialized, doing nothing.";
        return ZARVO_OK;
    }
    // Must come before userDataDir is read below, otherwise userDataDir_ would hold the directory
    // from before the override.
    if (homeDirectory)
        Environment::accessInstance()->setZarvoUserDataDir(homeDirectory);
    if (!Environment::userDataDir(userDataDir_)) {
        ZLOG_ERROR << "Could not get the user data dir.";
        return ZARVO_FAILED;
    }
    // Reads applicationName_, backupConfig_ and configFileName_, so those options have an effect
    // only if set before this call. With the name "demo" the log name passed is "demo-log".
    if (!Singleton<ZarvoApplication>::accessInstance()->initClient(nullptr, applicationName_ + "-log", backupConfig_,
                                                                   configFileName_)) {
        ZLOG_ERROR << "Reading of the configuration failed.";
        return ZARVO_CONFIG_READ_FAILED;
    }
    // A failure here or above leaves initialized_ false, so the caller can call initialize again.
    if (!ZarvoIoServiceSingleton::startWithWorkers())
        return ZARVO_FAILED;
    // The web-UI history's subscription to connections joins here with the web UI.
    sessions_ = SessionContainer::create(sessionCleanupThreads_);
    ZLOG_TRACE << "API init complete";
    // Set last, once sessions_ exists: methods that test this flag use sessions_ without a null
    // check.
    initialized_ = true;
    return ZARVO_OK;
}

// Each part is tested before use, so the call also works before initialize and when repeated.
// Options, overrides and the log callback are kept for a later initialize.
void ZarvoClientFacadeImpl::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_) {
        sessions_->clear();
        // The queue must be stopped before the join, so that cleanup threads waiting on it can
        // end. The container goes last, as it gives access to both the queue and the threads.
        sessions_->eraseQueue()->stop();
        sessions_->cleanupThreads().join_all();
        sessions_.reset();
    }
    if (dnsHeater_) {
        dnsHeater_->stop();
        dnsHeater_.reset();
    }
    initialized_ = false;
}

zarvo_status ZarvoClientFacadeImpl::setOption(const std::string& name, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Names tested above the initialized_ check are accepted at any time. An unknown name
    // therefore gives ZARVO_NOT_STARTED before start-up and ZARVO_ILLEGAL_PARAMETER after it.
    if (name == "language") {
        Environment::accessInstance()->setSystemLanguage(value);
        return ZARVO_OK;
    }
    // Two names for one flag; whichever is set last wins.
    if (name == "backupConfig" || name == "cleanupConfig") {
        backupConfig_ = switchedOn(value);
        return ZARVO_OK;
    }
    if (name == "configFileName") {
        configFileName_ = value;
        return ZARVO_OK;
    }
    // Read by openSession at login, so a change affects later logins and not sessions that are
    // already open.
    if (name == "clientWebServicePort")
        return setIntOption(name, value, clientWebServicePort_);
    // Used once, when initialize creates the session container; a later change takes effect only
    // after clear and a new initialize.
    if (name == "sessionCleanupThreads")
        return setIntOption(name, value, sessionCleanupThreads_);
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    // Configuration::instance is used without a null check from here on, which is one reason these
    // options wait for initialize to read the configuration.
    if (name == "urlPortalHostName") {
        Configuration::instance->setUrlPortalHostname(value);
        return ZARVO_OK;
    }
    if (name == "urlPortalDomain") {
        Configuration::instance->setUrlPortalDomain(value);
        return ZARVO_OK;
    }
    if (name == "dnsHints") {
        dnsHeater_ = std::make_shared<DnsHeater>(value);
        dnsHeater_->run();
        return ZARVO_OK;
    }
    ZLOG_ERROR << "Illegal option name: " << name << " (value " << value << " ignored)";
    return ZARVO_ILLEGAL_PARAMETER;
}

// A bad value leaves target as it was, because parseInt writes it only on success. The caller must
// hold mutex_, as target is one of the guarded members.
zarvo_status ZarvoClientFacadeImpl::setIntOption(const std::string& name, const std::string& value, int& target)
{
    std::string error;
    if (!parseInt(value, target, error)) {
        ZLOG_ERROR << "Bad value '" << value << "' for " << name << ": " << error;
        return ZARVO_ILLEGAL_PARAMETER;
    }
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::setApplicationName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty name is refused and the earlier one stays; otherwise the log name built in
    // initialize would be just "-log".
    if (name.empty())
        return ZARVO_ILLEGAL_PARAMETER;
    applicationName_ = name;
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::installDefaultStaticResources(const char* directory)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    const bool installed = directory ? StaticResources::installFiles(directory) : StaticResources::installFiles();
    return installed ? ZARVO_OK : ZARVO_FAILED;
}

zarvo_status ZarvoClientFacadeImpl::setStaticResourceDir(const char* directory)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Null becomes an empty string here. Unlike installDefaultStaticResources, this call is
    // accepted before initialize.
    Environment::accessInstance()->setStaticResourceDir(directory ? directory : "");
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::registerLogCallback(zarvo_log_callback callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    // Built before the old output is touched, so an exception here leaves the current callback
    // installed.
    std::unique_ptr<LogOutput> adapter(new LogOutputCallback("zarvo-api-callback-log", callback));
    if (callbackLog_ && !LogHandle::uninstall(callbackLog_.get(), __FILE__, __LINE__))
        callbackLog_.release();
    // The old output must be uninstalled by now, because this assignment deletes it and logging
    // would otherwise keep a dangling pointer. callbackLog_ stays the owner of the new one, since
    // install gets a bare pointer.
    callbackLog_ = std::move(adapter);
    LogHandle::install(callbackLog_.get(), true, __FILE__, __LINE__);
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::registerForProgressEvent(zarvo_progress_event, zarvo_progress_callback)
{
    return ZARVO_FAILED;
}

bool ZarvoClientFacadeImpl::isInitialized()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

void ZarvoClientFacadeImpl::overrideResolver(boost::shared_ptr<ControllerResolver> resolver)
{
    ZLOG_TRACE << "Resolver overridden with " << resolver.get();
    resolverOverride_ = std::move(resolver);
}

void ZarvoClientFacadeImpl::overrideConnectionFactory(const std::shared_ptr<ConnectionFactory>& factory)
{
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_.connectionFactory = factory;
}

// Returns a copy, so a request can use its overrides without the lock and is not affected by a
// later overrideConnectionFactory.
ArhDependencyOverrides ZarvoClientFacadeImpl::dependencyOverrides()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return overrides_;
}

zarvo_status ZarvoClientFacadeImpl::fetchUrl(zarvo_opaque_handle handle, const char* url, char** result,
                                             uint64_t* length, char** mimeType)
{
    std::shared_ptr<SessionInterface> session;
    // The lock is released when this returns, so a slow request does not hold up other calls. The
    // shared reference keeps the session alive if closeSession runs meanwhile.
    const zarvo_status status = getActiveSession(handle, session);
    if (status != ZARVO_OK)
        return status;
    return fetchUrlOnSession(session, url, result, length, mimeType);
}

zarvo_status ZarvoClientFacadeImpl::fetchUrlOnSession(const std::shared_ptr<SessionInterface>& session,
                                                      const char* url, char** result, uint64_t* length,
                                                      char** mimeType)
{
    ZLOG_TRACE << "fetchUrl begin " << url;
    const clock_t start = clock();
    // Made without data, as a fetch has no body; submitPostDataOnSession fills its receiver
    // instead. It is a local whose address goes to the handler, which works because handleRequest
    // is finished before the method returns.
    ApiPostDataReceiver receiver;
    const ArhDependencyOverrides overrides = dependencyOverrides();
    const bool answered = ApiRequestHandler(session, &receiver, url, result, length, mimeType, &overrides).handleRequest();
    const double seconds = static_cast<double>(clock() - start) / 1000000;
    if (!answered) {
        ZLOG_INFO << "fetchUrl(" << url << ") ended (with failure) in " << seconds << " seconds";
        return ZARVO_FAILED;
    }
    // The length is read back for the log, so the caller must pass a valid pointer even if it has
    // no use for the value.
    ZLOG_INFO << "fetchUrl(" << url << ") ended (with success) in " << seconds << " seconds, result length is "
              << *length;
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::submitPostData(zarvo_opaque_handle handle, const char* url, const char* data,
                                                   uint64_t dataLength, const char* dataMimeType, char** result,
                                                   uint64_t* length, char** mimeType)
{
    std::shared_ptr<SessionInterface> session;
    const zarvo_status status = getActiveSession(handle, session);
    if (status != ZARVO_OK)
        return status;
    return submitPostDataOnSession(session, url, data, dataLength, dataMimeType, result, length, mimeType);
}

zarvo_status ZarvoClientFacadeImpl::submitPostDataOnSession(const std::shared_ptr<SessionInterface>& session,
                                                            const char* url, const char* data, uint64_t dataLength,
                                                            const char* dataMimeType, char** result,
                                                            uint64_t* length, char** mimeType)
{
    ZLOG_TRACE << "submitPostData begin " << url;
    // A missing MIME type is passed on as an empty string, never as null.
    ApiPostDataReceiver receiver(data, dataLength, dataMimeType ? dataMimeType : "");
    const ArhDependencyOverrides overrides = dependencyOverrides();
    const bool answered = ApiRequestHandler(session, &receiver, url, result, length, mimeType, &overrides).handleRequest();
    ZLOG_TRACE << "submitPostData end " << url;
    return answered ? ZARVO_OK : ZARVO_FAILED;
}

zarvo_opaque_handle ZarvoClientFacadeImpl::injectSession(const std::shared_ptr<SessionInterface>& session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Tests the container itself rather than initialized_, so a null handle means that there is no
    // table to put the session in.
    return sessions_ ? sessions_->createAndSaveHandle(session) : nullptr;
}

zarvo_status ZarvoClientFacadeImpl::openSession(zarvo_opaque_handle* handle, const std::string& email,
                                                const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        ZLOG_ERROR << "The client api is not initialized";
        return ZARVO_NOT_STARTED;
    }
    // Checked before the login so that a missing certificate gets a status of its own and no login
    // is attempted.
    if (!lookupCert(email)) {
        ZLOG_ERROR << "The certificate " << email << " could not be found";
        return ZARVO_CERT_OR_KEY_UNREADABLE;
    }
    std::shared_ptr<ZarvoSession> session = ZarvoSession::create();
    int eventCode = 0;
    // On failure the session is dropped with its last reference and never enters the table, so no
    // handle exists for a session that is not logged in. The event code tells a wrong password
    // (ZARVO_KEY_DECRYPT_FAILED) from a refused portal login.
    if (!session->login(email, password, eventCode, true, resolverOverride_, clientWebServicePort_)) {
        ZLOG_ERROR << "Login failed, errorCode: " << eventCode;
        return mapErrorCodeToZarvoStatus(eventCode);
    }
    *handle = sessions_->createAndSaveHandle(session);
    ZLOG_INFO << "Created new session, handle=" << static_cast<void*>(*handle);
    return ZARVO_OK;
}

// Skips the certificate check and the login, so neither the resolver override nor the web service
// port plays a part.
zarvo_status ZarvoClientFacadeImpl::openSession(zarvo_opaque_handle* handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    *handle = sessions_->createAndSaveHandle(ZarvoSession::create());
    ZLOG_INFO << "Created new session, handle=" << static_cast<void*>(*handle);
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::closeSession(zarvo_opaque_handle handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    // Lookup and erase happen under one lock, so no other call can close the session in between. A
    // second close of the same handle gives ZARVO_SESSION_REQUIRED.
    if (!sessions_->lookup(handle))
        return ZARVO_SESSION_REQUIRED;
    ZLOG_INFO << "Closing session, handle=" << static_cast<void*>(handle);
    sessions_->erase(handle);
    ZLOG_TRACE << "Closed session, handle=" << static_cast<void*>(handle);
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::lookupSession(zarvo_opaque_handle handle,
                                                  std::shared_ptr<SessionInterface>& session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    // Null for an unknown handle, with ZARVO_OK all the same; this suits callers that want to tell
    // a missing session from a client that is not started.
    session = sessions_->lookup(handle);
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::getActiveSession(zarvo_opaque_handle handle,
                                                     std::shared_ptr<SessionInterface>& session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return activeSessionLocked(handle, session);
}

// For callers that already hold mutex_. They can't use getActiveSession instead, because a
// std::mutex must not be locked twice by the same thread.
zarvo_status ZarvoClientFacadeImpl::activeSessionLocked(zarvo_opaque_handle handle,
                                                        std::shared_ptr<SessionInterface>& session)
{
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    session = sessions_->lookup(handle);
    return session ? ZARVO_OK : ZARVO_SESSION_REQUIRED;
}

zarvo_status ZarvoClientFacadeImpl::getSessionToken(zarvo_opaque_handle handle, char* buffer, size_t size,
                                                    size_t* length)
{
    std::shared_ptr<SessionInterface> session;
    const zarvo_status status = getActiveSession(handle, session);
    if (status != ZARVO_OK)
        return status;
    const std::string token = session->getSessionKey();
    // With a token of 32 bytes, a size of 31 fails and 32 is enough, as no terminating null is
    // added. A failure writes neither the buffer nor *length.
    if (size < token.size())
        return ZARVO_FAILED;
    std::memcpy(buffer, token.data(), token.size());
    *length = token.size();
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::setBasestationAuthJson(zarvo_opaque_handle handle, const char* json)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<SessionInterface> session;
    const zarvo_status status = activeSessionLocked(handle, session);
    if (status != ZARVO_OK)
        return status;
    ClientPeer::BasestationAuth pairs;
    // The text is parsed in full before the client peer is touched, so bad JSON leaves its present
    // authentication as it is.
    if (!toBasestationAuth(json, pairs))
        return ZARVO_FAILED;
    const std::shared_ptr<ClientPeer> clientPeer = session->getClientPeer();
    if (!clientPeer)
        return ZARVO_FAILED;
    clientPeer->setBasestationAuth(pairs);
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::setLocalSharedSecret(zarvo_opaque_handle handle, const std::string& host,
                                                         const uint8_t* keyId, const uint8_t* key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<SessionInterface> session;
    const zarvo_status status = activeSessionLocked(handle, session);
    if (status != ZARVO_OK)
        return status;
    // A false result from the session covers all its reasons for refusing and becomes a plain
    // ZARVO_FAILED.
    return session->setLocalSharedSecret(host, keyId, key) ? ZARVO_OK : ZARVO_FAILED;
}

zarvo_status ZarvoClientFacadeImpl::connectionType(zarvo_opaque_handle handle, const std::string& host,
                                                   zarvo_connection_type* type)
{
    std::shared_ptr<SessionInterface> session;
    const zarvo_status status = getActiveSession(handle, session);
    if (status != ZARVO_OK)
        return status;
    const std::shared_ptr<UZarvoConnectionManagerInterface> cache = session->uzarvoConnectionManager();
    // A session without a connection manager and a host without a connection both end as
    // ZARVO_FAILED, with *type left unwritten.
    const UZarvoConnectionWrapperPtr connection = cache ? cache->getConnection(host) : nullptr;
    if (!connection)
        return ZARVO_FAILED;
    *type = toConnectionType(connection->connectionType());
    return ZARVO_OK;
}

// Narrows the internal kinds to what the API tells callers: TCP and HTTP both count as relayed,
// and both local kinds as local. A kind added later is reported as unknown until it gets a case
// here.
zarvo_connection_type ZarvoClientFacadeImpl::toConnectionType(ConnectionType type)
{
    switch (type) {
    case ConnectionType::P2P:
        return ZARVO_CONNECTION_P2P;
    case ConnectionType::TCP:
    case ConnectionType::HTTP:
        return ZARVO_CONNECTION_RELAY;
    case ConnectionType::LocalLegacy:
    case ConnectionType::LocalConnection:
        return ZARVO_CONNECTION_LOCAL;
    default:
        return ZARVO_CONNECTION_UNKNOWN;
    }
}

// The RPC counterpart of activeSessionLocked, with the same need for mutex_ and the same two
// failures.
zarvo_status ZarvoClientFacadeImpl::lookupRpcLocked(zarvo_opaque_handle handle, std::shared_ptr<RpcManager>& rpc)
{
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    rpc = sessions_->lookupRpc(handle);
    return rpc ? ZARVO_OK : ZARVO_SESSION_REQUIRED;
}

// Holds mutex_ while `change` runs, so `change` must not call a method of this class that locks.
// The two callers differ only in the RpcManager method they run.
zarvo_status ZarvoClientFacadeImpl::changeInterface(zarvo_opaque_handle handle, char** error,
                                                    const std::function<bool(RpcManager&, std::string&)>& change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<RpcManager> rpc;
    const zarvo_status status = lookupRpcLocked(handle, rpc);
    if (status != ZARVO_OK)
        return status;
    std::string errorText;
    if (change(*rpc, errorText))
        return ZARVO_OK;
    // Without a place for the document the parse error would be lost, so it goes to the log.
    if (!error) {
        ZLOG_ERROR << "Could not parse XML interface definition: " << errorText;
        return ZARVO_FAILED;
    }
    return handOutJsonError(
        jsonErrorDocument(Event::QUERY_MODEL_PARSE_ERROR, "Could not parse interface definition", errorText, ""),
        error);
}

zarvo_status ZarvoClientFacadeImpl::rpcSetDefaultInterface(zarvo_opaque_handle handle, const std::string& xml,
                                                           char** error)
{
    return changeInterface(handle, error, [&](RpcManager& rpc, std::string& errorText) {
        return rpc.setDefaultInterface(xml, errorText);
    });
}

zarvo_status ZarvoClientFacadeImpl::rpcSetInterface(zarvo_opaque_handle handle, const std::string& host,
                                                    const std::string& xml, char** error)
{
    return changeInterface(handle, error, [&](RpcManager& rpc, std::string& errorText) {
        return rpc.setInterfaceForHost(host, xml, errorText);
    });
}

zarvo_status ZarvoClientFacadeImpl::rpcInvoke(zarvo_opaque_handle handle, const std::string& url, char** json)
{
    std::shared_ptr<RpcManager> rpc;
    {
        // The lock covers the lookup alone. The invocation below can take long, and the shared
        // reference keeps the manager alive even if the session is closed in the meantime.
        std::lock_guard<std::mutex> lock(mutex_);
        const zarvo_status status = lookupRpcLocked(handle, rpc);
        if (status != ZARVO_OK)
            return status;
    }
    std::string result;
    int event = 0;
    std::string detail;
    // From here on *json is written on both paths, with the answer or with an error document, or
    // null without memory. The earlier returns leave it untouched.
    if (rpc->invoke(url, result, event, detail)) {
        ZLOG_INFO << "rpcInvoke on " << url << " successfully completed with response of " << result.size()
                  << " bytes";
        return handOut(result, json);
    }
    ZLOG_INFO << "rpcInvoke on " << url << " failed with status " << event;
    std::string title;
    std::string message;
    // Fills title and message from the event code, so the caller gets readable text and not just a
    // number.
    detailedMessage(event, title, message, "", "", detail);
    return handOutJsonError(jsonErrorDocument(event, title, message, detail), json);
}

// Wraps the four values in one outer member: event 7, header "H", body "B" and an empty detail
// give {"error":{"body":"B","detail":"","event":7,"header":"H"}}, apart from white space. The JSON
// library does the escaping, so quotes in the texts are harmless.
std::string ZarvoClientFacadeImpl::jsonErrorDocument(int event, const std::string& header, const std::string& body,
                                                     const std::string& detail)
{
    Json::Value error(Json::objectValue);
    error["event"] = event;
    error["header"] = header;
    error["body"] = body;
    error["detail"] = detail;
    Json::Value document(Json::objectValue);
    document["error"] = error;
    return Json::writeString(Json::StreamWriterBuilder(), document);
}

zarvo_status ZarvoClientFacadeImpl::lookupExistingProfile(char** profileId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    return lookupDefaultUserName(profileId) ? ZARVO_OK : ZARVO_NO_PROFILE_FOUND;
}

bool ZarvoClientFacadeImpl::lookupDefaultUserName(char** profileId)
{
    std::string dir;
    if (!Environment::userDataDir(dir)) {
        ZLOG_ERROR << "Could not access zarvo certificate store";
        return false;
    }
    CertificateStore store(dir);
    std::vector<std::string> ids;
    // The first id listed counts as the default user; with an empty store *profileId is left
    // unwritten.
    if (CertListUser(store, true).listIds(ids) == 0)
        return false;
    *profileId = strdup(ids.front().c_str());
    return *profileId != nullptr;
}

// Shared frame for portal requests: it checks start-up, times the request, logs the outcome and
// maps the event code. `request` runs under mutex_, so it must not call locking methods of this
// class, and it should set eventCode when it returns false, since the status is derived from it.
zarvo_status ZarvoClientFacadeImpl::askPortalOnceStarted(
    const char* failure, const char* success,
    const std::function<bool(PortalFacade&, int& eventCode, std::string& message)>& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    const clock_t start = clock();
    int eventCode = 0;
    std::string message;
    PortalFacade portal(Configuration::instance->urlPortalHost(false));
    if (!request(portal, eventCode, message)) {
        ZLOG_ERROR << failure << ": status " << eventCode << " - " << message;
        return mapErrorCodeToZarvoStatus(eventCode);
    }
    ZLOG_TRACE << success << " in " << secondsSince(start) << " seconds";
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::createProfile(const std::string& email, const std::string& password)
{
    return askPortalOnceStarted("Could not create profile", "Cert sign succeeded",
                                [&](PortalFacade& portal, int& eventCode, std::string& message) {
                                    // The one password fills both password parameters, and an
                                    // earlier profile for the same user is replaced rather than
                                    // reported as a conflict.
                                    return portal.createClientProfileExistingUser(
                                        email, password, password, eventCode, message,
                                        PortalFacade::EarlierProfile::replace);
                                });
}

zarvo_status ZarvoClientFacadeImpl::signup(const std::string& email, const std::string& password)
{
    return askPortalOnceStarted("Could not create account", "Account creation succeeded",
                                [&](PortalFacade& portal, int& eventCode, std::string& message) {
                                    return portal.signup(email, password, eventCode, message, "");
                                });
}

zarvo_status ZarvoClientFacadeImpl::resetAccountPassword(const std::string& email)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    // The portal is asked first, so a refused request leaves the local certificate in place and
    // the user can still log in with it.
    if (!PortalFacade(Configuration::instance->urlPortalHost(false)).requestPasswordReset(email)) {
        ZLOG_ERROR << "Could not request account reset, check earlier log for details";
        // The portal call returns only true or false, so a general code stands for every failure;
        // it has no case in the mapping and comes out as ZARVO_FAILED.
        return mapErrorCodeToZarvoStatus(Event::INTERNAL_ERROR);
    }
    // The old key may be the user's only copy of something: it is kept
    // aside, where no login finds it, rather than removed.
    CertificateStore store;
    // A failure here does not fail the call: the reset has already been requested, and a client
    // without a certificate for this user has nothing to set aside.
    if (CertListUser(store, true).setAsideCert(email) != CertFileCache::CFC_OK) {
        ZLOG_TRACE << "Certificate set-aside failed for user " << email
                   << ", no biggie - user probably forgot password without an installed certificate on this client";
    }
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::createSelfSignedProfile(const std::string& profileId,
                                                            const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    const clock_t start = clock();
    CertificateStore store;
    // The result is a certificate store code and not an event code, so it goes through
    // mapFileCacheErrorToZarvoStatus, unlike those of the portal calls.
    const CertFileCache::result_t result = CertListUser(store, true).createSelfSignedKeyPair("", profileId, password, true);
    if (result == CertFileCache::CFC_OK)
        ZLOG_TRACE << "Cert sign succeeded in " << secondsSince(start) << " seconds";
    return mapFileCacheErrorToZarvoStatus(result);
}

zarvo_status ZarvoClientFacadeImpl::removeProfile(const std::string& profileId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const clock_t start = clock();
    CertificateStore store;
    // Deletes the profile for good, while resetAccountPassword only sets it aside. An id that
    // isn't in the store gives ZARVO_CERT_OR_KEY_UNREADABLE.
    const CertFileCache::result_t result = CertListUser(store, true).removeCert(profileId);
    if (result == CertFileCache::CFC_OK)
        ZLOG_TRACE << "Cert removed successfully in " << secondsSince(start) << " seconds";
    return mapFileCacheErrorToZarvoStatus(result);
}

zarvo_status ZarvoClientFacadeImpl::getFingerprint(const std::string& profileId, uint8_t* fingerprint)
{
    // Tells an id that isn't in the store (ZARVO_CERT_OR_KEY_UNREADABLE) from a listed certificate
    // that can't be loaded (ZARVO_FAILED below).
    if (!lookupCert(profileId))
        return ZARVO_CERT_OR_KEY_UNREADABLE;
    CertificateStore store;
    ZLOG_TRACE << "Creating certlist for " << store.getRoot();
    int eventCode = 0;
    const std::shared_ptr<Certificate> certificate =
        CertListUser(store, false).getCertificateOnly(profileId, eventCode, true);
    if (!certificate) {
        ZLOG_WARN << "Could not get certificate, error code is " << eventCode;
        return ZARVO_FAILED;
    }
    const std::optional<Certificate::Fingerprint> digest = certificate->fingerprint();
    if (!digest)
        return ZARVO_FAILED;
    // A SHA-256 digest has 32 bytes, of which 16 are handed out. The caller's buffer must hold all
    // 16, and it is written only on this success path.
    const std::array<uint8_t, 16> truncated = Sha256::truncate(*digest);
    std::copy(truncated.begin(), truncated.end(), fingerprint);
    return ZARVO_OK;
}

zarvo_status ZarvoClientFacadeImpl::probeNetwork(uint64_t timeoutMs, const char* host)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    const std::shared_ptr<ReachabilityProbe> probe =
        ReachabilityProbe::create(host ? std::string(host) : Configuration::instance->urlPortalHost(false));
    probe->start();
    // Capped because a larger value could turn negative in the cast and spoil the wait. Where long
    // has 32 bits, 5000000000 becomes 2147483647; a usual 3000 passes unchanged.
    const auto wait = static_cast<long>(std::min<uint64_t>(timeoutMs, std::numeric_limits<long>::max()));
    return probe->waitUntilDoneOrTimeout(wait) ? ZARVO_OK : ZARVO_NETWORK_UNAVAILABLE;
}

zarvo_status ZarvoClientFacadeImpl::getProtocolPrefixes(char*** prefixes, int* count)
{
    return listOnceStarted(&ZarvoClientFacadeImpl::getProtocolPrefixesI, prefixes, count);
}

zarvo_status ZarvoClientFacadeImpl::getCertificates(char*** profileIds, int* count)
{
    return listOnceStarted(&ZarvoClientFacadeImpl::getCertificatesI, profileIds, count);
}

zarvo_status ZarvoClientFacadeImpl::getLocalDevices(char*** deviceIds, int* count)
{
    return listOnceStarted(&ZarvoClientFacadeImpl::getLocalDevicesI, deviceIds, count);
}

// Takes the list as a pointer to a member function, so that the three list calls share the lock
// and the start-up check. The list methods run with mutex_ held and must not lock it again.
zarvo_status ZarvoClientFacadeImpl::listOnceStarted(std::vector<std::string> (ZarvoClientFacadeImpl::*list)(),
                                                    char*** array, int* count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_)
        return ZARVO_NOT_STARTED;
    toStringArray((this->*list)(), array, count);
    return ZARVO_OK;
}

// Joins the skins of the user data directory and those of the resource directory, in that order. A
// directory that can't be read adds nothing, and a name present in both appears twice.
std::vector<std::string> ZarvoClientFacadeImpl::getProtocolPrefixesI()
{
    std::vector<std::string> names;
    std::string dir;
    if (Environment::userDataDir(dir))
        findSkins(dir, names);
    if (Environment::accessInstance()->getResourceDir(dir, "skins"))
        findSkins(dir, names);
    return names;
}

std::vector<std::string> ZarvoClientFacadeImpl::getCertificatesI()
{
    // Uses the directory that initialize stored, which is why the start-up check in
    // listOnceStarted has to come first.
    CertificateStore store(userDataDir_);
    std::vector<std::string> ids;
    CertListUser(store, true).listIds(ids);
    return ids;
}

std::vector<std::string> ZarvoClientFacadeImpl::getLocalDevicesI()
{
    // The set drops devices found more than once and puts the ids in sorted order.
    std::set<std::string> found;
    LocalDiscovery::findAll(found);
    return std::vector<std::string>(found.begin(), found.end());
}

// Appends to names without clearing it, which lets getProtocolPrefixesI collect from two
// directories. If reading breaks off, the names found so far stay in the list.
bool ZarvoClientFacadeImpl::findSkins(const std::string& directory, std::vector<std::string>& names)
{
    const boost::filesystem::path skins = boost::filesystem::path(directory) / "skins";
    try {
        for (const auto& entry : boost::filesystem::directory_iterator(skins))
            names.push_back(entry.path().filename().string());
        return true;
    } catch (const boost::filesystem::filesystem_error&) {
        ZLOG_WARN << "directory iterator throwed an exception when trying to iterate throug " << skins;
        return false;
    }
}

void ZarvoClientFacadeImpl::toStringArray(const std::vector<std::string>& names, char*** array, int* count)
{
    // One pointer more than there are names, for the closing null: 2 names take 3 pointers, or 24
    // bytes on a 64-bit platform. An empty list still gives a block, holding just the null, with a
    // count of 0.
    auto block = static_cast<char**>(std::malloc((names.size() + 1) * sizeof(char*)));
    // Testing block in the condition skips the loop when malloc failed; the caller then gets a
    // null array and a count of 0.
    for (size_t i = 0; block && i < names.size(); ++i)
        block[i] = strdup(names[i].c_str());
    if (block)
        block[names.size()] = nullptr;
    *array = block;
    *count = block ? static_cast<int>(names.size()) : 0;
}

// For failures only. Several certificate events share one status, so the exact event is found only
// in the log.
zarvo_status ZarvoClientFacadeImpl::mapErrorCodeToZarvoStatus(int eventCode)
{
    switch (eventCode) {
    case Event::CERT_ID_NOT_FOUND:
    case Event::CERT_FILE_NOT_FOUND:
    case Event::CERT_FILE_INVALID:
    case Event::CERT_KEY_FILE_MISSING:
    case Event::CERT_CREATION_ERROR:
        return ZARVO_CERT_OR_KEY_UNREADABLE;
    case Event::CERT_INVALID_PSW:
        return ZARVO_KEY_DECRYPT_FAILED;
    case Event::CERT_SIGNING_ERROR:
        return ZARVO_PORTAL_SIGNING_FAILED;
    case Event::CERT_SAVING_ERROR:
        return ZARVO_CERT_SAVE_FAILED;
    case Event::PORTAL_LOGIN_FAILURE:
        return ZARVO_PORTAL_LOGIN_FAILED;
    case Event::INVALID_EMAIL_ADDRESS:
        return ZARVO_EMAIL_INVALID;
    case Event::EMAIL_ADDRESS_IN_USE:
        return ZARVO_EMAIL_IN_USE;
    // A success code from a call that failed must not reach the user as success, so it is logged
    // and turned into ZARVO_FAILED.
    case Event::OK:
        ZLOG_ERROR << "Received OPERATION_OK, We only map error codes";
        return ZARVO_FAILED;
    default:
        ZLOG_INFO << "Event " << eventCode << " mapped to generic ZARVO_FAILED (18)";
        return ZARVO_FAILED;
    }
}

// Lists the store anew on each call, so a profile created or removed a moment ago is taken into
// account. The comparison is exact, including upper and lower case.
bool ZarvoClientFacadeImpl::lookupCert(const std::string& profileId)
{
    CertificateStore store;
    std::vector<std::string> ids;
    CertListUser(store, true).listIds(ids);
    for (const std::string& id : ids) {
        ZLOG_TRACE << "Got cert '" << id << "'";
        if (id == profileId)
            return true;
    }
    ZLOG_TRACE << "Cert '" << profileId << "' not found";
    return false;
}

} // namespace zarvo
