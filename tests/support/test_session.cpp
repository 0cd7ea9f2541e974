/*
 * Plays the part of a session in tests: the setters script what it will answer, the session calls
 * return those answers and note what was asked, and the reading methods hand the notes back as
 * copies. One mutex guards all of this state, so a test may script and inspect while the code
 * under test calls from other threads. The mutex is not recursive, so a method that holds it must
 * not call another method that locks it. Where foreign code would run, in an abort or in the end
 * of a replaced HtmlDDManager, the work is arranged to happen after the unlock.
 */
#include "support/test_session.h"

#include "app/clientpeer/clientpeer.h"

namespace zarvo {

namespace {
// setLocalSharedSecret gets no lengths, so it reads exactly this many bytes from each of its two
// pointers; the caller must supply at least 16 at both.
const size_t kSecretSize = 16;
}

void TestSession::setLoginResult(bool loggedIn, int eventCode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    loginResult_ = loggedIn;
    loginEventCode_ = eventCode;
}

void TestSession::queueLoginResult(bool loggedIn, int eventCode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queuedLogins_.emplace_back(loggedIn, eventCode);
}

void TestSession::setClientPeer(const std::shared_ptr<ClientPeer>& clientPeer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clientPeer_ = clientPeer;
}

void TestSession::setLoggedIn(bool loggedIn)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Three states: -1, the initial one, follows the client peer, while 0 and 1 are fixed answers.
    // Nothing puts -1 back, so after this call, a login or a logout, the client peer no longer
    // decides.
    scriptedLoggedIn_ = loggedIn ? 1 : 0;
}

void TestSession::setAbortResult(bool aborted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    abortResult_ = aborted;
}

void TestSession::setLastUsedEmail(const std::string& email)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lastUsedEmail_ = email;
}

void TestSession::setSessionKey(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sessionKey_ = key;
}

void TestSession::setConnectionManager(const std::shared_ptr<UZarvoConnectionManagerInterface>& manager)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connectionManager_ = manager;
}

void TestSession::setTunnelManager(const std::shared_ptr<UZarvoTunnelManager>& manager)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tunnelManager_ = manager;
}

void TestSession::setHtmlDDManager(const std::shared_ptr<HtmlDDManager>& manager)
{
    // The replaced manager joins its refresher, which may be waiting for
    // this session's lock: it goes after the lock is released.
    std::shared_ptr<HtmlDDManager> replaced = manager;
    // Declared after `replaced` and so destroyed before it: the mutex is free by the time the old
    // manager's reference is dropped. With the two declarations exchanged, that manager could end
    // under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    htmlDDManager_.swap(replaced);
}

std::vector<uint32_t> TestSession::abortedHandles() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return abortedHandles_;
}

int TestSession::loginCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return loginCalls_;
}

std::vector<TestSession::LoginCall> TestSession::loginRequests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return loginRequests_;
}

int TestSession::logoutCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logoutCalls_;
}

int TestSession::clearConnectionsCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clearConnectionsCalls_;
}

bool TestSession::closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

int TestSession::closeCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closeCalls_;
}

std::vector<TestSession::SharedSecret> TestSession::sharedSecrets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sharedSecrets_;
}

bool TestSession::login(std::string email, std::string password, int& eventCode, bool force,
                        boost::shared_ptr<ControllerResolver> resolver, int debugPort)
{
    (void)resolver, (void)debugPort;
    std::lock_guard<std::mutex> lock(mutex_);
    ++loginCalls_;
    loginRequests_.push_back({email, password, force});
    lastUsedEmail_ = email;
    // The standing result is the fallback. With (false, 5) queued and the standing result left at
    // true, the first login fails with event code 5 and the second succeeds.
    std::pair<bool, int> result(loginResult_, loginEventCode_);
    if (!queuedLogins_.empty()) {
        result = queuedLogins_.front();
        queuedLogins_.pop_front();
    }
    // A success leaves the caller's eventCode as it was, so a code scripted together with true
    // never shows.
    if (!result.first)
        eventCode = result.second;
    // A login overrides an earlier setLoggedIn, and after a success isLoggedIn is true even with
    // no client peer set.
    scriptedLoggedIn_ = result.first ? 1 : 0;
    return result.first;
}

bool TestSession::logout()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++logoutCalls_;
    // The same rule as in isLoggedIn, written out because calling that method here would lock
    // mutex_ a second time. It must be read before the state is overwritten; a second logout in a
    // row returns false.
    const bool wasLoggedIn = scriptedLoggedIn_ == 1 || (scriptedLoggedIn_ == -1 && clientPeer_);
    scriptedLoggedIn_ = 0;
    return wasLoggedIn;
}

bool TestSession::isLoggedIn() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return scriptedLoggedIn_ == -1 ? static_cast<bool>(clientPeer_) : scriptedLoggedIn_ == 1;
}

std::shared_ptr<ClientPeer> TestSession::getClientPeer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clientPeer_;
}

bool TestSession::abortPendingConnection(uint32_t connectHandle)
{
    std::shared_ptr<ClientPeer> clientPeer;
    bool aborted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded whatever the scripted result is, so a test also sees the aborts that were
        // refused.
        abortedHandles_.push_back(connectHandle);
        aborted = abortResult_;
        // The copy keeps the peer alive past the unlock, even if setClientPeer replaces it
        // meanwhile, and lets the abort run without the lock.
        clientPeer = clientPeer_;
    }
    // As a real session does: its client peer ends the connect of that handle.
    if (aborted && clientPeer)
        clientPeer->abortConnection(connectHandle);
    return aborted;
}

void TestSession::getLastUsedEmail(std::string& email)
{
    std::lock_guard<std::mutex> lock(mutex_);
    email = lastUsedEmail_;
}

void TestSession::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only noted: the peer, the managers and the login state stay, and later calls still answer.
    closed_ = true;
    ++closeCalls_;
}

std::shared_ptr<UZarvoConnectionManagerInterface> TestSession::uzarvoConnectionManager()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionManager_;
}

std::shared_ptr<UZarvoTunnelManager> TestSession::uzarvoTunnelManager()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tunnelManager_;
}

std::shared_ptr<HtmlDDManager> TestSession::htmlDDManager()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return htmlDDManager_;
}

void TestSession::clearConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++clearConnectionsCalls_;
    // uzarvoConnectionManager returns null from here until a test sets another one; the tunnel and
    // HtmlDD managers are kept.
    connectionManager_.reset();
}

std::string TestSession::getSessionKey() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionKey_;
}

bool TestSession::checkSessionKey(const std::string& token) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return token == sessionKey_;
}

bool TestSession::setLocalSharedSecret(const std::string& deviceHost, const uint8_t* keyId, const uint8_t* key)
{
    // A refused call leaves no record, so sharedSecrets lists only the accepted ones.
    if (!keyId || !key)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    sharedSecrets_.push_back({deviceHost, {keyId, keyId + kSecretSize}, {key, key + kSecretSize}});
    return true;
}

} // namespace zarvo
