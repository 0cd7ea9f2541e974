// The process-wide table from URL path to web-UI command that the request
// dispatcher consults. Created and filled on the first instance() call,
// then only read; the registry owns its commands.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

namespace zarvo {

class MagicCommand;

class MagicCommandRegistry
{
public:
    static MagicCommandRegistry& instance();
    // Destroys the registry and its commands; the next instance() makes and
    // fills a new one. No request may run meanwhile.
    static void cleanup();

    // Exact, case-sensitive; null when the path has no command.
    virtual MagicCommand* getCommand(const std::string& path);
    virtual ~MagicCommandRegistry();
    MagicCommandRegistry(const MagicCommandRegistry&) = delete;
    MagicCommandRegistry& operator=(const MagicCommandRegistry&) = delete;

    // The web UI's commands, in the order of the help table.
    void populate();
    // Registers the command under its path; a later command of the same
    // path replaces (and destroys) the earlier one.
    void add(std::unique_ptr<MagicCommand> command);
    // Appends every command, then sorts the whole list by path bytes, the
    // shorter of two prefixes first.
    void getCommands(std::list<MagicCommand*>& commands);

private:
    MagicCommandRegistry() = default;

    std::map<std::string, std::unique_ptr<MagicCommand>> commands_;
};

} // namespace zarvo
