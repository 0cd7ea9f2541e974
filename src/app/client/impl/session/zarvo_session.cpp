/*
 * Drives a client peer through login and logout behind one mutex. Login reads the user's
 * certificate from the data directory, has a peer created, initialised and run, and publishes it
 * in an atomically read reference; logout drops the cached connections, stops that peer and
 * empties the reference. Calls that only need the peer load the reference without the lock, so a
 * slow login or stop doesn't hold them up. The mutex isn't recursive: logout, isLoggedIn and
 * clearConnections take it themselves and must not be called by code that already holds it.
 */
#include "app/client/impl/session/zarvo_session.h"

#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"

#include "app/client/impl/uzarvo/html_dd_manager.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager.h"
#include "app/clientpeer/clientpeer.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "util/event.h"

#include <atomic>
#include <exception>
#include <sstream>

ZARVO_LOG_MODULE(APP);

namespace zarvo {

namespace {

// Numbers the client peers of the whole process; every login that gets as
// far as making one uses a value up.
std::atomic<int> clientPeerCounter{0};

// How much of the session key a failed check may show: enough to tell keys
// apart in a support report, too little to use one.
const size_t shownKeyCharacters = 4;

// The address tells apart the sessions alive at one time, which makes it usable in the name of a
// session's driver manager.
std::string addressOf(const void* object)
{
    std::ostringstream text;
    text << object;
    return text.str();
}

// Blocks until the peer has stopped. Callers hold the session lock meanwhile, so other calls that
// need the lock wait as well.
void stopClientPeer(const std::shared_ptr<ClientPeer>& clientPeer)
{
    clientPeer->stop(false);
    clientPeer->waitUntilStopped();
}

} // namespace

// The private constructor rules out make_shared. The driver manager is added here and not in the
// constructor because it is given a shared reference to the session, which exists only once the
// session is built.
std::shared_ptr<ZarvoSession> ZarvoSession::create()
{
    std::shared_ptr<ZarvoSession> session(new ZarvoSession());
    session->htmlDDManager_ =
        std::make_shared<HtmlDDManager>("HtmlDDManager-" + addressOf(session.get()), session);
    return session;
}

ZarvoSession::ZarvoSession() { ZLOG_DEBUG << "ZarvoSession ctor [" << this << "]"; }

// Dropping the last reference to a session also logs it out.
ZarvoSession::~ZarvoSession()
{
    ZLOG_DEBUG << "ZarvoSession dtor [" << this << "]";
    close();
}

// An active session without force counts as success and leaves eventCode untouched. With force the
// old session ends before the new credentials are looked at, so a failed forced login leaves the
// user logged out.
bool ZarvoSession::login(std::string email, std::string password, int& eventCode, bool force,
                         boost::shared_ptr<ControllerResolver> resolver, int debugPort)
{
    if (isLoggedIn()) {
        if (!force) {
            ZLOG_INFO << "Client already logged in";
            return true;
        }
        ZLOG_WARN << "Login attempted while session was already active - forcing logout";
        // Has to come before the lock below, which logout takes itself.
        logout();
    }
    // The built-in guest profile's key has no password.
    if (email == "guest")
        password.clear();

    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the certificate is read, so a failed login changes the remembered e-mail too.
    lastUsedEmail_ = email;
    std::string dataDir;
    if (!Environment::accessInstance()->getZarvoUserDataDir(dataDir, Configuration::instance->dataDir(false))) {
        ZLOG_ERROR << "Could not login - could not get access to Zarvo data directory " << dataDir;
        eventCode = Event::CERT_FILE_NOT_FOUND;
        return false;
    }
    CertificateStore store(dataDir);
    CertListUser users(store, true);
    std::shared_ptr<Certificate> certificate = users.getCertificate(email, password, eventCode, true);
    if (!certificate) {
        const std::string reason = std::string("Could not read certificate: ec = ") + Event::name(eventCode);
        if (eventCode == Event::CERT_ID_NOT_FOUND)
            ZLOG_DEBUG << reason << " - invalid username specified, most likely the reason";
        else if (password.empty())
            ZLOG_DEBUG << reason << " - empty password specified, most likely the reason";
        else
            ZLOG_ERROR << reason;
        return false;
    }
    std::shared_ptr<ClientPeer> clientPeer =
        createClientPeer(email, certificate, store, eventCode, std::move(resolver), debugPort);
    // An empty result is stored as well: after a failure the session reads as logged out.
    std::atomic_store(&clientPeer_, clientPeer);
    return static_cast<bool>(clientPeer);
}

// Each failure sets eventCode for login to hand on. Once initialise has been tried, a failing peer
// is stopped and waited for before its reference is dropped.
std::shared_ptr<ClientPeer> ZarvoSession::createClientPeer(const std::string& email,
                                                           std::shared_ptr<Certificate>& certificate,
                                                           const CertificateStore& store, int& eventCode,
                                                           boost::shared_ptr<ControllerResolver> resolver,
                                                           int debugPort)
{
    // The first peer of the process is "clientpeer-0", the next "clientpeer-1".
    const std::string name = "clientpeer-" + std::to_string(clientPeerCounter++);
    std::shared_ptr<ClientPeer> clientPeer = ClientPeer::create(name, nullptr, std::move(resolver), debugPort);
    // The roots go in first, so that they are present when setCertificate verifies the user's
    // certificate.
    store.enumerateRootCertificates(clientPeer->getRootStore());
    if (!clientPeer->setCertificate(certificate)) {
        ZLOG_ERROR << "Could not verify user certificate: " << email;
        eventCode = Event::CANNOT_VERIFY_CLIENT_CERTIFICATE;
        return nullptr;
    }
    int reason = 0;
    if (!clientPeer->initialise(reason)) {
        ZLOG_ERROR << "CP: Could not initialise: " << Event::name(reason);
        eventCode = reason;
        stopClientPeer(clientPeer);
        return nullptr;
    }
    if (!clientPeer->run()) {
        ZLOG_ERROR << "CP: run() failed";
        eventCode = Event::UNSPECIFIED_ERROR;
        stopClientPeer(clientPeer);
        return nullptr;
    }
    ZLOG_INFO << "CP: Instance " << clientPeer.get() << " initialized and running, client session started";
    return clientPeer;
}

// True only for the call that really stopped a peer; of two logouts at once, the second gets
// false.
bool ZarvoSession::logout()
{
    if (!isLoggedIn())
        return false;
    // Takes the lock itself, so it runs before the lock below. The cached connections go while the
    // peer is still running.
    clearConnections();
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<ClientPeer> clientPeer = std::atomic_load(&clientPeer_);
    // Another logout may have run between the check and the lock.
    if (!clientPeer)
        return false;
    ZLOG_INFO << "CP: Logging out (stopping CP session)";
    stopClientPeer(clientPeer);
    ZLOG_INFO << "CP: Instance " << clientPeer.get() << " stopped, deleting";
    // Emptied only after the stop, so getClientPeer can still return the peer while it is
    // stopping.
    std::atomic_store(&clientPeer_, std::shared_ptr<ClientPeer>());
    return true;
}

// Waits for a login or logout in progress and so reports its outcome, not a state in between.
bool ZarvoSession::isLoggedIn() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(std::atomic_load(&clientPeer_));
}

// The returned reference keeps the peer object alive even past a logout, though it may be stopped
// by then.
std::shared_ptr<ClientPeer> ZarvoSession::getClientPeer() { return std::atomic_load(&clientPeer_); }

bool ZarvoSession::abortPendingConnection(uint32_t connectHandle)
{
    // Holding a reference of its own keeps the peer alive through the abort, even if a logout
    // empties the member meanwhile.
    const std::shared_ptr<ClientPeer> clientPeer = std::atomic_load(&clientPeer_);
    if (!clientPeer) {
        ZLOG_ERROR << "Abort invoked on inactive session";
        return false;
    }
    if (!isLoggedIn())
        return false;
    ZLOG_INFO << "CP: aborting pending connection on cp instance " << clientPeer.get();
    try {
        clientPeer->abortConnection(connectHandle);
    } catch (const std::exception&) {
        ZLOG_ERROR << "Run away exception in cp_->abortConnection()";
        return false;
    }
    return true;
}

void ZarvoSession::getLastUsedEmail(std::string& email)
{
    std::lock_guard<std::mutex> lock(mutex_);
    email = lastUsedEmail_;
}

// Clears the connections itself because logout returns early, without clearing, when nobody is
// logged in.
void ZarvoSession::close()
{
    ZLOG_DEBUG << "ZarvoSession::close()";
    clearConnections();
    if (isLoggedIn())
        logout();
}

// Made on first use. After clearConnections the next call makes a new, empty manager, so callers
// shouldn't keep an old one across a logout.
std::shared_ptr<UZarvoConnectionManagerInterface> ZarvoSession::uzarvoConnectionManager()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connectionManager_)
        connectionManager_ = std::make_shared<UZarvoConnectionManager>();
    return connectionManager_;
}

std::shared_ptr<UZarvoTunnelManager> ZarvoSession::uzarvoTunnelManager()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tunnelManager_)
        tunnelManager_ = std::make_shared<UZarvoTunnelManager>();
    return tunnelManager_;
}

// Needs no lock: the member is set in create, before anyone else can see the session.
std::shared_ptr<HtmlDDManager> ZarvoSession::htmlDDManager() { return htmlDDManager_; }

void ZarvoSession::clearConnections()
{
    // Emptying the manager before letting go of it also reaches callers that still hold a
    // reference to it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (connectionManager_)
        connectionManager_->clear();
    connectionManager_.reset();
}

std::string ZarvoSession::getSessionKey() const { return sessionKey_.getKey(); }

bool ZarvoSession::checkSessionKey(const std::string& token) const
{
    if (sessionKey_ == token)
        return true;
    // Log files leave the machine with support reports: never the whole key.
    ZLOG_ERROR << "session key check failed " << sessionKey_.getKey().substr(0, shownKeyCharacters)
               << "... != " << token;
    return false;
}

// False while logged out. The session keeps no copy of the key, so a peer made by a later login
// doesn't get it from here.
bool ZarvoSession::setLocalSharedSecret(const std::string& deviceHost, const uint8_t* keyId, const uint8_t* key)
{
    const std::shared_ptr<ClientPeer> clientPeer = std::atomic_load(&clientPeer_);
    if (!clientPeer)
        return false;
    clientPeer->setSharedKey(deviceHost, keyId, key);
    ZLOG_DEBUG << "Set shared key for " << deviceHost;
    return true;
}

} // namespace zarvo
