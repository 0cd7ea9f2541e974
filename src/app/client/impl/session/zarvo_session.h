// The session: one user's context inside the client library. It owns the
// user's client peer (started at login, stopped at logout), the session's
// device-connection cache, its tunnel manager, its HTML device-driver
// manager and its session key. Made only by create and held by shared
// references; close leaves it usable for a later login.
#pragma once

#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/session/session_key.h"

#include <memory>
#include <mutex>
#include <string>

namespace zarvo {

class Certificate;
class CertificateStore;

class ZarvoSession : public SessionInterface, public std::enable_shared_from_this<ZarvoSession>
{
public:
    static std::shared_ptr<ZarvoSession> create();
    ~ZarvoSession() override;
    ZarvoSession(const ZarvoSession&) = delete;
    ZarvoSession& operator=(const ZarvoSession&) = delete;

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
    ZarvoSession();
    // Empty after a failure, with eventCode set. Runs under the session lock.
    std::shared_ptr<ClientPeer> createClientPeer(const std::string& email, std::shared_ptr<Certificate>& certificate,
                                                 const CertificateStore& store, int& eventCode,
                                                 boost::shared_ptr<ControllerResolver> resolver, int debugPort);

    std::shared_ptr<UZarvoConnectionManagerInterface> connectionManager_;
    std::shared_ptr<UZarvoTunnelManager> tunnelManager_;
    std::shared_ptr<HtmlDDManager> htmlDDManager_;
    // Guards the client-peer reference's replacement, the two managers and the e-mail.
    mutable std::mutex mutex_;
    // Read without the lock through atomic loads: present exactly while logged in.
    std::shared_ptr<ClientPeer> clientPeer_;
    std::string lastUsedEmail_;
    const SessionKey sessionKey_;
};

} // namespace zarvo
