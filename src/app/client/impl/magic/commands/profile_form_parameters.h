// The parameters that every profile form sets before it validates, so that
// an error page can use them too.
#pragma once

namespace zarvo {

class MagicContext;

// "action" (the web UI's "/install/execute") and "min_password_length".
void setProfileFormParameters(MagicContext& context);

} // namespace zarvo
