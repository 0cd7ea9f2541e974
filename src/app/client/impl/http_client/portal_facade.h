// The client's one door to the portal: account sign-up, password reset and
// the enrolment of profiles signed by the portal. Made on the stack for one
// operation; every call blocks for the whole HTTPS exchange.
#pragma once

#include <memory>
#include <string>

namespace zarvo {

class PortalFacadeImpl;

class PortalFacade
{
public:
    // portalHost: without scheme; it may carry a port.
    explicit PortalFacade(const std::string& portalHost);
    ~PortalFacade();
    PortalFacade(const PortalFacade&) = delete;
    PortalFacade& operator=(const PortalFacade&) = delete;

    // True when the portal accepted the account request; otherwise eventCode
    // and message say why. magicSessionId may be empty.
    bool signup(const std::string& email, const std::string& password, int& eventCode, std::string& message,
                const std::string& magicSessionId);
    // True when the portal answered (accepted) the reset request. Only the
    // portal is asked: the local profile is the caller's to keep or set aside.
    bool requestPasswordReset(const std::string& email);
    // What an enrolment does with a profile that the store already holds for
    // the e-mail, once the portal has signed the new one: replace it, or keep
    // it aside (CertFileCache::setAsideCert) when its key may be the user's
    // only copy of something, as after a forgotten password.
    enum class EarlierProfile { replace, setAside };
    // Enrolment with an invitation token.
    bool createClientProfile(const std::string& email, const std::string& password, const std::string& token,
                             int& eventCode, std::string& message);
    // Enrolment for an existing account: the key password protects the new
    // key, the portal password logs in to the portal.
    bool createClientProfileExistingUser(const std::string& email, const std::string& keyPassword,
                                         const std::string& portalPassword, int& eventCode, std::string& message,
                                         EarlierProfile earlierProfile);
    // Device enrolment: true only when it succeeded and the portal named the
    // device, whose host name then goes to hostName.
    bool createDevice(const std::string& email, const std::string& keyPassword, const std::string& portalPassword,
                      const std::string& description, std::string& hostName, int& eventCode,
                      std::string& message);
    // The portal offers no update check: false, and nothing is touched.
    bool checkForUpdate(const std::string& first, const std::string& second, bool& available,
                        std::string& message);

private:
    std::unique_ptr<PortalFacadeImpl> impl_;
};

} // namespace zarvo
