/*
 * Builds one table of command objects on first use and answers lookups by URL path from it.
 * instance() creates and fills the table under a mutex, and cleanup() destroys it under the same
 * mutex. Lookups and listings run without the lock, so they depend on a table that no longer
 * changes once it is filled. The pointers handed out stay owned by the table and end with it.
 */
#include "app/client/impl/magic/magic_command_registry.h"

#include "app/client/impl/magic/commands/about_command.h"
#include "app/client/impl/magic/commands/check_for_update_jsonp.h"
#include "app/client/impl/magic/commands/discover_command.h"
#include "app/client/impl/magic/commands/discover_with_acl_command.h"
#include "app/client/impl/magic/commands/feature_enabled_command.h"
#include "app/client/impl/magic/commands/help_command.h"
#include "app/client/impl/magic/commands/history_add_command.h"
#include "app/client/impl/magic/commands/history_read_json_command.h"
#include "app/client/impl/magic/commands/install_html_dd_command.h"
#include "app/client/impl/magic/commands/install_skin_json_command.h"
#include "app/client/impl/magic/commands/log_json_command.h"
#include "app/client/impl/magic/commands/logout_command.h"
#include "app/client/impl/magic/commands/logs_command.h"
#include "app/client/impl/magic/commands/perform_create_profile_command.h"
#include "app/client/impl/magic/commands/perform_firmware_update_command.h"
#include "app/client/impl/magic/commands/perform_login_command.h"
#include "app/client/impl/magic/commands/perform_signup_command.h"
#include "app/client/impl/magic/commands/poll_update_status_jsonp.h"
#include "app/client/impl/magic/commands/probe_command.h"
#include "app/client/impl/magic/commands/prompt_create_profile_command.h"
#include "app/client/impl/magic/commands/prompt_create_profile_existing_user_command.h"
#include "app/client/impl/magic/commands/prompt_create_profile_invite_command.h"
#include "app/client/impl/magic/commands/prompt_login_command.h"
#include "app/client/impl/magic/commands/prompt_signup_command.h"
#include "app/client/impl/magic/commands/prompt_submit_report_command.h"
#include "app/client/impl/magic/commands/read_active_user_json.h"
#include "app/client/impl/magic/commands/read_home_page_json.h"
#include "app/client/impl/magic/commands/read_user_settings_json.h"
#include "app/client/impl/magic/commands/reset_password_command.h"
#include "app/client/impl/magic/commands/set_home_page_command.h"
#include "app/client/impl/magic/commands/set_lang_json_command.h"
#include "app/client/impl/magic/commands/set_language_command.h"
#include "app/client/impl/magic/commands/show_error_command.h"
#include "app/client/impl/magic/commands/show_home_page_command.h"
#include "app/client/impl/magic/commands/show_image_command.h"
#include "app/client/impl/magic/commands/show_log_command.h"
#include "app/client/impl/magic/commands/show_template_magic_command.h"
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
    // Two first callers at once would otherwise both build a registry. The lock is still held
    // during populate(), so a command's constructor must not call instance(): std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!registry) {
        registry = new MagicCommandRegistry;
        registry->populate();
    }
    // The lock ends with this return and does not cover what the caller does with the reference. A
    // cleanup() during that use would leave the reference dangling.
    return *registry;
}

void MagicCommandRegistry::cleanup()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    delete registry;
    // Deleting null does nothing, so a second cleanup() in a row is harmless. Without this reset
    // instance() would return the destroyed object instead of making a new one.
    registry = nullptr;
}

MagicCommandRegistry::~MagicCommandRegistry()
{
    // Emptied explicitly, so the commands are already destroyed when the trace line is written.
    commands_.clear();
    ZLOG_TRACE << "Magic command registry emptied";
}

void MagicCommandRegistry::populate()
{
    // A command becomes reachable by its path through an entry in this list. Lookup does not
    // depend on the order; it matters only when two commands share a path, because the later one
    // then stays. The constructors run here without a request, so they can set up fixed data such
    // as mandatoryParameters_ but nothing taken from a MagicContext.
    add(std::make_unique<PromptCreateProfileCommand>());
    add(std::make_unique<PerformCreateProfileCommand>());
    add(std::make_unique<ShowImageCommand>());
    add(std::make_unique<PromptLoginCommand>());
    add(std::make_unique<PerformLoginCommand>());
    add(std::make_unique<AboutCommand>());
    add(std::make_unique<ProbeCommand>());
    add(std::make_unique<LogoutCommand>());
    add(std::make_unique<HelpCommand>());
    add(std::make_unique<PromptSubmitReportCommand>());
    add(std::make_unique<PromptCreateProfileInviteCommand>());
    add(std::make_unique<FeatureEnabledCommand>());
    add(std::make_unique<ShowErrorCommand>());
    add(std::make_unique<PromptCreateProfileExistingUserCommand>());
    add(std::make_unique<LogsCommand>());
    add(std::make_unique<ShowLogCommand>());
    add(std::make_unique<DiscoverCommand>());
    add(std::make_unique<SetHomePageCommand>());
    add(std::make_unique<ShowHomePageCommand>());
    add(std::make_unique<PromptSignupCommand>());
    add(std::make_unique<PerformSignupCommand>());
    add(std::make_unique<SetLanguageCommand>());
    add(std::make_unique<DiscoverWithAclCommand>());
    add(std::make_unique<HistoryAddCommand>());
    add(std::make_unique<HistoryReadJsonCommand>());
    add(std::make_unique<ShowTemplateMagicCommand>());
    add(std::make_unique<SetLangJsonCommand>());
    add(std::make_unique<ReadUserSettingsJson>());
    add(std::make_unique<ReadActiveUserJson>());
    add(std::make_unique<ReadHomePageJson>());
    add(std::make_unique<InstallSkinJsonCommand>());
    add(std::make_unique<LogJsonCommand>());
    add(std::make_unique<CheckForUpdateJsonp>());
    add(std::make_unique<PerformFirmwareUpdateCommand>());
    add(std::make_unique<PollUpdateStatusJsonp>());
    add(std::make_unique<ResetPasswordCommand>());
    add(std::make_unique<InstallHtmlDdCommand>());
    // The count is the size of the map, so two commands with the same path show up as one.
    ZLOG_TRACE << "Magic command registry populated, cmd count is " << commands_.size();
}

void MagicCommandRegistry::add(std::unique_ptr<MagicCommand> command)
{
    // The command must not be null, as its path is read at once. The key is a copy: a path_
    // changed later would not move the entry.
    const std::string path = command->path();
    // Replacing an entry also invalidates any pointer that getCommand() or getCommands() gave out
    // for it, so registration belongs before the first lookup.
    commands_[path] = std::move(command);
}

MagicCommand* MagicCommandRegistry::getCommand(const std::string& path)
{
    // find() rather than operator[], which would insert an empty entry for each unknown path and
    // so change the table during a lookup.
    const auto found = commands_.find(path);
    return found == commands_.end() ? nullptr : found->second.get();
}

void MagicCommandRegistry::getCommands(std::list<MagicCommand*>& commands)
{
    // The list may arrive with entries of its own. They must not be null, since the comparison
    // reads their paths, and they take part in the sort. The sort is stable, so on equal paths
    // they stay ahead of the registry's commands.
    for (const auto& entry : commands_)
        commands.push_back(entry.second.get());
    // std::string compares its bytes as unsigned characters, and a prefix
    // before the longer path.
    commands.sort([](MagicCommand* a, MagicCommand* b) { return a->path() < b->path(); });
}

} // namespace zarvo
