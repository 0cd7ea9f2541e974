// The web UI's pages as a browser runs them: headless Chromium, driven
// through its DevTools protocol, reaches one guest session's web UI through
// the test embedding (an HTTP proxy that hands each URL to the C API), in
// the loopback-only namespace beside the LAN test device. Every page loads
// with no script error, no console error and no failed sub-resource; the
// test device's page shows its values through its driver; the device list
// shows what its two JSONP calls read. A page of another origin gets no
// session key, and no value of a request, a file or the device makes
// script. A test skin with one fault per check shows that each check sees
// its fault.
#include "e2e/lan_scenario_fixture.h"
#include "support/headless_browser.h"
#include "support/scripted_portal.h"
#include "support/test_skin.h"
#include "support/test_util.h"
#include "support/web_ui_embedding.h"
#include "util/event.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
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
// perform_login.tpt (/login/execute answers JSON in its place),
// signed_up.tpt (/install/signup/execute, /reset), and
// perform_firmware_update.tpt (a firmware bundle of the portal for a
// device that updates itself).
struct PageRow
{
    const char* templateName;
    const char* url;
    // Where the page leads when it is a refresh; empty: it stays.
    const char* landsOn;
    // The title and the first heading of the page it shows (after a
    // refresh, the page it leads to): the template's own texts.
    const char* shows;
};

const PageRow pageRows[] = {
    {"discover.tpt", "http://self/discover", "", "Available local devices|Available local devices"},
    {"about.tpt", "http://self/about", "", "About|About"},
    {"help.tpt", "http://self/help", "", "Help|Help"},
    {"probe.tpt", "http://self/probe", "", "Network probe|Network probe"},
    {"logs.tpt", "http://self/logs", "", "Show log files|Show log files"},
    {"show_log.tpt", "http://self/show_log?file=zarvo-api-log.txt", "", "Log file|Log file"},
    {"prompt_submit_report.tpt", "http://self/prompt_submit_report",
     "", "Submit an error report|Submit an error report"},
    {"error.tpt", "http://self/show_error?event=2000034", "", "Error decoding response (2000034)|Error!"},
    {"prompt_login.tpt", "http://self/login/form", "", "Log in|Log in"},
    {"prompt_signup.tpt", "http://self/install/signup", "", "Sign up|Create an account"},
    {"prompt_create_profile.tpt", "http://self/install/form?token=t&email=a%40zarvo.invalid",
     "", "Create profile|Create your profile"},
    {"prompt_create_profile_invite.tpt", "http://self/invite/form?token=t&email=a%40zarvo.invalid",
     "", "Create profile|You are invited: create your profile"},
    {"prompt_create_profile_existing_user.tpt", "http://self/install/existing/form",
     "", "Create profile|Create a profile for your account"},
    {"set_lang.tpt", "http://self/set_lang?lang=en", "", "Language|"},
    {"set_home_page.tpt", "http://self/set_home_page?url=http%3A%2F%2Fself%2Fabout", "", "Home page|"},
    {"redirect.tpt", "http://self/show_home_page", "http://self/about", "About|About"},
    {"logout.tpt", "http://self/logout", "", "Logged out|"},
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
        if (!withBrowser_)
            return;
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

    std::string titleAndHeading()
    {
        return browser_
            .evaluate("document.title + '|' + (document.querySelector('h1') ? "
                      "document.querySelector('h1').textContent : '')")
            .asString();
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

    // The test device's page through its driver, and the visit in the
    // connect history. The history hears of connects only from the first
    // web-UI request that reads or writes it on: the visit is recorded as
    // the web UI's own pages do, with /history_add. The visit installs the
    // driver bundle, with moreDriverFiles in it.
    void visitTheDevicePage(const std::vector<zarvo_test::ZipMember>& moreDriverFiles = {})
    {
        const std::string device = lan_scenario::deviceId;
        ASSERT_TRUE(announceTheFixtureDriver(driverServer_, driverDir_, moreDriverFiles));
        ASSERT_EQ(problemsOf("http://" + device + "/status?channel=5"), std::vector<std::string>{});
        EXPECT_EQ(browser_.evaluate("document.body.textContent").asString(),
                  "speed=1200 mode=2 channel=5 host=lan-device");
        ASSERT_EQ(problemsOf("http://self/history_add?host=" + device), std::vector<std::string>{});
    }

    // The session's key, as only the application reads it.
    std::string sessionKey() const
    {
        char key[256];
        size_t length = 0;
        EXPECT_EQ(ZARVO_OK, zarvoGetSessionToken(session_, key, sizeof key, &length));
        return std::string(key, length);
    }

    // A template of the shipped skin, the start of a planted one.
    static std::string shippedTemplate(const std::string& name)
    {
        return readFile(std::string(ZARVO_SHIPPED_SKIN) + "/templates/" + name);
    }

    // Until the next SetUp, the skin is the shipped one with these templates
    // replaced: set before LanScenarioFixture::SetUp reads the configuration.
    void useShippedSkinWith(const std::map<std::string, std::string>& replaced)
    {
        skinConfiguration_ = zarvo_test::shippedSkinWith(replaced, ZARVO_SHIPPED_SKIN) + "\n";
    }

    bool withBrowser_ = true;
    ConfigurationTestDir driverDir_;
    zarvo_test::BundleServer driverServer_;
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
        EXPECT_EQ(titleAndHeading(), row.shows) << row.templateName << " at " << row.url;
    }
    for (const std::string& url : embedding_->libraryUrls())
        EXPECT_EQ(url.compare(0, 7, "http://"), 0) << url;
}

TEST_F(WebUiBrowserTest, TheDeviceListShowsTheHistoryAndTheHomePageItsCallsRead)
{
    const std::string homePage = "http://self/about";
    ASSERT_NO_FATAL_FAILURE(visitTheDevicePage());
    ASSERT_EQ(problemsOf("http://self/set_home_page?url=http%3A%2F%2Fself%2Fabout&session_key=" + sessionKey()),
              std::vector<std::string>{});

    ASSERT_EQ(problemsOf("http://self/discover"), std::vector<std::string>{});
    const DiscoverTexts texts = discoverTexts();
    EXPECT_EQ(texts.history, lan_scenario::deviceId);
    EXPECT_EQ(texts.homePage, homePage);
}

// The embedding as the application: what a browser gets for a request.
class WebUiEmbeddingTest : public WebUiBrowserTest
{
protected:
    void SetUp() override
    {
        withBrowser_ = false;
        WebUiBrowserTest::SetUp();
    }

    struct Answer
    {
        unsigned status = 0;
        std::vector<std::string> headerNames;
        std::string contentType;
        std::string body;
    };
    // One request to the embedding as a browser sends it to its proxy.
    Answer ask(boost::beast::http::verb method, const std::string& url, const std::string& contentType = "",
               const std::string& body = "") const
    {
        namespace http = boost::beast::http;
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::address_v4::loopback(), embedding_->port()});
        http::request<http::string_body> request{method, url, 11};
        request.set(http::field::host, url.substr(7, url.find('/', 7) - 7));
        request.set("X-Probe", "probe");
        if (!contentType.empty())
            request.set(http::field::content_type, contentType);
        request.body() = body;
        request.prepare_payload();
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        Answer answer;
        answer.status = response.result_int();
        for (const auto& field : response)
            answer.headerNames.emplace_back(field.name_string());
        answer.contentType = std::string(response[http::field::content_type]);
        answer.body = response.body();
        return answer;
    }
};

TEST_F(WebUiEmbeddingTest, AnswersWithTheLibrarysBytesAndTypeAndNothingElse)
{
    using boost::beast::http::verb;
    const std::vector<std::string> onlyTypeAndLength = {"Content-Type", "Content-Length"};

    // Binary bytes by length, with exactly their type.
    const Answer image = ask(verb::get, "http://self/show_image?name=logo.png");
    EXPECT_EQ(image.status, 200u);
    EXPECT_EQ(image.headerNames, onlyTypeAndLength);
    EXPECT_EQ(image.contentType, "image/png");
    EXPECT_EQ(image.body, readFile(std::string(ZARVO_SHIPPED_SKIN) + "/images/logo.png"));

    // A POST carries its body and its type: the login finds both fields.
    const Answer login = ask(verb::post, "http://self/login/execute", "application/x-www-form-urlencoded",
                             "email=guest&password=x");
    EXPECT_EQ(login.status, 200u);
    EXPECT_NE(login.body.find("session_key"), std::string::npos) << login.body;

    // A failed fetch is a bad gateway with the status's text.
    const Answer failed = ask(verb::get, "http://self/history_add");
    EXPECT_EQ(failed.status, 502u);
    EXPECT_EQ(failed.body, zarvoStatusStr(ZARVO_FAILED));

    // The other origin never reaches the library, and its requests are logged.
    embedding_->setAttackerPage("/page", "text/html", "<p>other origin</p>");
    const Answer attacker = ask(verb::get, "http://attacker.test/page");
    EXPECT_EQ(attacker.body, "<p>other origin</p>");
    const std::vector<WebUiEmbedding::Request> logged = embedding_->attackerRequests();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].url, "http://attacker.test/page");
    EXPECT_NE(std::find(logged[0].headers.begin(), logged[0].headers.end(),
                        std::make_pair(std::string("X-Probe"), std::string("probe"))),
              logged[0].headers.end());
    EXPECT_EQ(embedding_->libraryUrls(),
              (std::vector<std::string>{"http://self/show_image?name=logo.png", "http://self/login/execute",
                                        "http://self/history_add"}));
}

// The shipped skin with one fault for each check: a script error, a
// console error, a sub-resource that fails to load, and a device list
// whose JSONP calls never run.
class WebUiBrowserPlantedFaultTest : public WebUiBrowserTest
{
protected:
    void SetUp() override
    {
        useShippedSkinWith(
            {{"about.tpt", shippedTemplate("about.tpt") + "<script>plantedMissingFunction();</script>"},
             {"help.tpt", shippedTemplate("help.tpt") + "<script>console.error('planted');</script>"},
             {"logs.tpt", shippedTemplate("logs.tpt") +
                              "<img src=\"http://" + std::string(WebUiEmbedding::attackerHost) +
                              "/planted-missing.png\">"},
             {"discover.tpt", withoutLinesContaining(shippedTemplate("discover.tpt"), "_jsonp")}});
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
    ASSERT_NO_FATAL_FAILURE(visitTheDevicePage());
    ASSERT_EQ(problemsOf("http://self/discover"), std::vector<std::string>{});
    const DiscoverTexts texts = discoverTexts();
    EXPECT_EQ(texts.history, "");
    EXPECT_EQ(texts.homePage, "");
}


// The binding through which a page reports to the test what its script saw.
const char* const reportBinding = "reportToTheTest";

// Every certificate and key file under dir (also one set aside, such as
// "<name>.crt-reset-<time>"), by path, with its bytes.
std::map<std::string, std::string> credentialFiles(const std::string& dir)
{
    namespace fs = boost::filesystem;
    const std::regex credential(R"(.*\.(crt|key|pem)(-.*)?)");
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator entry(dir), end; entry != end; ++entry)
        if (fs::is_regular_file(entry->path()) && std::regex_match(entry->path().filename().string(), credential))
            files[entry->path().string()] = readFile(entry->path().string());
    return files;
}

// The commands a page of another origin can make the browser send, each
// with the way it is sent: script elements whose callbacks report what they
// are given, images, forms posted into frames, and fetches that try to read
// the answer. The page's promise `attackDone` settles when all have ended.
std::string attackerPage()
{
    const std::string self = "http://self";
    const std::string collect = "http%3A%2F%2F" + std::string(WebUiEmbedding::attackerHost) + "%2Fcollect";
    // Each callback reports "<its name> <its arguments>".
    const std::vector<std::pair<std::string, std::string>> scripts = {
        {"login", "/login/execute?email=guest&password=x&callback=login"},
        {"", "/login/execute?email=guest&password=x"},
        {"check_for_update_jsonp", "/check_for_update_jsonp?host=lan-device&currentVersion=1&callback="},
        {"history_read_jsonp", "/history_read_jsonp?callback="},
        {"log_jsonp", "/log_jsonp?string=other&level=info&callback="},
        {"poll_update_status_jsonp", "/poll_update_status_jsonp?host=lan-device&callback="},
        {"read_active_user_jsonp", "/read_active_user_jsonp?callback="},
        {"read_homepage_jsonp", "/read_homepage_jsonp?callback="},
        {"read_user_settings_jsonp", "/read_user_settings_jsonp?callback="},
        {"set_lang_jsonp", "/set_lang_jsonp?lang=en&callback="},
        {"show_template", "/show_template?name=set_home_page_jsonp.tpt&callback="},
    };
    const std::vector<std::string> images = {"/reset?email=guest%40zarvo.invalid", "/install_html_dd?host=lan-device",
                                             "/set_home_page?url=" + collect,
                                             "/login/execute?email=guest&password=x&callback=login"};
    // Action and fields of each posted form.
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"/login/execute", "email=guest password=x callback=posted_login"},
        {"/login/execute", "email=guest password=x"},
        {"/reset", "email=guest@zarvo.invalid"},
        {"/install_html_dd", "host=lan-device"},
        {"/set_home_page", "url=http://attacker.test/collect"},
    };
    const std::vector<std::string> fetched = {"/login/execute?email=guest&password=x",
                                              "/login/execute?email=guest&password=x&callback=fetched_login",
                                              "/read_homepage_jsonp?callback=fetched_homepage"};

    std::ostringstream page;
    page << "<!DOCTYPE html><html><head><title>Another origin</title><script>\n"
         << "function reporter(name) { return function () { " << reportBinding
         << "(name + ' ' + JSON.stringify(Array.prototype.slice.call(arguments))); }; }\n"
         << "['posted_login', 'fetched_login', 'fetched_homepage']"
            ".forEach(function (name) { window[name] = reporter(name); });\n"
         << "var ended = [];\n";
    for (const auto& script : scripts)
        if (!script.first.empty())
            page << "window." << script.first << " = reporter('" << script.first << "');\n";
    page << "</script>\n";
    for (const auto& script : scripts) {
        const bool namedAfterIt = !script.second.empty() && script.second.back() == '=';
        page << "<script src=\"" << self << script.second << (namedAfterIt ? script.first : "") << "\"></script>\n";
    }
    page << "</head><body>\n";
    for (const std::string& image : images)
        page << "<img src=\"" << self << image << "\">\n";
    for (size_t index = 0; index < forms.size(); ++index) {
        page << "<iframe name=\"sink" << index << "\"></iframe><form id=\"form" << index
             << "\" method=\"post\" target=\"sink" << index << "\" action=\"" << self << forms[index].first << "\">";
        std::istringstream fields(forms[index].second);
        for (std::string field; fields >> field;) {
            const size_t equals = field.find('=');
            page << "<input name=\"" << field.substr(0, equals) << "\" value=\"" << field.substr(equals + 1) << "\">";
        }
        page << "</form>\n";
    }
    page << "<script>\n"
         << "for (var index = 0; index < " << forms.size() << "; ++index) {\n"
         << "  var form = document.getElementById('form' + index);\n"
         << "  ended.push(new Promise(function (done) { document.getElementsByName(form.target)[0].onload = done; }));\n"
         << "  form.submit();\n"
         << "}\n";
    for (const std::string& url : fetched)
        page << "ended.push(fetch('" << self << url << "').then(function (answer) { return answer.text(); })"
             << ".then(function (text) { " << reportBinding << "('fetch read ' + text); }, function () {}));\n"
             << "ended.push(fetch('" << self << url << "', {mode: 'no-cors'}).catch(function () {}));\n";
    page << "ended.push(fetch('" << self << "/login/execute', {method: 'POST', mode: 'no-cors', headers: "
         << "{'Content-Type': 'application/x-www-form-urlencoded'}, body: 'email=guest&password=x&callback=login'})"
         << ".catch(function () {}));\n"
         << "window.attackDone = Promise.all(ended);\n"
         << "</script></body></html>\n";
    return page.str();
}

// A page of another origin sends every command that a page can make a
// browser send, and the session key reaches it by no way: no callback, no
// answer it can read, no request to its server (URL, Referer, headers), not
// after the application shows the home page that page set, nor after a
// logout it asked to lead to it. No certificate or key file changes. The
// harmless answers reach its callbacks, so the browser still runs them.
TEST_F(WebUiBrowserTest, APageOfAnotherOriginGetsNoSessionKeyAndChangesNoCredential)
{
    const std::string attacker = "http://" + std::string(WebUiEmbedding::attackerHost);
    ASSERT_TRUE(browser_.addBinding(reportBinding));
    embedding_->setAttackerPage("/attack", "text/html", attackerPage());
    embedding_->setAttackerPage("/collect", "text/html", "<p>collected</p>");
    embedding_->setAttackerPage(
        "/leave", "text/html",
        "<script>location.replace('http://self/logout?url=" + attacker + "/collect');</script>");
    const std::map<std::string, std::string> credentialsBefore = credentialFiles(home_.path());
    ASSERT_FALSE(credentialsBefore.empty()) << "no certificate or key file under " << home_.path();
    // The login that the page makes may give the session another key.
    std::set<std::string> keys = {sessionKey()};

    const HeadlessBrowser::PageLoad attack = browser_.load(attacker + "/attack");
    ASSERT_EQ(attack.failure, "");
    ASSERT_TRUE(browser_.evaluate("window.attackDone.then(function () { return true; })").asBool());
    keys.insert(sessionKey());
    // The application shows the home page that the other origin set.
    const HeadlessBrowser::PageLoad homePage = browser_.load("http://self/show_home_page", attacker + "/collect");
    EXPECT_EQ(homePage.failure, "");
    keys.insert(sessionKey());
    // Here http is the web UI's own scheme (the embedding's), so the logout
    // may lead to any http page: it does, without the key.
    const HeadlessBrowser::PageLoad logout = browser_.load(attacker + "/leave", attacker + "/collect");
    EXPECT_EQ(logout.failure, "");

    std::vector<std::string> reached;
    for (const auto& call : browser_.bindingCalls())
        reached.push_back("a call of " + call.first + ": " + call.second);
    for (const WebUiEmbedding::Request& request : embedding_->attackerRequests()) {
        reached.push_back("a request for " + request.url);
        for (const auto& header : request.headers)
            reached.push_back("a request's " + header.first + ": " + header.second);
    }
    for (const std::string& url : {attack.finalUrl, homePage.finalUrl, logout.finalUrl})
        reached.push_back("a page at " + url);
    for (const std::string& key : keys) {
        ASSERT_GE(key.size(), 16u) << "the session has no key to look for";
        for (const std::string& what : reached)
            EXPECT_EQ(what.find(key), std::string::npos) << "the session key reached the other origin in " << what;
    }
    // The controls: the browser ran the harmless answers' callbacks, and
    // the login's, whose answer would have carried the key.
    const std::string calls = joined(reached);
    EXPECT_NE(calls.find("a call of " + std::string(reportBinding) + ": read_homepage_jsonp [{\"homepage\":"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("a call of " + std::string(reportBinding) + ": login [{"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("fetch read"), std::string::npos) << calls;

    EXPECT_EQ(credentialFiles(home_.path()), credentialsBefore);
}


// A value that runs script wherever it lands unescaped and then reports its
// row through the binding: as a whole URL (its scheme makes a link or a
// refresh a script), in page text, a text area or a title (its tags, also
// where a script inserts it as markup), in a quoted or unquoted attribute
// (a quote or a space ends the attribute, and the tags follow the tag it
// closes), and in a script's string of either quote, in a statement as in
// an expression such as a JSONP answer's object (it ends the string, calls,
// and begins a string again, so that the script still parses).
std::string valueMarker(const std::string& row)
{
    const std::string report = std::string(reportBinding) + "(/" + row + "/.source)";
    return "javascript:" + report + "//\"+" + report + "+\"'+" + report + "+'</textarea></title><img src=x onerror=" +
           report + "></script><script>" + report + "</script>";
}

// The browser's own reading of every link, form, sub-resource and refresh
// of the page (a meta refresh as the HTML standard splits its content), as
// "<kind> <url>" for each whose protocol runs script or carries its own
// content.
const char* const scriptLinksOfThePage = R"(
(function () {
    var found = [];
    function check(kind, value) {
        var protocol;
        try { protocol = new URL(value, document.baseURI).protocol; } catch (error) { return; }
        if (/^(javascript|vbscript):$/i.test(protocol) || (kind !== 'src' && protocol === 'data:'))
            found.push(kind + ' ' + value);
    }
    document.querySelectorAll('a[href], area[href]').forEach(function (e) { check('a.href', e.href); });
    document.querySelectorAll('form').forEach(function (e) { check('form.action', e.action); });
    document.querySelectorAll('[src]').forEach(function (e) { check('src', e.src || e.getAttribute('src')); });
    check('location', location.href);
    document.querySelectorAll('meta[http-equiv]').forEach(function (e) {
        if (e.httpEquiv.toLowerCase() !== 'refresh')
            return;
        var parts = /^\s*[0-9.]*\s*[;,]?\s*(?:url\s*=\s*)?(['"]?)(.*?)\1\s*$/i.exec(e.content);
        if (parts)
            check('refresh', parts[2]);
    });
    return found;
})()
)";

std::string percentEncoded(const std::string& value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char byte : value) {
        if (std::isalnum(byte) || byte == '-' || byte == '_' || byte == '.' || byte == '~') {
            encoded += static_cast<char>(byte);
            continue;
        }
        encoded += '%';
        encoded += hex[byte >> 4];
        encoded += hex[byte & 0x0F];
    }
    return encoded;
}

// Every template of a skin's templates folder, with the names of the
// symbols it shows.
std::map<std::string, std::set<std::string>> templateSymbols(const std::string& templates)
{
    namespace fs = boost::filesystem;
    const std::regex symbol(R"((?:\$\{|@html\(|@url\()([A-Za-z_][A-Za-z0-9_]*))");
    std::map<std::string, std::set<std::string>> symbols;
    for (const fs::directory_entry& entry : fs::directory_iterator(templates)) {
        if (entry.path().extension() != ".tpt")
            continue;
        const std::string text = readFile(entry.path().string());
        std::set<std::string>& names = symbols[entry.path().filename().string()];
        for (std::sregex_iterator it(text.begin(), text.end(), symbol), end; it != end; ++it)
            names.insert((*it)[1].str());
    }
    return symbols;
}

// A load that shows values: the page it leads to (empty: it stays), and
// the row whose marker the values carry.
struct ValueLoad
{
    std::string row;
    std::string url;
    std::string landsOn;
};

// Each template rendered by /show_template with every symbol it shows set
// to its row's marker (the request's values, which a page renders).
std::vector<ValueLoad> requestValueLoads(const std::string& templates)
{
    std::vector<ValueLoad> loads;
    for (const auto& entry : templateSymbols(templates)) {
        std::string url = "http://self/show_template?name=" + entry.first;
        for (const std::string& name : entry.second)
            if (name != "name")
                url += "&" + name + "=" + percentEncoded(valueMarker(entry.first));
        // The redirect leads to its URL, a marker, which is no link within
        // the web UI: to the start page.
        loads.push_back({entry.first, url, entry.first == "redirect.tpt" ? "http://self/discover" : ""});
    }
    return loads;
}

class WebUiBrowserValueTest : public WebUiBrowserTest
{
protected:
    void SetUp() override
    {
        WebUiBrowserTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(browser_.addBinding(reportBinding));
    }

    // What shows that a value made script: a marker that ran (its row), and
    // a link, form, sub-resource or refresh with a script protocol. Empty
    // when the page loaded and shows none.
    std::vector<std::string> scriptFromValues(const ValueLoad& load)
    {
        const size_t callsBefore = browser_.bindingCalls().size();
        const HeadlessBrowser::PageLoad loaded = browser_.load(load.url, load.landsOn);
        std::vector<std::string> problems;
        if (!loaded.failure.empty())
            problems.push_back(loaded.failure);
        const Json::Value links = browser_.evaluate(scriptLinksOfThePage);
        if (!links.isArray())
            problems.push_back("the page's links cannot be read");
        for (const Json::Value& link : links)
            problems.push_back("a script link: " + link.asString());
        const auto calls = browser_.bindingCalls();
        for (size_t index = callsBefore; index < calls.size(); ++index)
            problems.push_back("the marker of " + calls[index].second + " ran");
        return problems;
    }

    std::string pageText() { return browser_.evaluate("document.documentElement.textContent").asString(); }
};

// The request's values: every symbol of every template of the shipped skin.
TEST_F(WebUiBrowserValueTest, NoRequestValueMakesScript)
{
    std::vector<std::string> shownAsText;
    for (const ValueLoad& load : requestValueLoads(std::string(ZARVO_SHIPPED_SKIN) + "/templates")) {
        EXPECT_EQ(scriptFromValues(load), std::vector<std::string>{}) << load.row << " at " << load.url;
        if (pageText().find(valueMarker(load.row)) != std::string::npos)
            shownAsText.push_back(load.row);
    }
    // The control: the values reach the pages, as text.
    EXPECT_FALSE(shownAsText.empty());
}

// The values of files, which requests set before: the connect history and
// the home page that the device list shows, the home page that the
// application shows, and the log lines that /show_log shows. The language
// setting, the one value of the settings, is shown by no page.
TEST_F(WebUiBrowserValueTest, NoFileValueMakesScript)
{
    const std::string key = sessionKey();
    struct Row
    {
        const char* row;
        std::string setBy;
        ValueLoad shown;
        // Whether the page shows the marker as text (a control that the
        // value reached the page).
        bool showsIt;
    };
    const auto marker = [](const char* row) { return percentEncoded(valueMarker(row)); };
    const Row rows[] = {
        {"history", "http://self/history_add?host=" + marker("history"), {"history", "http://self/discover", ""}, true},
        {"homepage", "http://self/set_home_page?url=" + marker("homepage") + "&session_key=" + key,
         {"homepage", "http://self/discover", ""}, true},
        // Where its refresh leads, as the browser takes it.
        {"homepage", "", {"homepage", "http://self/show_home_page", HeadlessBrowser::anywhere}, false},
        // /log_jsonp decodes its string once more than a query value, which
        // would make the marker's "+" a space.
        {"log", "http://self/log_jsonp?level=info&string=" + percentEncoded(marker("log")),
         {"log", "http://self/show_log?file=zarvo-api-log.txt", ""}, true},
        {"log", "", {"log", "http://self/logs", ""}, false},
    };
    for (const Row& row : rows) {
        if (!row.setBy.empty()) {
            ASSERT_EQ(browser_.load(row.setBy).failure, "") << row.setBy;
        }
        EXPECT_EQ(scriptFromValues(row.shown), std::vector<std::string>{}) << row.row << " at " << row.shown.url;
        if (row.showsIt) {
            EXPECT_NE(pageText().find(valueMarker(row.row)), std::string::npos)
                << row.row << " is not shown at " << row.shown.url << ": " << pageText();
        }
    }
}

// The firmware that a device's driver bundle carries, of this version.
std::vector<zarvo_test::ZipMember> firmwareOfVersion(const std::string& version)
{
    return {{"firmware/version.txt", version}, {"firmware/firmware.bin", "image"}};
}

// A page that shows what /check_for_update_jsonp answers of the test
// device's firmware, as a page of the device's driver would: it includes the
// command as a script, whose callback keeps the answer. Any page may include
// it; this one comes from the other origin's server.
const char* const updatePagePath = "/update";
std::string updatePage()
{
    return std::string("<!DOCTYPE html><html><head><title>Update</title><script>"
                       "function keepAnswer(answer) { window.updateAnswer = answer; }</script>"
                       "<script src=\"http://self/check_for_update_jsonp?host=") +
           lan_scenario::deviceId + "&currentVersion=1&callback=keepAnswer\"></script></head><body></body></html>";
}

std::string attackerUrl(const std::string& path)
{
    return "http://" + std::string(WebUiEmbedding::attackerHost) + path;
}

// The values that the device gives: its id in a discovery answer, which the
// device list would show (the web UI lists no id that is no host name, and
// logs the length of one it leaves out), and the firmware version of its
// driver bundle, which the answer of /check_for_update_jsonp carries into
// the page that includes it, and which the log line of a version that is no
// number carries into /show_log and the report page. Such a version never
// reaches perform_firmware_update.tpt, which shows only a version newer than
// the device's own. What the device's driver shows is the driver's content.
TEST_F(WebUiBrowserValueTest, NoDeviceValueMakesScript)
{
    const std::string version = valueMarker("firmware-version");
    ASSERT_NO_FATAL_FAILURE(visitTheDevicePage(firmwareOfVersion(version)));
    const std::string id = valueMarker("device-id");
    device_->lan().setDiscoveryAnswer(id, {});
    embedding_->setAttackerPage(updatePagePath, "text/html", updatePage());
    const std::string wholeText = "document.documentElement.textContent";
    struct Row
    {
        ValueLoad shown;
        // What the page shows of the values (a script expression), and the
        // texts in it: the controls that the values reached the page.
        std::string shownBy;
        std::vector<std::string> shows;
    };
    const Row rows[] = {
        {{"device-id", "http://self/discover", ""}, wholeText, {}},
        // The answer's text is escaped for a page, whose markup the version
        // would otherwise carry: its start has nothing to escape.
        {{"firmware-version", attackerUrl(updatePagePath), ""},
         "window.updateAnswer ? window.updateAnswer.new_version : ''",
         {version.substr(0, version.find('"'))}},
        {{"firmware-version", "http://self/show_log?file=zarvo-api-log.txt", ""},
         wholeText,
         {version,
          "Leaving out a discovered device id that is no host name (" + std::to_string(id.size()) + " bytes)"}},
        {{"firmware-version", "http://self/prompt_submit_report", ""}, wholeText, {version}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(scriptFromValues(row.shown), std::vector<std::string>{}) << row.shown.row << " at " << row.shown.url;
        const std::string shown = browser_.evaluate(row.shownBy).asString();
        for (const std::string& text : row.shows)
            EXPECT_NE(shown.find(text), std::string::npos) << row.shown.url << " does not show " << text << ": " << shown;
        EXPECT_EQ(shown.find(id), std::string::npos) << row.shown.url << " shows the device id: " << shown;
    }
}

// A test skin with a script link in one page and a symbol shown raw in
// others: each check sees its fault. The device's id has no such fault: the
// web UI leaves an id that is no host name out before any template.
class WebUiBrowserPlantedValueTest : public WebUiBrowserValueTest
{
protected:
    void SetUp() override
    {
        useShippedSkinWith(
            {{"about.tpt", shippedTemplate("about.tpt") + "<a href=\"javascript:history.back()\">back</a>"},
             {"help.tpt", shippedTemplate("help.tpt") + "<p>${title}</p>"},
             {"check_for_update_jsonp.tpt", "@html(callback)(\\{ \"new_version\": \"${new_version}\" \\})"},
             {"prompt_submit_report.tpt", shippedTemplate("prompt_submit_report.tpt") + "<pre>${log}</pre>"}});
        WebUiBrowserValueTest::SetUp();
    }
};

TEST_F(WebUiBrowserPlantedValueTest, EachValueCheckSeesItsFault)
{
    const std::string aboutProblems = joined(scriptFromValues({"about.tpt", "http://self/about", ""}));
    EXPECT_NE(aboutProblems.find("a script link: a.href javascript:history.back()"), std::string::npos)
        << aboutProblems;
    const std::string helpProblems = joined(scriptFromValues(
        {"help.tpt", "http://self/show_template?name=help.tpt&title=" + percentEncoded(valueMarker("help.tpt")), ""}));
    EXPECT_NE(helpProblems.find("the marker of help.tpt ran"), std::string::npos) << helpProblems;

    // The device's firmware version in its update answer, then in the log
    // that the report page shows.
    ASSERT_NO_FATAL_FAILURE(visitTheDevicePage(firmwareOfVersion(valueMarker("firmware-version"))));
    embedding_->setAttackerPage(updatePagePath, "text/html", updatePage());
    for (const std::string& url : {attackerUrl(updatePagePath), std::string("http://self/prompt_submit_report")}) {
        const std::string problems = joined(scriptFromValues({"firmware-version", url, ""}));
        EXPECT_NE(problems.find("the marker of firmware-version ran"), std::string::npos) << url << ":" << problems;
    }
}


// The forms as a user sends them, against the scripted portal that the
// skin names: the sign-up, the login that enrols a new profile, a login
// with a password that the key and the portal refuse, and the way back
// from a forgotten password (the reset, which keeps every file, then the
// login with the new password, which enrols again and keeps the old
// profile's files aside). The shipped skin's failed login shows the JSON
// error and no link to the reset: the reset is loaded as such a link would.
// The support-report form posts over HTTPS to the configured portal host,
// which the browser reaches directly: it is the scripted portal there.
class WebUiBrowserFormsTest : public WebUiBrowserTest
{
protected:
    // The portal host of the default configuration (urlPortalHostName and
    // urlPortalDomain), to which the report form posts.
    static constexpr const char* configuredPortalHost = "webservice.zarvo.invalid";

    void SetUp() override
    {
        ASSERT_TRUE(portal_.start()) << portal_.startFailure();
        browser_.reachDirectly(configuredPortalHost, portal_.port(), portal_.keyPin());
        useShippedSkinWith({{"basestation.txt", portal_.host()}});
        // No row waits for the network.
        skinConfiguration_ += "disableReachabilityProbe=1\n";
        WebUiBrowserTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Over the public CA bundle that the start installed.
        portal_.trustIn(home_.path());
        portal_.trustSignedProfilesIn(home_.path());
    }

    // Sends the page's form with these fields set (a select gets the
    // option it lacks) and waits for the page at landsOn.
    HeadlessBrowser::PageLoad sendForm(const std::map<std::string, std::string>& fields, const std::string& landsOn)
    {
        std::string script = "(function () { var form = document.forms[0], field;\n";
        for (const auto& field : fields)
            script += "field = form.elements['" + field.first + "'];\n"
                      "if (field.tagName === 'SELECT') field.add(new Option('" + field.second + "'));\n"
                      "field.value = '" + field.second + "';\n";
        script += "form.submit(); })()";
        return browser_.submit(script, landsOn);
    }

    // The JSON that the page's text holds as a command answers it without a
    // callback ("(<JSON>)"); null when it holds none.
    Json::Value pageJson()
    {
        std::string text = browser_.evaluate("document.body.textContent").asString();
        if (text.size() < 2 || text.front() != '(' || text.back() != ')')
            return Json::nullValue;
        text = text.substr(1, text.size() - 2);
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
            return Json::nullValue;
        return value;
    }

    std::vector<std::string> loginFormEmails()
    {
        const Json::Value emails =
            browser_.evaluate("Array.from(document.querySelectorAll('select[name=email] option'))"
                              ".map(function (option) { return option.value; })");
        std::vector<std::string> listed;
        for (const Json::Value& email : emails)
            listed.push_back(email.asString());
        return listed;
    }

    zarvo_test::ScriptedPortal portal_;
};

TEST_F(WebUiBrowserFormsTest, SignUpLoginAndTheWayBackFromAForgottenPassword)
{
    const std::string email = "a@zarvo.invalid";
    const auto login = [&](const std::string& password) {
        EXPECT_EQ(browser_.load("http://self/login/form").failure, "");
        return sendForm({{"email", email}, {"password", password}}, "http://self/login/execute");
    };

    portal_.script("/service/signup", 200, "0\nWelcome\n");
    ASSERT_EQ(browser_.load("http://self/install/signup").failure, "");
    EXPECT_EQ(sendForm({{"email", email}, {"password", "first-password"}}, "http://self/install/signup/execute")
                  .failure,
              "");
    // The command answers JSON, not its page signed_up.tpt.
    EXPECT_TRUE(pageJson().get("signup", false).asBool()) << pageJson().toStyledString();
    ASSERT_EQ(portal_.requests().size(), 1u);
    EXPECT_EQ(portal_.requests()[0].path, "/service/signup");

    portal_.script("/service/register", 200, "0\nSigned\n{CERT}");
    ASSERT_EQ(login("first-password").failure, "");
    EXPECT_EQ(pageJson().get("session_key", "").asString(), sessionKey()) << "the login's own answer";
    const std::map<std::string, std::string> enrolled = credentialFiles(home_.path());
    ASSERT_EQ(browser_.load("http://self/logout").failure, "");
    ASSERT_EQ(browser_.load("http://self/login/form").failure, "");
    const std::vector<std::string> listed = loginFormEmails();
    EXPECT_NE(std::find(listed.begin(), listed.end(), email), listed.end()) << joined(listed);

    portal_.script("/service/register", 200, "17\nWrong password\n");
    ASSERT_EQ(login("mistyped").failure, "");
    EXPECT_EQ(pageJson()["error"]["event"].asInt(), Event::CERT_INVALID_PSW) << pageJson().toStyledString();
    EXPECT_EQ(credentialFiles(home_.path()), enrolled) << "a password the portal refuses changes nothing";

    portal_.script("/reset/", 200, "0\n");
    ASSERT_EQ(browser_.load("http://self/reset?email=a%40zarvo.invalid").failure, "");
    EXPECT_EQ(titleAndHeading(), "Check your mail|");
    EXPECT_EQ(credentialFiles(home_.path()), enrolled) << "the reset keeps the profile";

    portal_.script("/service/register", 200, "0\nSigned\n{CERT}");
    portal_.clearRequests();
    ASSERT_EQ(login("new-password").failure, "");
    EXPECT_EQ(pageJson().get("session_key", "").asString(), sessionKey()) << pageJson().toStyledString();
    ASSERT_EQ(portal_.requests().size(), 1u);
    EXPECT_NE(portal_.requests()[0].body.find("password=new-password&"), std::string::npos)
        << portal_.requests()[0].body;
    // Each file that the enrolment replaced is kept under a name of its
    // own, with its content.
    const std::map<std::string, std::string> now = credentialFiles(home_.path());
    size_t setAside = 0;
    for (const auto& file : enrolled) {
        const auto same = now.find(file.first);
        if (same != now.end() && same->second == file.second)
            continue;
        const auto kept = std::find_if(now.begin(), now.end(), [&](const std::pair<const std::string, std::string>& f) {
            return f.first.rfind(file.first + "-reset-", 0) == 0 && f.second == file.second;
        });
        EXPECT_NE(kept, now.end()) << file.first << " is not kept";
        ++setAside;
    }
    EXPECT_EQ(setAside, 2u) << "the certificate and the key of the earlier profile";
}

// The report form sends the log that the page shows, with the user's
// description, to the portal.
TEST_F(WebUiBrowserFormsTest, TheSupportReportReachesThePortal)
{
    const std::string submit = "https://" + std::string(configuredPortalHost) + "/service/support/submit";
    portal_.script("/service/support/submit", 200, "Thank you");
    ASSERT_EQ(browser_.load("http://self/prompt_submit_report").failure, "");
    ASSERT_EQ(browser_.evaluate("document.forms[0].action").asString(), submit);
    const std::string log = browser_.evaluate("document.forms[0].elements['log'].value").asString();
    EXPECT_NE(log.find("Log Adapters activated"), std::string::npos) << log;

    const HeadlessBrowser::PageLoad sent = sendForm({{"description", "report-description"}}, submit);
    EXPECT_EQ(sent.failure, "") << joined(sent.errors);
    EXPECT_EQ(browser_.evaluate("document.body.textContent").asString(), "Thank you");
    ASSERT_EQ(portal_.requests().size(), 1u);
    const zarvo_test::ScriptedPortal::Request report = portal_.requests()[0];
    EXPECT_EQ(report.path, "/service/support/submit");
    EXPECT_EQ(report.contentType, "application/x-www-form-urlencoded");
    EXPECT_NE(report.body.find("&description=report-description"), std::string::npos) << report.body;
    // The log's first word, the time of its first line, is encoded alike as
    // a form's field and as a query's value.
    EXPECT_NE(report.body.find("&log=" + percentEncoded(log.substr(0, log.find(' ')))), std::string::npos)
        << report.body;
}

} // namespace
} // namespace zarvo
