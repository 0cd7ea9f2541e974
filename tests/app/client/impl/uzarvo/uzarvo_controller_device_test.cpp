// Device URLs on the whole road: the device's connection is a real
// UZarvoGspConnection over a scripted framing in the session's connection
// cache, and the driver bundle comes from a local HTTP server at the URL
// the device announced. The device hosts are loopback addresses, so that
// nothing could leave the machine even if a default download URL were used.
#include "app/client/impl/uzarvo/uzarvo_controller.h"

#include "app/client/impl/uzarvo/html_dd_manager.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "support/bundle_server.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/magic_requests.h"
#include "support/scripted_device_connection.h"
#include "support/test_session.h"
#include "support/test_skin.h"
#include "support/threads_test_util.h"
#include "support/zip_builder.h"
#include "util/detailed_message.h"
#include "util/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace zarvo {
namespace {

// One query for each kind of answer: "light" has a template in the bundle, "status.json" answers
// as JSON, "notpl" names a template the bundle lacks, and "evil" names one outside the driver's
// directory. The ids and the parameter types fix the bytes that the tests expect on the wire.
const std::string deviceQueries =
    "<uzarvo_queries>"
    "<query name='light' id='1' template='light.tpt'>"
    "<request><parameter name='level' type='uint8'/></request>"
    "<response><parameter name='speed' type='uint32'/></response></query>"
    "<query name='status.json' id='2'><request></request>"
    "<response format='json'><parameter name='speed' type='uint32'/></response></query>"
    "<query name='notpl' id='3' template='missing.tpt'><request></request>"
    "<response><parameter name='speed' type='uint32'/></response></query>"
    "<query name='evil' id='4' template='../../../config.tpt'><request></request>"
    "<response><parameter name='speed' type='uint32'/></response></query>"
    "</uzarvo_queries>";

// Files under zarvo/ describe the queries and their templates; those under static/ are reached by
// their name in the URL. There is no missing.tpt, which the "notpl" query depends on, and the
// entry "static/dir/" with its trailing slash makes an empty directory.
const std::vector<zarvo_test::ZipMember> driverFiles = {
    {"zarvo/uzarvo_queries.xml", deviceQueries},
    {"zarvo/light.tpt", "LIGHT ${speed}|${_REQUEST.level}|${_host}|${_hw_version}"},
    {"static/index.html", "<html>index</html>"},
    {"static/logo.png", "PNG"},
    {"static/page.tpt", "PAGE ${_host}"},
    {"static/dir/", ""},
};

// Gives the page expected for an event code. The title comes from the same message lookup the
// product code has, and the "ERROR " prefix from the suite's own error.tpt, so the tests do not
// repeat message texts.
std::string errorPage(int code)
{
    std::string title;
    std::string body;
    detailedMessage(code, title, body, "", "", "");
    return "ERROR " + title;
}

// The server, the bundles and the data directory are shared by the suite, while the session, the
// cache and the driver manager are new for each test. Each test therefore uses a loopback address
// of its own: an installed driver or a logged download of one test would otherwise be taken for
// that of another.
class UZarvoControllerDeviceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        zarvo_test::useTestSkin({{"show_form.tpt", "FORM ${_query}|${_message}"},
                                 {"error.tpt", "ERROR ${_error_header}"}},
                                "logSetting=*.trace\n");
        // The language is part of the download URL, and downloadLine() expects lang=en whatever
        // the machine's own language is.
        Environment::accessInstance()->forceSystemLanguage("en");
        server_ = new zarvo_test::BundleServer;
        // A null server is the sign for SetUp() to skip the tests, so the object is deleted and
        // the pointer reset when the start fails.
        if (!server_->start()) {
            delete server_;
            server_ = nullptr;
            return;
        }
        ASSERT_TRUE(zarvo_test::writeZip(scratch_.file("driver.zip"), driverFiles));
        // The same driver with a manifest that demands the session key; without the manifest the
        // driver asks for none.
        std::vector<zarvo_test::ZipMember> secure = driverFiles;
        secure.push_back({"manifest.json", "{\"manifest_version\": 1, \"require_session_key\": true}"});
        ASSERT_TRUE(zarvo_test::writeZip(scratch_.file("secure.zip"), secure));
        // One data directory for the suite: the skin installs into it once,
        // and the install history would refuse a second installation soon.
        Environment::accessInstance()->setZarvoUserDataDir(data_.path());
    }
    static void TearDownTestSuite()
    {
        Environment::accessInstance()->setZarvoUserDataDir("");
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        if (!server_)
            GTEST_SKIP() << "lighttpd is not installed";
        // The controller receives only the session, so the cache and the driver manager have to be
        // put there before a request runs.
        session_->setConnectionManager(cache_);
        session_->setHtmlDDManager(std::make_shared<HtmlDDManager>("device-test", session_));
    }
    void TearDown() override
    {
        // The manager joins its refresher before the data directory goes.
        session_->setHtmlDDManager(nullptr);
        // The refresher test changes this setting, which outlives the session, so each test puts
        // back the value the next one starts from.
        Configuration::instance->updateItem(1, "deviceDriverInstallation=automatic");
    }

    // A device on the host whose bundle the server serves under its own name.
    boost::shared_ptr<ScriptedFraming> device(const std::string& host, const std::string& bundle = "driver.zip")
    {
        // The path carries the host's name, which lets downloadsOf() tell one device's downloads
        // from another's even if both serve the same bundle.
        server_->serveFile("/" + host + ".zip", scratch_.file(bundle), 1700000000);
        const auto framing = boost::make_shared<ScriptedFraming>(host);
        const auto connection = scriptedDeviceConnection(framing);
        // The announced URL and the hardware version decide what the driver manager downloads, so
        // both are set before the connection can be found in the cache. The framing is returned to
        // let the test script the answers and look at the requests later.
        connection->setCustomUrl(server_->url("/" + host + ".zip"));
        connection->setMicroVersion("hw1");
        cache_->addConnection(host, connection);
        return framing;
    }

    // Each request gets a new controller. What lasts from one request to the next is in the
    // session: the cached connection and the loaded driver.
    zarvo_test::MagicRequests::Answer execute(const std::string& url)
    {
        UZarvoController controller(session_, nullptr, nullptr);
        return requests_.run(controller, url, session_);
    }

    // Picks the server's log lines that begin with this host's bundle path, in the order in which
    // they came. Requests for other paths, such as an announced URL that was changed later, are
    // not counted.
    std::vector<std::string> downloadsOf(const std::string& host)
    {
        std::vector<std::string> downloads;
        for (const std::string& line : server_->requests())
            if (line.find("GET /" + host + ".zip?") == 0)
                downloads.push_back(line);
        return downloads;
    }

    // The hardware version has to be passed as it appears in the URL, so "hw 2" is given as
    // hw%202. As the line ends in status 200, a refused download does not match it.
    static std::string downloadLine(const std::string& host, const std::string& hwVersion)
    {
        return "GET /" + host + ".zip?lang=en&userAgent=&clientVersion=4.3.0+24671&hwVersion=" + hwVersion +
               " HTTP/1.1 200";
    }

    static zarvo_test::BundleServer* server_;
    static ConfigurationTestDir scratch_;
    // Drivers are installed below this directory, while scratch_ holds the zip files that the
    // server hands out.
    static ConfigurationTestDir data_;
    std::shared_ptr<TestSession> session_ = TestSession::create();
    std::shared_ptr<UZarvoConnectionManager> cache_ = std::make_shared<UZarvoConnectionManager>();
    zarvo_test::MagicRequests requests_;
};

zarvo_test::BundleServer* UZarvoControllerDeviceTest::server_ = nullptr;
ConfigurationTestDir UZarvoControllerDeviceTest::scratch_;
ConfigurationTestDir UZarvoControllerDeviceTest::data_;

TEST_F(UZarvoControllerDeviceTest, QueriesRunOnTheDeviceWithTheDownloadedDriver)
{
    const std::string host = "127.0.0.31";
    const auto framing = device(host);
    // Responses are big-endian: the bytes 0, 0, 0, 42 are the uint32 speed 42 in the page below.
    // The second entry answers the second request.
    framing->scriptExchanges({{Framing::OK, {0, 0, 0, 42}}, {Framing::OK, {0, 0, 0, 9}}});

    zarvo_test::MagicRequests::Answer answer = execute("zarvo://" + host + "/light?level=7");
    EXPECT_TRUE(answer.result);
    // The template's slots in order: speed from the device's response, level from the URL, then
    // the host and the hardware version of the connection.
    EXPECT_EQ("LIGHT 42|7|" + host + "|hw1", answer.document);
    EXPECT_EQ("text/html", answer.mimeType);

    answer = execute("zarvo://" + host + "/status.json");
    EXPECT_EQ("text/html; charset=utf-8", answer.mimeType);
    EXPECT_NE(std::string::npos, answer.document.find("\"speed\" : 9")) << answer.document;

    const auto sent = framing->requests();
    // An assertion, since the two lines after it index into the vector.
    ASSERT_EQ(2u, sent.size());
    // A request is the query's id in four bytes followed by its parameters: id 1 and the uint8
    // level 7 make five bytes. The second query has id 2 and no parameters, so it is only four
    // bytes long.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 7}), sent[0].data);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 2}), sent[1].data);
    // One download, at the URL the device announced, with its hardware
    // version; the second request and the refresher use what is installed.
    EXPECT_EQ(std::vector<std::string>{downloadLine(host, "hw1")}, downloadsOf(host));
}

TEST_F(UZarvoControllerDeviceTest, PagesOfTheDownloadedDriverNeedNoDeviceCall)
{
    const std::string host = "127.0.0.32";
    const auto framing = device(host);
    const std::string root = "zarvo://" + host;
    // The notice names the full path at which the template was looked for in the installed driver.
    const std::string notice = "<i>Note: Template file '" + data_.file("html_dd/" + host + "/zarvo/missing.tpt") +
                               "' could not be found - please add this file to HTML Device Driver bundle to "
                               "replace this auto-generated view</i>";
    // The traversal row climbs from static/ to html_dd/ and comes back down to a file that does
    // exist in this same driver. It is refused all the same, so a path with parent components is
    // no second way to a page. For "notpl?_show_form" the message slot is empty, because the form
    // was asked for and does not stand in for a template.
    const struct
    {
        std::string url;
        bool result;
        std::string document;
        std::string mimeType;
    } rows[] = {
        {root + "/", true, "<html>index</html>", "text/html"},
        {root + "/logo.png", true, "PNG", "image/png"},
        {root + "/page.tpt", true, "PAGE " + host, "text/html"},
        {root + "/notpl?_show_form", true, "FORM notpl|", "text/html"},
        {root + "/nothing", true, errorPage(Event::QUERY_MODEL_NO_SUCH_REQUEST), "text/html"},
        // Traversal out of the static directory names nothing of this driver.
        {root + "/../../" + host + "/static/page.tpt", true, errorPage(Event::QUERY_MODEL_NO_SUCH_REQUEST),
         "text/html"},
        // A static directory is no answer.
        {root + "/dir", false, "(none)", "(none)"},
    };
    for (const auto& row : rows) {
        const zarvo_test::MagicRequests::Answer answer = execute(row.url);
        EXPECT_EQ(row.result, answer.result) << row.url;
        EXPECT_EQ(row.document, answer.document) << row.url;
        EXPECT_EQ(row.mimeType, answer.mimeType) << row.url;
    }
    // No answers were scripted up to here, and no request may have reached the device.
    EXPECT_TRUE(framing->requests().empty());

    // A missing template, and one outside the driver, give the generated form.
    framing->scriptExchanges({{Framing::OK, {0, 0, 0, 1}}, {Framing::OK, {0, 0, 0, 2}}});
    EXPECT_EQ("FORM notpl|" + notice, execute(root + "/notpl").document);
    // For a template outside the driver the notice has an empty file name, where the missing one
    // above shows its path.
    EXPECT_EQ("FORM evil|<i>Note: Template file '' could not be found - please add this file to HTML Device Driver "
              "bundle to replace this auto-generated view</i>",
              execute(root + "/evil").document);
    // The form replaces only the view: both queries ran on the device first, which is why two
    // answers were scripted.
    EXPECT_EQ(2u, framing->requests().size());
}

// The key is checked before the device is called. A missing key and a wrong one give different
// errors, and neither uses up the single scripted answer. The spaces in the key show that the
// value from the URL is decoded before it is compared: k%20e%20y matches "k e y".
TEST_F(UZarvoControllerDeviceTest, TheDriversSessionKeyGuardsTheDevice)
{
    const std::string host = "127.0.0.33";
    const auto framing = device(host, "secure.zip");
    framing->scriptExchanges({{Framing::OK, {0, 0, 0, 5}}});
    session_->setSessionKey("k e y");
    const std::string light = "zarvo://" + host + "/light?level=1";
    EXPECT_EQ(errorPage(Event::SESSION_KEY_MISSING), execute(light).document);
    EXPECT_EQ(errorPage(Event::SESSION_KEY_INVALID), execute(light + "&session_key=key").document);
    EXPECT_TRUE(framing->requests().empty());
    EXPECT_EQ("LIGHT 5|1|" + host + "|hw1", execute(light + "&session_key=k%20e%20y").document);
    EXPECT_EQ(1u, framing->requests().size());
}

TEST_F(UZarvoControllerDeviceTest, ADriverThatCannotBeDownloadedEndsInTheManagersErrorPage)
{
    const std::string host = "127.0.0.34";
    const auto framing = device(host);
    // The cache and device() share one connection object, so the new URL takes the place of the
    // announced one before the first request. The server still offers the host's own bundle, but
    // the driver manager must go by what the connection says.
    cache_->getConnection(host)->setCustomUrl(server_->url("/absent.zip"));
    const zarvo_test::MagicRequests::Answer answer = execute("zarvo://" + host + "/light?level=1");
    // The error page is an answer like any other, so the request counts as handled.
    EXPECT_TRUE(answer.result);
    EXPECT_EQ(errorPage(Event::GUIREP_DOWNLOAD_FAIL), answer.document);
    EXPECT_TRUE(framing->requests().empty());
}

TEST_F(UZarvoControllerDeviceTest, TheRefresherFollowsANewHardwareVersionAndKeepsTheCachedDriver)
{
    const std::string host = "127.0.0.35";
    device(host);
    const std::string url = "zarvo://" + host + "/";
    int code = 0;
    std::string text;
    // The first call has no driver yet and returns only after downloading and installing one, with
    // the version hw1.
    const HtmlDeviceDriverPtr driver = session_->htmlDDManager()->getHtmlDeviceDriver(url, code, text);
    ASSERT_TRUE(driver) << code;

    // Starts only now, so that the log holds what the version change causes and not the first
    // installation.
    LogCapture log;
    cache_->getConnection(host)->setMicroVersion("hw 2");
    // Unthrottled, so that the refresher downloads for the changed version.
    Configuration::instance->updateItem(1, "deviceDriverInstallation=always");
    // The call returns the loaded driver without waiting for the new bundle; the refresher fetches
    // that on its own thread, so the test has to poll the server's log for it.
    EXPECT_EQ(driver, session_->htmlDDManager()->getHtmlDeviceDriver(url, code, text));
    const std::string fresh = downloadLine(host, "hw%202");
    std::vector<std::string> downloads;
    EXPECT_TRUE(test::waitUntil([&] {
        downloads = downloadsOf(host);
        return std::find(downloads.begin(), downloads.end(), fresh) != downloads.end();
    }));
    EXPECT_EQ(downloadLine(host, "hw1"), downloads.front());
    // The log shows the version as the device gave it, "hw 2", while the URL next to it has the
    // encoded form.
    EXPECT_TRUE(log.contains("HTML DD meta data changed for " + url + ", old = [hw1], new = [hw 2, " +
                             server_->url("/" + host + ".zip") +
                             "?lang=en&userAgent=&clientVersion=4.3.0+24671&hwVersion=hw%202]"));
    // The cached driver is replaced only once its bundle is gone.
    Configuration::instance->updateItem(1, "deviceDriverInstallation=never");
    EXPECT_EQ(driver, session_->htmlDDManager()->getHtmlDeviceDriver(url, code, text));
}

} // namespace
} // namespace zarvo
