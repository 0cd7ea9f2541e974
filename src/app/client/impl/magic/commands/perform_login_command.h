// "/login/execute": logs the session in, enrolling a certificate for an
// existing portal account when the store has no profile for the e-mail, or
// one whose key the password does not open (the password was reset).
#pragma once

#include "app/client/impl/magic/magic_command.h"

#include <string>

namespace zarvo {

class PerformLoginCommand : public MagicCommand
{
public:
    // Stands for the guest profile; the local part "guest" at the portal's
    // default domain.
    static const char* const guestEmail;

    PerformLoginCommand();
    bool execute(MagicContext& context) override;

    bool login(MagicContext& context, int& code, std::string& detail);
    bool tryCreateProfile(MagicContext& context, int& code, std::string& detail);
};

} // namespace zarvo
