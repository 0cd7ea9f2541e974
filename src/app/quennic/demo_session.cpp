#include "app/quennic/demo_session.h"

#include "app/quennic/quennic_output.h"
#include "app/quennic/setup_checks.h"

namespace zarvo {
namespace quennic {

namespace {
const char* const guestProfile = "guest";
}

bool demoOpenSession(zarvo_opaque_handle* session, const std::string& email, const std::string& password)
{
    std::string name = email;
    if (name.empty())
    {
        syncLog("No username specified, defaulting to guest.");
        name = guestProfile;
    }
    const zarvo_status opened = zarvoOpenSession(session, name.c_str(), password.c_str());
    if (opened == ZARVO_OK)
        return true;
    zarvoSignup(name.c_str(), password.c_str());
    zarvo_status status = zarvoCreateProfile(name.c_str(), password.c_str());
    if (status != ZARVO_OK)
    {
        reportStatus("zarvoCreateProfile(" + name + ")", status);
        // Only an open that found no profile makes the missing profile the
        // cause; any other failure of the open is the one to look into.
        if (opened != ZARVO_CERT_OR_KEY_UNREADABLE)
            reportStatus("zarvoOpenSession(" + name + ")", static_cast<int>(opened));
        else if (name == guestProfile)
            reportMissingGuestProfile();
        return false;
    }
    status = zarvoOpenSession(session, name.c_str(), password.c_str());
    if (status == ZARVO_OK)
        return true;
    reportStatus("zarvoOpenSession(" + name + ")", status);
    return false;
}

} // namespace quennic
} // namespace zarvo
