// The input check of the forms that create an account or a profile.
#pragma once

#include <string>

namespace zarvo {

class MagicCommand;
class MagicContext;

// The command's mandatory parameters present and not empty (on failure the
// context's error page is rendered first), then a password of at least
// minimumPasswordLength bytes: PASSWORD_TOO_SHORT with the minimum as text.
bool validateNewAccountInput(MagicCommand& command, MagicContext& context, int& code, std::string& text);

} // namespace zarvo
