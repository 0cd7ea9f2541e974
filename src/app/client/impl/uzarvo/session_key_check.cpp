/*
 * Decides whether a request may act on a device, by comparing its "session_key" parameter with the
 * session's key when the manifest demands one.
 */
#include "app/client/impl/uzarvo/session_key_check.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/uzarvo/uzarvo_manifest.h"
#include "util/event.h"

namespace zarvo {

bool requestCarriesSessionKey(MagicContext& context, int& code)
{
    const std::string key = context.params().getDecoded("session_key");
    if (key.empty()) {
        code = Event::SESSION_KEY_MISSING;
        return false;
    }
    const std::shared_ptr<SessionInterface> session = context.zarvoSession();
    // A request without a session fails like one with a wrong key.
    if (session && session->checkSessionKey(key))
        return true;
    code = Event::SESSION_KEY_INVALID;
    return false;
}

bool manifestAdmitsRequest(const UZarvoManifest& manifest, MagicContext& context, int& code)
{
    // Without the requirement the key is not looked at and code stays as it was.
    return !manifest.requireSessionKey() || requestCarriesSessionKey(context, code);
}

} // namespace zarvo
