/*
 * Answers with the session's last used e-mail as a small JSON object, written through writeJsonp.
 */
#include "app/client/impl/magic/commands/read_active_user_json.h"

#include "app/client/impl/magic/commands/json_text.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"

namespace zarvo {

ReadActiveUserJson::ReadActiveUserJson()
    : MagicCommand("/read_active_user_jsonp", "Returns json object with homepage", "", true)
{
}

bool ReadActiveUserJson::execute(MagicContext& context)
{
    const std::shared_ptr<SessionInterface> session = context.zarvoSession();
    // Without a session or a login nothing is written here and the command returns false.
    if (!session || !session->isLoggedIn())
        return false;
    std::string email;
    session->getLastUsedEmail(email);
    return writeJsonp(context, "{ \"email\": \"" + jsonEscape(email) + "\" }", "application/json");
}

} // namespace zarvo
