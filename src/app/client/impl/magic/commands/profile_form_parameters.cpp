/*
 * Gives the profile form its target, the "/install/execute" command, and the same password minimum
 * that validateNewAccountInput applies to the submitted form.
 */
#include "app/client/impl/magic/commands/profile_form_parameters.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"

#include <string>

namespace zarvo {

void setProfileFormParameters(MagicContext& context)
{
    context.params().set("action", context.magicPrefix() + "/install/execute", false);
    context.params().set("min_password_length",
                         std::to_string(Configuration::instance->minimumPasswordLength(false)), false);
}

} // namespace zarvo
