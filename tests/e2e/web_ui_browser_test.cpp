// The web UI's pages as a browser runs them: headless Chromium, driven
// through its DevTools protocol, reaches one guest session's web UI through
// the test embedding (an HTTP proxy that hands each URL to the C API), in
// the loopback-only namespace beside the LAN test device. Every page loads
// with no script error, no console error and no failed sub-resource; the
// device list shows what its two JSONP calls read. A test skin with one
// fault per check shows that each check sees its fault.
#include "e2e/lan_scenario_fixture.h"
#include "support/headless_browser.h"
#include "support/test_skin.h"
#include "support/test_util.h"
#include "support/web_ui_embedding.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

namespace zarvo {
namespace {

using lan_scenario::LanScenarioFixture;
using zarvo_test::HeadlessBrowser;
using zarvo_test::WebUiEmbedding;

// Every /discover load waits for one whole LAN discovery (2 s by default);
// the test device answers within a few milliseconds.
const int discoveryTimeoutMs = 300;

// The page of each template of the shipped skin, in a guest session, in
// the order of the rows (the last one ends the login). Not pages, and
// left out: the JSONP answers (check_for_update_jsonp.tpt,
// poll_update_status_jsonp.tpt, set_home_page_jsonp.tpt, install_html_dd.tpt),
// version.tpt (the skin's version number) and test_page.tpt (no command
// renders it). Shown by the forms against a portal, not here:
// perform_create_profile.tpt (/install/execute enrols at the portal),
// signed_up.tpt (/install/signup/execute, /reset), and
// perform_firmware_update.tpt (a firmware bundle of the portal for a
// device that updates itself).
struct PageRow
{
    const char* templateName;
    const char* url;
    // Where the page leads when it is a refresh; empty: it stays.
    const char* landsOn;
};

const PageRow pageRows[] = {
    {"discover.tpt", "http://self/discover", ""},
    {"about.tpt", "http://self/about", ""},
    {"help.tpt", "http://self/help", ""},
    {"probe.tpt", "http://self/probe", ""},
    {"logs.tpt", "http://self/logs", ""},
    {"show_log.tpt", "http://self/show_log?file=zarvo-api-log.txt", ""},
    {"prompt_submit_report.tpt", "http://self/prompt_submit_report", ""},
    {"error.tpt", "http://self/show_error?event=2000034", ""},
    {"prompt_login.tpt", "http://self/login/form", ""},
    {"perform_login.tpt", "http://self/login/execute?email=guest&password=x", ""},
    {"prompt_signup.tpt", "http://self/install/signup", ""},
    {"prompt_create_profile.tpt", "http://self/install/form?token=t&email=a%40zarvo.invalid", ""},
    {"prompt_create_profile_invite.tpt", "http://self/invite/form?token=t&email=a%40zarvo.invalid", ""},
    {"prompt_create_profile_existing_user.tpt", "http://self/install/existing/form", ""},
    {"set_lang.tpt", "http://self/set_lang?lang=en", ""},
    {"set_home_page.tpt", "http://self/set_home_page?url=http%3A%2F%2Fself%2Fabout", ""},
    {"redirect.tpt", "http://self/show_home_page", "http://self/about"},
    {"logout.tpt", "http://self/logout", ""},
};

class WebUiBrowserTest : public LanScenarioFixture
{
protected:
    void SetUp() override
    {
        LanScenarioFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        embedding_ = std::make_unique<WebUiEmbedding>(session_);
        ASSERT_TRUE(embedding_->start()) << "the embedding cannot listen on loopback";
        const std::string failure = browser_.start(embedding_->port());
        ASSERT_EQ(failure, "") << browser_.output();
    }

    void TearDown() override
    {
        browser_.stop();
        embedding_.reset();
        LanScenarioFixture::TearDown();
    }

    std::string moreConfiguration() const override
    {
        return "localDiscoveryTimeout=" + std::to_string(discoveryTimeoutMs) + "\n" + skinConfiguration_;
    }

    // What is wrong with one page load, one line each; empty when the page
    // loaded clean.
    std::vector<std::string> problemsOf(const std::string& url, const std::string& landsOn = "")
    {
        const HeadlessBrowser::PageLoad load = browser_.load(url, landsOn);
        std::vector<std::string> problems = load.errors;
        if (!load.failure.empty())
            problems.insert(problems.begin(), load.failure);
        return problems;
    }

    // The texts that the device list's two JSONP calls filled in.
    struct DiscoverTexts
    {
        std::string history;
        std::string homePage;
    };
    DiscoverTexts discoverTexts()
    {
        DiscoverTexts texts;
        texts.history = browser_.evaluate("Array.from(document.querySelectorAll('#history li'))"
                                          ".map(function (item) { return item.textContent; }).join(',')")
                            .asString();
        texts.homePage = browser_.evaluate("document.getElementById('homepage').textContent").asString();
        return texts;
    }

    // The session's key, as only the application reads it.
    std::string sessionKey() const
    {
        char key[256];
        size_t length = 0;
        EXPECT_EQ(ZARVO_OK, zarvoGetSessionToken(session_, key, sizeof key, &length));
        return std::string(key, length);
    }

    // Until the next SetUp, the skin is the shipped one with these templates
    // replaced: set before LanScenarioFixture::SetUp reads the configuration.
    void useShippedSkinWith(const std::map<std::string, std::string>& replaced)
    {
        skinConfiguration_ = zarvo_test::shippedSkinWith(replaced, ZARVO_SHIPPED_SKIN) + "\n";
    }

    std::string skinConfiguration_;
    std::unique_ptr<WebUiEmbedding> embedding_;
    HeadlessBrowser browser_;
};

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "\n  " + line;
    return text;
}

TEST_F(WebUiBrowserTest, EveryPageLoadsWithoutAnError)
{
    for (const PageRow& row : pageRows) {
        const std::vector<std::string> problems = problemsOf(row.url, row.landsOn);
        EXPECT_TRUE(problems.empty()) << row.templateName << " at " << row.url << ":" << joined(problems);
    }
    for (const std::string& url : embedding_->libraryUrls())
        EXPECT_EQ(url.compare(0, 7, "http://"), 0) << url;
}

TEST_F(WebUiBrowserTest, TheDeviceListShowsTheHistoryAndTheHomePageItsCallsRead)
{
    const std::string homePage = "http://self/about";
    ASSERT_EQ(problemsOf("http://self/history_add?host=" + std::string(lan_scenario::deviceId)),
              std::vector<std::string>{});
    ASSERT_EQ(problemsOf("http://self/set_home_page?url=http%3A%2F%2Fself%2Fabout&session_key=" + sessionKey()),
              std::vector<std::string>{});

    ASSERT_EQ(problemsOf("http://self/discover"), std::vector<std::string>{});
    const DiscoverTexts texts = discoverTexts();
    EXPECT_EQ(texts.history, lan_scenario::deviceId);
    EXPECT_EQ(texts.homePage, homePage);
}

// The shipped skin with one fault for each check: a script error, a
// console error, a sub-resource that fails to load, and a device list
// whose JSONP calls never run.
class WebUiBrowserPlantedFaultTest : public WebUiBrowserTest
{
protected:
    void SetUp() override
    {
        const std::string shipped = ZARVO_SHIPPED_SKIN;
        useShippedSkinWith(
            {{"about.tpt", readFile(shipped + "/templates/about.tpt") + "<script>plantedMissingFunction();</script>"},
             {"help.tpt", readFile(shipped + "/templates/help.tpt") + "<script>console.error('planted');</script>"},
             {"logs.tpt", readFile(shipped + "/templates/logs.tpt") +
                              "<img src=\"http://" + std::string(WebUiEmbedding::attackerHost) +
                              "/planted-missing.png\">"},
             {"discover.tpt", withoutLinesContaining(readFile(shipped + "/templates/discover.tpt"), "_jsonp")}});
        WebUiBrowserTest::SetUp();
    }

    static std::string withoutLinesContaining(const std::string& text, const std::string& part)
    {
        std::istringstream lines(text);
        std::string kept;
        for (std::string line; std::getline(lines, line);)
            if (line.find(part) == std::string::npos)
                kept += line + "\n";
        return kept;
    }
};

TEST_F(WebUiBrowserPlantedFaultTest, EachPageCheckSeesItsFault)
{
    struct Row
    {
        const char* fault;
        const char* url;
        const char* problem;
    };
    const Row rows[] = {
        {"a script error", "http://self/about", "plantedMissingFunction"},
        {"a console error", "http://self/help", "console.error: [{\"type\":\"string\",\"value\":\"planted\"}]"},
        {"a sub-resource that fails", "http://self/logs", "404"},
    };
    for (const Row& row : rows) {
        const std::vector<std::string> problems = problemsOf(row.url);
        EXPECT_NE(joined(problems).find(row.problem), std::string::npos)
            << row.fault << " at " << row.url << " is not seen:" << joined(problems);
    }
}

TEST_F(WebUiBrowserPlantedFaultTest, ADeviceListWhoseCallsNeverRunShowsNothing)
{
    ASSERT_EQ(problemsOf("http://self/history_add?host=" + std::string(lan_scenario::deviceId)),
              std::vector<std::string>{});
    ASSERT_EQ(problemsOf("http://self/discover"), std::vector<std::string>{});
    const DiscoverTexts texts = discoverTexts();
    EXPECT_EQ(texts.history, "");
    EXPECT_EQ(texts.homePage, "");
}

} // namespace
} // namespace zarvo
