/*
 * Checks how a URL is sorted into a query list, a form, a device request, a template, static data
 * or no match. The first test loads a driver from files it writes under a temporary user data
 * directory and calls classifyForDriver directly. The second goes through doClassify and classify,
 * which start from a session and the optional post data and so also cover sessions and hosts
 * without a driver. Both point the process-wide Environment at their own directory, which must
 * happen before a driver is looked up, and clear it again at the end.
 */
#include "app/client/impl/uzarvo/request_classifier.h"

#include "app/client/impl/uzarvo/html_dd_manager.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/fake_post_data_receiver.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

namespace zarvo {
namespace {

namespace fs = boost::filesystem;

TEST(RequestClassifierTest, RulesApplyInOrderOnADriversFiles)
{
    zarvo_test::readTestConfiguration("logSetting=*.trace\n");
    ConfigurationTestDir data;
    Environment::accessInstance()->setZarvoUserDataDir(data.path());
    const std::string bundle = data.path() + "/html_dd/dev.example";
    fs::create_directories(bundle + "/zarvo");
    fs::create_directories(bundle + "/static/dir");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before reload() reads it.
    std::ofstream(bundle + "/zarvo/uzarvo_queries.xml")
        << "<uzarvo_queries><query name='light' id='1'><request></request><response format='json'>"
           "<parameter name='level' type='uint8'/></response></query></uzarvo_queries>";
    // There is both a query "light" and a light.tpt, so the row for /light shows that a query wins
    // over a template. "status" has a template but no query and falls through to SHOW_TEMPLATE.
    for (const char* file : {"status.tpt", "light.tpt", "logo.png"})
        std::ofstream(bundle + "/static/" + file) << "x";
    // Another device's driver and a skin beside it: never reachable by ".."
    fs::create_directories(data.path() + "/html_dd/other.example/static");
    std::ofstream(data.path() + "/html_dd/other.example/static/page.tpt") << "x";
    std::ofstream(data.path() + "/html_dd/other.example/static/page.png") << "x";

    const auto driver = std::make_shared<HtmlDeviceDriver>(HtmlDeviceDriverDescriptor::createForUrl("zarvo://dev.example/", ""));
    int code = 0;
    std::string text;
    ASSERT_TRUE(driver->reload(code, text)) << code;

    // The form rule needs the query string to be exactly "_show_form": an extra "&x=1" or other
    // letter case makes /light a device request again. It does not ask whether the query exists,
    // as /nothing?_show_form shows. Taken from static/, the path ../../other.example/static/page
    // would lead to the neighbour's real page.tpt, so NO_MATCH there comes from refusing "..", not
    // from a missing file.
    const struct
    {
        const char* url;
        int kind;
    } rows[] = {
        {"zarvo://dev.example", RequestClassifier::SHOW_QUERY_LIST},
        {"zarvo://dev.example/", RequestClassifier::SHOW_QUERY_LIST},
        {"zarvo://dev.example/?_show_form", RequestClassifier::SHOW_QUERY_LIST},
        {"not a url", RequestClassifier::SHOW_QUERY_LIST},
        {"zarvo://dev.example/light?_show_form", RequestClassifier::SHOW_FORM},
        {"zarvo://dev.example/nothing?_show_form", RequestClassifier::SHOW_FORM},
        {"zarvo://dev.example/light?_show_form&x=1", RequestClassifier::DEVICE_REQUEST},
        {"zarvo://dev.example/light?_SHOW_FORM", RequestClassifier::DEVICE_REQUEST},
        {"zarvo://dev.example/light", RequestClassifier::DEVICE_REQUEST},
        {"zarvo://dev.example/light//", RequestClassifier::DEVICE_REQUEST},
        {"zarvo://dev.example/status?x=1", RequestClassifier::SHOW_TEMPLATE},
        {"zarvo://dev.example/logo.png", RequestClassifier::SHOW_STATIC_DATA},
        {"zarvo://dev.example/dir", RequestClassifier::SHOW_STATIC_DATA},
        {"zarvo://dev.example/nothing", RequestClassifier::NO_MATCH},
        {"zarvo://dev.example/../../other.example/static/page", RequestClassifier::NO_MATCH},
        {"zarvo://dev.example/../../other.example/static/page.png", RequestClassifier::NO_MATCH},
        {"zarvo://dev.example/dir/../logo.png", RequestClassifier::NO_MATCH},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.kind, RequestClassifier::classifyForDriver(driver, row.url)) << row.url;
    EXPECT_TRUE(RequestClassifier::htmlDDHasStaticFile(driver, "/logo.png"));
    // The path leads back to the same logo.png that was just found, so ".." is refused even where
    // it stays inside the bundle.
    EXPECT_FALSE(RequestClassifier::htmlDDHasStaticFile(driver, "/../static/logo.png"));
    Environment::accessInstance()->setZarvoUserDataDir("");
}

TEST(RequestClassifierTest, APostOrADeviceWithoutDriverGoesToTheDevice)
{
    zarvo_test::readTestConfiguration("logSetting=*.trace\n");
    // This changes the shared Configuration instance, so the test sets the item back to automatic
    // before it ends.
    Configuration::instance->updateItem(1, "deviceDriverInstallation=never");
    ConfigurationTestDir data;
    Environment::accessInstance()->setZarvoUserDataDir(data.path());
    fs::create_directories(data.path() + "/html_dd/dev.example/zarvo");
    fs::create_directories(data.path() + "/html_dd/dev.example/static");
    std::ofstream(data.path() + "/html_dd/dev.example/zarvo/uzarvo_queries.xml")
        << "<uzarvo_queries><query name='light' id='1'><request></request><response></response></query>"
           "</uzarvo_queries>";
    std::ofstream(data.path() + "/html_dd/dev.example/static/logo.png") << "x";
    const auto session = TestSession::create();
    session->setHtmlDDManager(std::make_shared<HtmlDDManager>("classifier-test", session));
    zarvo_test::FakePostDataReceiver post(true, "", "");
    zarvo_test::FakePostDataReceiver get(false, "", "");

    // A post goes to the device even where a get would find a file or nothing. Null post data
    // counts as a get, as the second logo.png row shows. A null session, or one that was given no
    // driver manager, also ends as a device request instead of failing.
    const struct
    {
        const char* url;
        PostDataReceiverInterface* postData;
        std::shared_ptr<SessionInterface> session;
        int kind;
    } rows[] = {
        {"zarvo://dev.example/", &post, session, RequestClassifier::DEVICE_REQUEST},
        {"zarvo://dev.example/logo.png", &post, session, RequestClassifier::DEVICE_REQUEST},
        {"zarvo://dev.example/nothing", &post, session, RequestClassifier::DEVICE_REQUEST},
        {"zarvo://nodriver.example/", &get, session, RequestClassifier::DEVICE_REQUEST},
        {"zarvo://dev.example/", nullptr, TestSession::create(), RequestClassifier::DEVICE_REQUEST},
        {"zarvo://dev.example/", nullptr, nullptr, RequestClassifier::DEVICE_REQUEST},
        {"zarvo://dev.example/", &get, session, RequestClassifier::SHOW_QUERY_LIST},
        {"zarvo://dev.example/logo.png", nullptr, session, RequestClassifier::SHOW_STATIC_DATA},
        {"zarvo://dev.example/nothing", &get, session, RequestClassifier::NO_MATCH},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.kind, RequestClassifier::doClassify(row.session, row.url, row.postData)) << row.url;

    LogCapture log;
    // classify() gives the same kind as doClassify() and also logs it, as a number:
    // SHOW_STATIC_DATA appears as 3.
    EXPECT_EQ(RequestClassifier::SHOW_STATIC_DATA, RequestClassifier::classify(session, "zarvo://dev.example/logo.png", &get));
    EXPECT_TRUE(log.contains("Classified URL zarvo://dev.example/logo.png as kind 3"));
    Configuration::instance->updateItem(1, "deviceDriverInstallation=automatic");
    Environment::accessInstance()->setZarvoUserDataDir("");
}

} // namespace
} // namespace zarvo
