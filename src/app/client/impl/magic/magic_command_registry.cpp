#include "app/client/impl/magic/magic_command_registry.h"

#include "app/client/impl/magic/magic_command.h"
#include "base/log.h"

#include <mutex>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// Made by a static initialiser, before any request thread runs.
std::mutex registryMutex;
// Never destroyed at exit: only cleanup() ends it.
MagicCommandRegistry* registry = nullptr;

} // namespace

MagicCommandRegistry& MagicCommandRegistry::instance()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!registry) {
        registry = new MagicCommandRegistry;
        registry->populate();
    }
    return *registry;
}

void MagicCommandRegistry::cleanup()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    delete registry;
    registry = nullptr;
}

MagicCommandRegistry::~MagicCommandRegistry()
{
    commands_.clear();
    ZLOG_TRACE << "Magic command registry emptied";
}

void MagicCommandRegistry::populate()
{
    // The commands of the web UI join here, in the order of the help table,
    // as they are built.
    ZLOG_TRACE << "Magic command registry populated, cmd count is " << commands_.size();
}

void MagicCommandRegistry::add(std::unique_ptr<MagicCommand> command)
{
    const std::string path = command->path();
    commands_[path] = std::move(command);
}

MagicCommand* MagicCommandRegistry::getCommand(const std::string& path)
{
    const auto found = commands_.find(path);
    return found == commands_.end() ? nullptr : found->second.get();
}

void MagicCommandRegistry::getCommands(std::list<MagicCommand*>& commands)
{
    for (const auto& entry : commands_)
        commands.push_back(entry.second.get());
    // std::string compares its bytes as unsigned characters, and a prefix
    // before the longer path.
    commands.sort([](MagicCommand* a, MagicCommand* b) { return a->path() < b->path(); });
}

} // namespace zarvo
