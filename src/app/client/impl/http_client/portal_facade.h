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
    // What a password reset does with the user's local profile (certificate
    // and private key). It goes only once the portal has accepted the reset:
    // a refused or unanswered reset must not cost the user a working profile.
    enum class LocalProfile { keep, removeOnceAccepted };
    // True when the portal answered (accepted) the reset request.
    bool requestPasswordReset(const std::string& email, LocalProfile localProfile);
    // Enrolment with an invitation token.
    bool createClientProfile(const std::string& email, const std::string& password, const std::string& token,
                             int& eventCode, std::string& message);
    // Enrolment for an existing account: the key password protects the new
    // key, the portal password logs in to the portal.
    bool createClientProfileExistingUser(const std::string& email, const std::string& keyPassword,
                                         const std::string& portalPassword, int& eventCode, std::string& message);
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
