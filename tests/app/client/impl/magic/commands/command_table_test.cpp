// Every web-UI command of the registry with its fixed attributes.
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
#include "support/sockets_test_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <typeinfo>

namespace zarvo {
namespace {

// Reads the fields that only derived classes and render() see, through
// member pointers of the base class.
class CommandFields : public MagicCommand
{
public:
    // Returns a reference into the command, not a copy, so it must not be used once the command is
    // gone.
    static const std::string& templateOf(const MagicCommand& command)
    {
        // Writing command.templateName_ would not compile, because a derived class may reach a
        // protected member only through objects of its own type. A member pointer named through
        // CommandFields passes that check, yet its type belongs to the class that declares the
        // field, so it applies to any MagicCommand without a cast.
        return command.*(&CommandFields::templateName_);
    }
    // Works like templateOf, with the parameter names in the order in which the command holds
    // them.
    static const std::list<std::string>& mandatoryOf(const MagicCommand& command)
    {
        return command.*(&CommandFields::mandatoryParameters_);
    }
};

// One expected registry entry. The table fills the fields by position, so their order here must
// match the order in the rows.
struct Row
{
    const char* path;
    // A function object hides the class being tested for, which lets rows for different command
    // classes share one array type.
    std::function<bool(MagicCommand*)> isClass;
    bool hidden;
    // An empty string is compared like any other value: such a row demands that the command's
    // template name is empty, it does not skip the check.
    const char* templateName;
    // Lists compare element by element, so the order counts: {"token", "email"} does not equal
    // {"email", "token"}.
    std::list<std::string> mandatory;
    // A plain pointer, so the text must outlive the table. Literals do, and so does the constant
    // string that two rows point into.
    const char* description;
};

// Makes the class check for one row. It wants exactly T: a command of a class derived from T
// fails, where a dynamic_cast would let it pass.
template <typename T>
std::function<bool(MagicCommand*)> is()
{
    // The null test has to come first, because typeid on a dereferenced null pointer throws
    // std::bad_typeid. With it, an unknown path gives false and the row fails with its path in the
    // trace.
    return [](MagicCommand* command) { return command && typeid(*command) == typeid(T); };
}

// Shared by "/install/execute" and "/install/signup/execute", so a change of the wording has to
// reach both commands.
const std::string createProfile =
    "Action for creating private key and profile, shows greeting and target url / login link";

TEST(CommandTableTest, EveryCommandIsRegisteredWithItsAttributes)
{
    // The configuration is read and cleanup() called before the registry is fetched, so the
    // commands below are looked up with this test's settings in place.
    zarvo_test::readTestConfiguration("disableLocalDiscovery=1\n");
    MagicCommandRegistry::cleanup();
    MagicCommandRegistry& registry = MagicCommandRegistry::instance();
    // Neither the order of the rows nor a template name identifies a command: "/discover" and
    // "/discover_acl" both use discover.tpt, and "/install/signup/execute" and "/reset" both use
    // signed_up.tpt. The path is the key of the lookup, and the class is checked on top of it.
    const Row rows[] = {
        {"/install/form", is<PromptCreateProfileCommand>(), true, "prompt_create_profile.tpt", {"token", "email"},
         "Show the form for creating a client profile (private key and certificate)"},
        {"/install/execute", is<PerformCreateProfileCommand>(), true, "perform_create_profile.tpt",
         {"email", "password"}, createProfile.c_str()},
        {"/show_image", is<ShowImageCommand>(), false, "", {}, "Show image with specified name"},
        {"/login/form", is<PromptLoginCommand>(), false, "prompt_login.tpt", {}, "Show the login form"},
        {"/login/execute", is<PerformLoginCommand>(), true, "perform_login.tpt", {"email", "password"},
         "Action for logging into zarvo network"},
        {"/about", is<AboutCommand>(), false, "about.tpt", {}, "Show version info and more"},
        {"/probe", is<ProbeCommand>(), false, "probe.tpt", {}, "Probe network configuration"},
        {"/logout", is<LogoutCommand>(), false, "logout.tpt", {}, "End the current Session"},
        {"/help", is<HelpCommand>(), false, "help.tpt", {}, "Show help"},
        {"/prompt_submit_report", is<PromptSubmitReportCommand>(), false, "prompt_submit_report.tpt", {},
         "Submit an error report and log files"},
        {"/invite/form", is<PromptCreateProfileInviteCommand>(), true, "prompt_create_profile_invite.tpt",
         {"token", "email"}, "Show the form for creating an invited client's profile (private key and certificate)"},
        {"/feature_enabled", is<FeatureEnabledCommand>(), true, "", {},
         "Cross-security domain capable query about feature enablement"},
        {"/show_error", is<ShowErrorCommand>(), true, "", {"event"}, ""},
        {"/install/existing/form", is<PromptCreateProfileExistingUserCommand>(), false,
         "prompt_create_profile_existing_user.tpt", {}, "Create key/cert for existing user"},
        {"/logs", is<LogsCommand>(), false, "logs.tpt", {}, "Show log files"},
        {"/show_log", is<ShowLogCommand>(), true, "show_log.tpt", {"file"}, "Show a Zarvo Log File"},
        {"/discover", is<DiscoverCommand>(), false, "discover.tpt", {}, "Discover available local devices"},
        {"/set_home_page", is<SetHomePageCommand>(), true, "set_home_page.tpt", {"url"}, "Set Zarvo home page"},
        {"/show_home_page", is<ShowHomePageCommand>(), false, "redirect.tpt", {}, "Show home page"},
        {"/install/signup", is<PromptSignupCommand>(), false, "prompt_signup.tpt", {}, "New user signup"},
        {"/install/signup/execute", is<PerformSignupCommand>(), true, "signed_up.tpt", {"email", "password"},
         createProfile.c_str()},
        {"/set_lang", is<SetLanguageCommand>(), true, "set_lang.tpt", {"lang"}, "Set language"},
        {"/discover_acl", is<DiscoverWithAclCommand>(), true, "discover.tpt", {}, "Discover available local devices"},
        {"/history_add", is<HistoryAddCommand>(), true, "", {}, ""},
        {"/history_read_jsonp", is<HistoryReadJsonCommand>(), true, "", {}, "Returns json object with 'hosts' array"},
        {"/show_template", is<ShowTemplateMagicCommand>(), true, "", {"name"}, "Show template"},
        {"/set_lang_jsonp", is<SetLangJsonCommand>(), true, "", {}, "Set language using jsonp"},
        {"/read_user_settings_jsonp", is<ReadUserSettingsJson>(), true, "", {},
         "Returns json object with 'hosts' array"},
        {"/read_active_user_jsonp", is<ReadActiveUserJson>(), true, "", {}, "Returns json object with homepage"},
        {"/read_homepage_jsonp", is<ReadHomePageJson>(), true, "", {}, "Returns json object with homepage"},
        {"/install_skin", is<InstallSkinJsonCommand>(), true, "", {"url"}, "Set language using jsonp"},
        {"/log_jsonp", is<LogJsonCommand>(), true, "", {"level", "string"}, "Send a string to zarvo log using jsonp"},
        {"/check_for_update_jsonp", is<CheckForUpdateJsonp>(), true, "check_for_update_jsonp.tpt",
         {"currentVersion", "host"}, "Returns json object with info about update status"},
        {"/perform_firmware_update", is<PerformFirmwareUpdateCommand>(), true, "perform_firmware_update.tpt",
         {"currentVersion", "host", "macAddr"}, "Perform firmware update"},
        {"/poll_update_status_jsonp", is<PollUpdateStatusJsonp>(), true, "poll_update_status_jsonp.tpt", {},
         "Returns json object with info about in-progress firmware update"},
        {"/reset", is<ResetPasswordCommand>(), true, "signed_up.tpt", {"email"}, "Reset password"},
        {"/install_html_dd", is<InstallHtmlDdCommand>(), true, "install_html_dd.tpt", {"host", "session_key"},
         "Installs html dd"},
    };
    // This count and the one taken from the registry further down work together. The loop shows
    // that the 37 paths in the table are registered, and an equal number in the registry leaves no
    // room for a command without a row. A new command therefore needs a row here and both numbers
    // raised.
    ASSERT_EQ(std::size(rows), 37u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        MagicCommand* command = registry.getCommand(row.path);
        // Asserted rather than expected, as the lines below dereference the pointer. A failure
        // ends the whole test, so later rows are not reported.
        ASSERT_TRUE(row.isClass(command));
        // The path is held twice, as the registry's key and in the command itself, and the two
        // have to agree.
        EXPECT_EQ(command->path(), row.path);
        EXPECT_EQ(command->hideInHelp(), row.hidden);
        EXPECT_EQ(CommandFields::templateOf(*command), row.templateName);
        EXPECT_EQ(CommandFields::mandatoryOf(*command), row.mandatory);
        EXPECT_EQ(command->description(), row.description);
    }

    // The second half checks the listing, which getCommands puts into the caller's list.
    std::list<MagicCommand*> commands;
    registry.getCommands(commands);
    // Must stop the test on a wrong size, since front() and back() of an empty list are undefined.
    ASSERT_EQ(commands.size(), 37u);
    // The listing runs by path and not in the order of the table, which starts with
    // "/install/form". In byte order "/about" comes first, "/check_for_update_jsonp" second and
    // "/show_template" after "/show_log" at the end. A new command that sorts before or after
    // these changes the expected names.
    EXPECT_EQ(commands.front()->path(), "/about");
    EXPECT_EQ((*std::next(commands.begin()))->path(), "/check_for_update_jsonp");
    EXPECT_EQ(commands.back()->path(), "/show_template");
    // Comes last because the raw pointers in the list and from getCommand are used up to here.
    MagicCommandRegistry::cleanup();
}

} // namespace
} // namespace zarvo
