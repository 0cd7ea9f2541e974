// The language and user-settings commands.
#include "app/client/impl/magic/commands/read_active_user_json.h"
#include "app/client/impl/magic/commands/read_user_settings_json.h"
#include "app/client/impl/magic/commands/set_lang_json_command.h"
#include "app/client/impl/magic/commands/set_language_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/magic_requests.h"
#include "support/test_session.h"
#include "support/test_skin.h"
#include "support/topic_counter.h"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace zarvo {
namespace {

// Gives each test its own data directory, where the setters keep language.txt, and a scripted
// session that starts logged out.
class LanguageCommandsTest : public ::testing::Test, public zarvo_test::MagicRequests
{
protected:
    static void SetUpTestSuite()
    {
        zarvo_test::useTestSkin({{"error.tpt", "E=${_error_header}"}, {"set_lang.tpt", "LANG"}},
                                "deviceDriverInstallation=always\ndisableLocalDiscovery=1\nlogSetting=*.trace\n");
    }
    LanguageCommandsTest() { Environment::accessInstance()->setZarvoUserDataDir(data_.path()); }
    // Resets the process-wide path before data_ is destroyed, so no later test writes to a
    // directory that is gone.
    ~LanguageCommandsTest() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    Answer run(MagicCommand& command, const std::string& url) { return MagicRequests::run(command, url, session_); }
    // Reads in binary mode, so a stray line break after the language would make the comparison
    // fail. A missing file reads as an empty string, which is why removal is checked with exists()
    // instead.
    std::string languageFile() const
    {
        std::ifstream in(data_.file("language.txt"), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    ConfigurationTestDir data_;
    std::shared_ptr<TestSession> session_ = TestSession::create();
    LogCapture log_;
};

TEST_F(LanguageCommandsTest, SettersWriteTheFileAndSystemRemovesIt)
{
    SetLanguageCommand set;
    SetLangJsonCommand setJson;
    ReadUserSettingsJson settings;
    // A missing language is reported on the error page, not taken as "system".
    EXPECT_EQ(run(set, "zarvo://self/set_lang").document, "E=Parameter Missing (2000002)");
    EXPECT_EQ(run(set, "zarvo://self/set_lang?lang=de").document, "LANG");
    EXPECT_EQ(languageFile(), "de");
    EXPECT_EQ(run(settings, "zarvo://self/read_user_settings_jsonp?callback=cb").document,
              "cb({ \"language\": \"de\" })");

    const Answer json = run(setJson, "zarvo://self/set_lang_jsonp?lang=fr%20ch&callback=cb");
    EXPECT_EQ(json.document, "cb({})");
    EXPECT_EQ(json.mimeType, "application/json");
    // The value is stored whole, with its decoded space, but the settings command below answers
    // "fr": just the part before the space is read back.
    EXPECT_EQ(languageFile(), "fr ch");
    EXPECT_EQ(run(settings, "zarvo://self/read_user_settings_jsonp").document, "({ \"language\": \"fr\" })");

    EXPECT_EQ(run(setJson, "zarvo://self/set_lang_jsonp?lang=system").document, "({})");
    // Choosing "system" stores no word of its own: it deletes the file, and the settings then fall
    // back to "en".
    EXPECT_FALSE(boost::filesystem::exists(data_.file("language.txt")));
    EXPECT_EQ(run(settings, "zarvo://self/read_user_settings_jsonp").document, "({ \"language\": \"en\" })");

    // A value that would end the JSON string early comes back escaped.
    run(setJson, "zarvo://self/set_lang_jsonp?lang=x%22%29%3Balert%281%29%2F%2F");
    // The stored value is x");alert(1)// with a bare quote. The answer must put a backslash before
    // that quote, so the text stays inside the JSON string instead of closing it and running as
    // script.
    EXPECT_EQ(run(settings, "zarvo://self/read_user_settings_jsonp").document,
              "({ \"language\": \"x\\\");alert(1)//\" })");
}

TEST_F(LanguageCommandsTest, ActiveUserOnlyWhileLoggedIn)
{
    ReadActiveUserJson read;
    const Answer loggedOut = run(read, "zarvo://self/read_active_user_jsonp");
    // While logged out the command fails outright; it does not answer a JSON object with an empty
    // email.
    EXPECT_FALSE(loggedOut.result);
    EXPECT_EQ(loggedOut.document, "(none)");
    session_->setLoggedIn(true);
    // A session that is logged in without a remembered email still succeeds, with an empty value.
    // So the login state decides, not the email.
    EXPECT_EQ(run(read, "zarvo://self/read_active_user_jsonp?callback=f").document, "f({ \"email\": \"\" })");
    // The quote inside the address checks that this command escapes its value as the settings
    // command does.
    session_->setLastUsedEmail("a\"b@zarvo.invalid");
    const Answer answer = run(read, "zarvo://self/read_active_user_jsonp");
    EXPECT_EQ(answer.document, "({ \"email\": \"a\\\"b@zarvo.invalid\" })");
    EXPECT_EQ(answer.mimeType, "application/json");
}

TEST_F(LanguageCommandsTest, ANewLanguageIsPublishedAndSystemIsNot)
{
    // The service shares ownership of the subscriber, and the lambda below reads the same object
    // while notifications may still arrive.
    const auto topics = boost::make_shared<TopicCounter>();
    ZarvoTopicService* service = Singleton<ZarvoTopicService>::accessInstance(false);
    service->subscribe("topicLangChanged", topics);
    SetLanguageCommand set;
    SetLangJsonCommand setJson;
    run(set, "zarvo://self/set_lang?lang=de");
    // "system" is set between two real languages. Were it published, it would show up between "de"
    // and "fr" in the final comparison.
    run(setJson, "zarvo://self/set_lang_jsonp?lang=system");
    run(setJson, "zarvo://self/set_lang_jsonp?lang=fr");
    // Notifications arrive in publication order on the notifier thread, which
    // may still carry an earlier test's last ones: what counts starts at the
    // last "de".
    const auto published = [&topics] {
        const std::vector<std::string> seen = topics->data();
        const auto last = std::find(seen.rbegin(), seen.rend(), "de");
        // A reverse iterator's base() points one element past the one it refers to, hence the step
        // back. With "de", "de", "fr" seen, the search stops at the second "de" (index 1), base()
        // is index 2, and the copy from index 1 gives "de", "fr".
        return last == seen.rend() ? std::vector<std::string>() : std::vector<std::string>(last.base() - 1, seen.end());
    };
    // Waits at most 250 times 20 ms, about five seconds, and stops as soon as two values are
    // there. After a timeout the comparison below fails, so a lost notification cannot hang the
    // test.
    for (int round = 0; round < 250 && published().size() < 2; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service->unsubscribe("topicLangChanged", topics);
    EXPECT_EQ((std::vector<std::string>{"de", "fr"}), published());
}

} // namespace
} // namespace zarvo
