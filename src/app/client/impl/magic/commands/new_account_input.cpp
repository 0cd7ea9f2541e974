/*
 * Checks the mandatory parameters before the password's length, so code and text describe the
 * first failure.
 */
#include "app/client/impl/magic/commands/new_account_input.h"

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "util/event.h"

namespace zarvo {

bool validateNewAccountInput(MagicCommand& command, MagicContext& context, int& code, std::string& text)
{
    if (!command.validateMandatoryInputNoEmptyParams(context, code, text)) {
        context.handleError(code, text, "", "");
        return false;
    }
    const int minimum = Configuration::instance->minimumPasswordLength(false);
    std::string password;
    // Bytes are counted, not characters: with a minimum of 8, four two-byte UTF-8 letters pass and
    // seven ASCII letters fail.
    if (context.params().get("password", password) && password.size() >= size_t(minimum))
        return true;
    code = Event::PASSWORD_TOO_SHORT;
    text = std::to_string(minimum);
    return false;
}

} // namespace zarvo
