// A session for tests: login, keys and the managers are scripted, and what
// the code under test asked of it is recorded.
#pragma once

#include "app/client/impl/session/session_interface.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

class TestSession : public SessionInterface
{
public:
    static std::shared_ptr<TestSession> create() { return std::make_shared<TestSession>(); }

    // Scripting.
    void setLoginResult(bool loggedIn, int eventCode);
    // Answers the next login call, before the result set above; queued
    // answers are used in order.
    void queueLoginResult(bool loggedIn, int eventCode);
    // Logged in exactly while a client peer is set, as a real session is.
    void setClientPeer(const std::shared_ptr<ClientPeer>& clientPeer);
    // Without a scripted value, isLoggedIn follows the client peer.
    void setLoggedIn(bool loggedIn);
    // When true (the default) and a client peer is set, the abort also
    // reaches the client peer.
    void setAbortResult(bool aborted);
    void setLastUsedEmail(const std::string& email);
    void setSessionKey(const std::string& key);
    void setConnectionManager(const std::shared_ptr<UZarvoConnectionManagerInterface>& manager);
    void setTunnelManager(const std::shared_ptr<UZarvoTunnelManager>& manager);
    void setHtmlDDManager(const std::shared_ptr<HtmlDDManager>& manager);

    // Recordings.
    std::vector<uint32_t> abortedHandles() const;
    int loginCalls() const;
    struct LoginCall
    {
        std::string email;
        std::string password;
        bool force = false;
    };
    std::vector<LoginCall> loginRequests() const;
    int logoutCalls() const;
    int clearConnectionsCalls() const;
    bool closed() const;
    int closeCalls() const;
    struct SharedSecret
    {
        std::string deviceHost;
        std::vector<uint8_t> keyId;
        std::vector<uint8_t> key;
    };
    std::vector<SharedSecret> sharedSecrets() const;

    bool login(std::string email, std::string password, int& eventCode, bool force,
               boost::shared_ptr<ControllerResolver> resolver, int debugPort) override;
    bool logout() override;
    bool isLoggedIn() const override;
    std::shared_ptr<ClientPeer> getClientPeer() override;
    bool abortPendingConnection(uint32_t connectHandle) override;
    void getLastUsedEmail(std::string& email) override;
    void close() override;
    std::shared_ptr<UZarvoConnectionManagerInterface> uzarvoConnectionManager() override;
    std::shared_ptr<UZarvoTunnelManager> uzarvoTunnelManager() override;
    std::shared_ptr<HtmlDDManager> htmlDDManager() override;
    void clearConnections() override;
    std::string getSessionKey() const override;
    bool checkSessionKey(const std::string& token) const override;
    bool setLocalSharedSecret(const std::string& deviceHost, const uint8_t* keyId, const uint8_t* key) override;

private:
    mutable std::mutex mutex_;
    bool loginResult_ = true;
    int loginEventCode_ = 0;
    std::deque<std::pair<bool, int>> queuedLogins_;
    std::vector<LoginCall> loginRequests_;
    int scriptedLoggedIn_ = -1;
    bool abortResult_ = true;
    std::shared_ptr<ClientPeer> clientPeer_;
    std::string lastUsedEmail_;
    std::string sessionKey_ = "test-session-key";
    std::shared_ptr<UZarvoConnectionManagerInterface> connectionManager_;
    std::shared_ptr<UZarvoTunnelManager> tunnelManager_;
    std::shared_ptr<HtmlDDManager> htmlDDManager_;
    std::vector<uint32_t> abortedHandles_;
    std::vector<SharedSecret> sharedSecrets_;
    int loginCalls_ = 0;
    int logoutCalls_ = 0;
    int clearConnectionsCalls_ = 0;
    bool closed_ = false;
    int closeCalls_ = 0;
};

} // namespace zarvo
