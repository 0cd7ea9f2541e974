// What the command-line client tells a user around the library's start-up
// so that a first run can be mended without reading the log: a data
// directory that cannot be one, a configuration file that could not be read
// or lines of it that its rewrite dropped, and deployment values still at
// their placeholder.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zarvo {
namespace quennic {

// One line saying why start-up could not use the data directory `homedir`
// (the default one under HOME when empty), or nothing when it can.
std::optional<std::string> dataDirectoryProblem(const std::string& homedir);

// After start-up, one line on standard error for each thing its read of
// the configuration file did that the user should know: a file it could not
// read (and why), a rewrite left out for another start-up's lock, and each
// line of the user's that its rewrite dropped.
void reportConfigurationFile();

// After the guest profile could not be opened nor made: one line on
// standard error saying how to install the built-in one.
void reportMissingGuestProfile();

// The configuration keys that name a deployment's servers.
enum class DeploymentKey { stunServer, controller, portal };

// After a failure: one line on standard error for each of the keys whose
// value is still the placeholder under ".invalid", naming the file to set
// it in.
void reportPlaceholders(const std::vector<DeploymentKey>& keys);

} // namespace quennic
} // namespace zarvo
