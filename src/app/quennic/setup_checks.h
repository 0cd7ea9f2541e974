// What the command-line client tells a user around the library's start-up
// so that a first run can be mended without reading the log: a data
// directory that cannot be one, lines of the configuration file that its
// rewrite dropped, and deployment values still at their placeholder.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zarvo {
namespace quennic {

// One line saying why start-up could not use the data directory `homedir`
// (the default one under HOME when empty), or nothing when it can.
std::optional<std::string> dataDirectoryProblem(const std::string& homedir);

// Watches whether start-up keeps the configuration file's previous text
// beside it, and names the lines the rewrite dropped.
class ConfigRewriteWatch
{
public:
    // Before start-up, with its data directory (empty: the default one).
    explicit ConfigRewriteWatch(const std::string& homedir);
    // After start-up: one line on standard error per dropped line, when
    // this start-up kept the previous text.
    void reportDroppedLines() const;

private:
    struct Stamp
    {
        bool exists = false;
        ino_t inode = 0;
        long long modifiedNs = 0;
        bool operator==(const Stamp& other) const;
    };
    static Stamp stampOf(const std::string& path);

    std::string previousPath_;
    Stamp before_;
};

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
