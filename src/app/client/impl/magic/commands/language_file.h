// The user's language choice, kept in the user data directory's
// "language.txt" for the environment's language setting.
#pragma once

#include <string>

namespace zarvo {

// Writes the value and publishes "topicLangChanged" with it; "system"
// removes the file and publishes nothing. False only without a user data
// directory.
bool storeLanguage(const std::string& language);

} // namespace zarvo
