// Opening the logged-in session that the device modes use.
#pragma once

#include "app/client/api/zarvo_client_api.h"

#include <string>

namespace zarvo {
namespace quennic {

// Opens a session for the profile named by the email ("guest" when empty);
// signs up and creates the profile when it does not open at first.
bool demoOpenSession(zarvo_opaque_handle* session, const std::string& email, const std::string& password);

} // namespace quennic
} // namespace zarvo
