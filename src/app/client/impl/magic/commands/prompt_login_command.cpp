/*
 * Shows the login page with the user profiles found in the certificate store. The ids are
 * gathered, sorted and, in private mode, cut down before the template gets them.
 */
#include "app/client/impl/magic/commands/prompt_login_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"

#include <algorithm>
#include <vector>

namespace zarvo {

PromptLoginCommand::PromptLoginCommand()
    : MagicCommand("/login/form", "Show the login form", "prompt_login.tpt", false)
{
}

bool PromptLoginCommand::execute(MagicContext& context)
{
    context.startOrJoinSession();
    context.params().set("prev_url", path() + context.getSessionPropagationString(), false);
    std::list<std::string> names;
    lookupDefaultUserNames(names);
    // Runs before the names reach the page, so private mode does not list the other profiles.
    if (Configuration::instance->enablePrivateMode(false))
        removeAllButGuest(names);
    context.params().set("emails", names);
    context.params().set("action", context.magicPrefix() + "/login/execute", false);
    return render(context);
}

bool PromptLoginCommand::lookupDefaultUserNames(std::list<std::string>& names)
{
    CertificateStore store;
    std::vector<std::string> ids;
    CertListUser(store, true).listIds(ids);
    // Sorted in a vector, since std::sort needs random access that a list lacks.
    std::sort(ids.begin(), ids.end());
    names.assign(ids.begin(), ids.end());
    return true;
}

void PromptLoginCommand::removeAllButGuest(std::list<std::string>& names)
{
    // Looked up before the clear: {"a", "guest"} becomes {"guest"}, while {"a"} becomes empty.
    const bool hadGuest = std::find(names.begin(), names.end(), guestProfile) != names.end();
    names.clear();
    if (hadGuest)
        names.push_back(guestProfile);
}

} // namespace zarvo
