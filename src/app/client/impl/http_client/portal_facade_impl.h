// What PortalFacade does: the sign-up and password-reset exchanges, and the
// enrolments through the profile producers.
#pragma once

#include "app/client/impl/http_client/portal_facade.h"

#include <cstdint>
#include <string>

namespace zarvo {

// Keeps only the host between calls; each form or producer lives for a single call, so one
// operation leaves no state behind for the next.
class PortalFacadeImpl
{
public:
    explicit PortalFacadeImpl(const std::string& portalHost);

    // eventCode is overwritten on entry, whatever the outcome, so a code from an earlier call does
    // not survive.
    bool signup(const std::string& email, const std::string& password, int& eventCode, std::string& message,
                const std::string& magicSessionId);
    bool requestPasswordReset(const std::string& email);
    bool createClientProfile(const std::string& email, const std::string& password, const std::string& token,
                             int& eventCode, std::string& message);
    // earlierProfile goes unchanged to the producer, which acts on it only when it saves the
    // signed certificate.
    bool createClientProfileExistingUser(const std::string& email, const std::string& keyPassword,
                                         const std::string& portalPassword, int& eventCode, std::string& message,
                                         PortalFacade::EarlierProfile earlierProfile);
    bool createDevice(const std::string& email, const std::string& keyPassword, const std::string& portalPassword,
                      const std::string& description, std::string& hostName, int& eventCode,
                      std::string& message);

private:
    // Acts on a reply with a well-formed status line.
    bool answerSignup(const std::string& email, int32_t status, int& eventCode, const std::string& message);

    // Kept as given: PortalForm puts the configured scheme before it and the path straight after
    // it.
    std::string portalHost_;
};

} // namespace zarvo
