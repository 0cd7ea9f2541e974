/*
 * Passes the portal operations on to a PortalFacadeImpl that the facade creates and owns, so
 * callers depend on this small class and not on the forms and producers behind it. Arguments go
 * through unchanged, and results come back through the caller's references and the return value.
 * checkForUpdate is the exception: it answers by itself.
 */
#include "app/client/impl/http_client/portal_facade.h"

#include "app/client/impl/http_client/portal_facade_impl.h"

namespace zarvo {

// Only stores the host; nothing is sent until an operation is called.
PortalFacade::PortalFacade(const std::string& portalHost) : impl_(std::make_unique<PortalFacadeImpl>(portalHost)) {}

// Defaulted here, where PortalFacadeImpl is a complete type: std::unique_ptr needs that to delete
// it, so a default in the header would break its users.
PortalFacade::~PortalFacade() = default;

bool PortalFacade::signup(const std::string& email, const std::string& password, int& eventCode,
                          std::string& message, const std::string& magicSessionId)
{
    return impl_->signup(email, password, eventCode, message, magicSessionId);
}

bool PortalFacade::requestPasswordReset(const std::string& email)
{
    return impl_->requestPasswordReset(email);
}

bool PortalFacade::createClientProfile(const std::string& email, const std::string& password,
                                       const std::string& token, int& eventCode, std::string& message)
{
    return impl_->createClientProfile(email, password, token, eventCode, message);
}

bool PortalFacade::createClientProfileExistingUser(const std::string& email, const std::string& keyPassword,
                                                   const std::string& portalPassword, int& eventCode,
                                                   std::string& message, EarlierProfile earlierProfile)
{
    return impl_->createClientProfileExistingUser(email, keyPassword, portalPassword, eventCode, message,
                                                  earlierProfile);
}

bool PortalFacade::createDevice(const std::string& email, const std::string& keyPassword,
                                const std::string& portalPassword, const std::string& description,
                                std::string& hostName, int& eventCode, std::string& message)
{
    return impl_->createDevice(email, keyPassword, portalPassword, description, hostName, eventCode, message);
}

// The caller's flag and text keep their values, so they must be initialised before they are read.
bool PortalFacade::checkForUpdate(const std::string&, const std::string&, bool&, std::string&)
{
    return false;
}

} // namespace zarvo
