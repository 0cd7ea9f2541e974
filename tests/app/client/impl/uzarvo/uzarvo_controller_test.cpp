/*
 * Runs device URLs through the controller without any network: drivers are written straight into
 * the data directory, downloads are turned off, and a scripted device takes the place of the
 * connection. Tests of whole pages go through execute(), which returns the result, body and MIME
 * type of one request; others call a single command, the URL helpers or the request task directly.
 * The skin, the drivers and the download setting belong to the suite, while the session, the
 * driver manager and the scripted device are new for each test. The query runner is set by a
 * static call, so each test must take its own away again.
 */
#include "app/client/impl/uzarvo/uzarvo_controller.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/uzarvo/device_request_task.h"
#include "app/client/impl/uzarvo/html_dd_manager.h"
#include "app/client/impl/uzarvo/query_parser.h"
#include "app/client/impl/uzarvo/show_static_data_command.h"
#include "app/client/impl/uzarvo/show_template_command.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager.h"
#include "app/client/impl/uzarvo/uzarvo_controller_impl.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/fake_post_data_receiver.h"
#include "support/log_capture.h"
#include "support/test_session.h"
#include "support/test_skin.h"
#include "util/data_chunk.h"
#include "util/detailed_message.h"
#include "util/event.h"
#include "util/http_utils.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <fstream>
#include <map>

namespace zarvo {
namespace {

namespace fs = boost::filesystem;

// installDriver() gives this same XML to each driver, so the drivers differ only in their files.
// Only "light" has a description, which shows in the query list, and "evil" names a template that
// climbs out of its driver's directory.
const std::string controllerQueries =
    "<uzarvo_queries>"
    "<query name='light' id='1' description='The light' template='light.tpt'>"
    "<request><parameter name='level' type='uint8'/></request>"
    "<response><parameter name='speed' type='uint32'/></response></query>"
    "<query name='status.json' id='2'><request></request>"
    "<response format='json'><parameter name='speed' type='uint32'/></response></query>"
    "<query name='notpl' id='3' template='missing.tpt'>"
    "<request><parameter name='level' type='uint8'/></request>"
    "<response><parameter name='speed' type='uint32'/></response></query>"
    "<query name='evil' id='4' template='../../../../other.example/static/secret.tpt'><request></request>"
    "<response><parameter name='speed' type='uint32'/></response></query>"
    "</uzarvo_queries>";

// Plays the device behind the session's connection: the request values come
// from the URL's query as on the way to a real device, the response values
// from the script. Counts what reached it.
struct ScriptedDevice
{
    // Follows the contract of a query runner: on failure it returns null with code and text set,
    // on success an instance that holds both the request and the response values.
    QueryInstancePtr run(const QueryModelPtr& model, const std::string& url, int& code, std::string& text)
    {
        // Counted before the failure is played, so a failing query also counts as one that reached
        // the device.
        ++calls;
        if (failWith != 0) {
            code = failWith;
            text = "device gone";
            return nullptr;
        }
        std::string query;
        // Only the query part of the URL is parsed, against the request parameters of the model.
        // If it does not fit them, the parser reports the error through code and text.
        HttpUtils::extractParametersFromUrl(url, query);
        QueryInstancePtr instance = QueryParser().parse(query, {}, model, code, text);
        if (!instance)
            return nullptr;
        // The model decides which values the response needs, and at() throws if the script lacks
        // one of them. With the default script, speed is parsed from the text "42".
        for (const ParameterModelPtr& parameter : model->response_->parameters_) {
            ParameterInstancePtr value = ParameterInstance::create(parameter);
            // An expectation, as an assertion would not compile in a function that returns a
            // value.
            EXPECT_TRUE(value->parse(response.at(parameter->name_)));
            instance->response().append(value);
        }
        return instance;
    }

    std::map<std::string, std::string> response{{"speed", "42"}};
    // An event code to fail with; 0 lets the query succeed.
    int failWith = 0;
    std::atomic<int> calls{0};
};

class UZarvoControllerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The skin's templates are cut down to their slots, separated by bars, so that a test
        // compares each value and not the markup of the real skin. A form reads as query, input
        // rows, output rows and message.
        zarvo_test::useTestSkin({{"show_form.tpt", "FORM ${_query}|${input_rows}|${output_rows}|${_message}"},
                                 {"list_queries.tpt", "LIST ${_host}|${query_map.light}|${query_map.notpl}"},
                                 {"error.tpt", "ERROR ${_error_header}"}});
        // Keeps the driver manager from downloading: a host without files on disk must end in an
        // error page and not in a request to some server.
        Configuration::instance->updateItem(1, "deviceDriverInstallation=never");
        // One data directory for the suite: the skin installs into it once,
        // and the install history would refuse a second installation soon.
        data_ = new ConfigurationTestDir;
        Environment::accessInstance()->setZarvoUserDataDir(data_->path());
        // Each host has the files for one kind of case. "dev.example" has a page of each sort,
        // "other.example" the files that traversal must not reach, "list.example" no index page at
        // all, and "tpt.example" two index pages, to show which of them wins.
        installDriver("dev.example", {{"static/index.html", "<html>index</html>"},
                                      {"static/logo.png", "PNG"},
                                      {"static/data.xyz", "XYZ"},
                                      {"static/page.tpt", "PAGE ${_host}"},
                                      {"zarvo/light.tpt", "LIGHT ${speed}|${_REQUEST.level}|${_host}|${_email}"}});
        fs::create_directories(data_->file("html_dd/dev.example/static/dir"));
        installDriver("other.example", {{"static/secret.tpt", "SECRET"}, {"static/x.tpt", "SECRET"}});
        installDriver("list.example", {});
        installDriver("tpt.example", {{"static/index.tpt", "IDX ${_host}"}, {"static/index.html", "html"}});
        installDriver("htm.example", {{"static/index.htm", "htm"}});
        installDriver("secure.example",
                      {{"zarvo/light.tpt", "LIGHT ${speed}"},
                       {"manifest.json", "{\"manifest_version\": 1, \"require_session_key\": true}"}});
    }
    static void TearDownTestSuite()
    {
        // The configuration and the environment outlive the suite, so both get back the values
        // that other suites expect.
        Configuration::instance->updateItem(1, "deviceDriverInstallation=automatic");
        Environment::accessInstance()->setZarvoUserDataDir("");
        delete data_;
    }

    UZarvoControllerTest()
    {
        session_->setHtmlDDManager(std::make_shared<HtmlDDManager>("controller-test", session_));
        // The address shows in pages only while the user is logged in, so both are set here and
        // one test logs out again.
        session_->setLastUsedEmail("user@example.com");
        session_->setLoggedIn(true);
        // The runner stands where the request would go to a real connection. It also checks that
        // the task passes on the session of the request.
        DeviceRequestTask::setQueryRunner([this](const std::shared_ptr<SessionInterface>& session,
                                                 const QueryModelPtr& model, const std::string& url, int& code,
                                                 std::string& text) {
            EXPECT_EQ(session_, session);
            return device_.run(model, url, code, text);
        });
    }
    // The runner holds a pointer to this fixture, so it must not stay set once the fixture is
    // gone.
    ~UZarvoControllerTest() override { DeviceRequestTask::setQueryRunner(nullptr); }

    // Writes a driver in the layout of an installed bundle: html_dd/, the host, then zarvo/ for
    // queries and templates and static/ for pages. File names are relative to the host's
    // directory, and only those two subdirectories are created, so a file in any other would
    // silently not be written.
    static void installDriver(const std::string& host, const std::map<std::string, std::string>& files)
    {
        const std::string dir = data_->file("html_dd/" + host);
        fs::create_directories(dir + "/zarvo");
        fs::create_directories(dir + "/static");
        // The stream is a temporary, closed at the end of the statement, so the content is on disk
        // before a request can read it.
        std::ofstream(dir + "/zarvo/uzarvo_queries.xml") << controllerQueries;
        for (const auto& file : files)
            std::ofstream(dir + "/" + file.first) << file.second;
    }

    struct Answer
    {
        bool result = false;
        std::string body;
        std::string mimeType;
    };

    // The context keeps a reference to response, and the controller's answer arrives through it.
    // The receiver only tells the controller whether this is a POST; it has no data.
    Answer execute(const std::string& url, bool post = false)
    {
        std::shared_ptr<DataChunk> response;
        zarvo_test::FakePostDataReceiver postData(post, "", "");
        MagicContext context(url, response, &postData, session_, false);
        Answer answer;
        answer.result = UZarvoController(session_, nullptr, nullptr).execute(context);
        // A request that is not handled may leave no response, and then the body stays empty.
        if (response)
            answer.body.assign(response->getBuffer(), response->getSize());
        context.getMimeType(answer.mimeType);
        return answer;
    }

    // The expected error page, made from the title for the code and the suite's error.tpt. The
    // message body is fetched too, as the lookup fills both, but the template does not show it.
    static std::string errorPage(int code)
    {
        std::string title;
        std::string body;
        detailedMessage(code, title, body, "", "", "");
        return "ERROR " + title;
    }

    static ConfigurationTestDir* data_;
    std::shared_ptr<TestSession> session_ = TestSession::create();
    ScriptedDevice device_;
};

ConfigurationTestDir* UZarvoControllerTest::data_ = nullptr;

TEST_F(UZarvoControllerTest, DeviceUrlsComeBackAsTheirPages)
{
    const std::string form = "FORM ";
    // Each row gives a URL, its page and how often the device is called for it: once for a query,
    // not at all for pages of the driver and errors. A slash after the query name changes nothing.
    // In the query list "light" appears by its description and "notpl", which has none, by its
    // name. The file data.xyz exists, but its extension has no known type, hence an error and not
    // the content.
    const struct
    {
        const char* url;
        std::string body;
        std::string mimeType;
        int deviceCalls;
    } rows[] = {
        {"zarvo://dev.example/light?level=7", "LIGHT 42|7|dev.example|user@example.com", "text/html", 1},
        {"zarvo://dev.example/light/?level=7", "LIGHT 42|7|dev.example|user@example.com", "text/html", 1},
        {"zarvo://dev.example/", "<html>index</html>", "text/html", 0},
        {"zarvo://dev.example", "<html>index</html>", "text/html", 0},
        {"zarvo://dev.example/logo.png", "PNG", "image/png", 0},
        {"zarvo://dev.example/page.tpt", "PAGE dev.example", "text/html", 0},
        // A page of the driver that no query names, by its name without ".tpt".
        {"zarvo://dev.example/page", "PAGE dev.example", "text/html", 0},
        {"zarvo://list.example/", "LIST list.example|The light|notpl", "text/html", 0},
        {"zarvo://tpt.example/", "IDX tpt.example", "text/html", 0},
        {"zarvo://htm.example/?x=1", "htm", "text/html", 0},
        {"zarvo://dev.example/data.xyz", errorPage(Event::UNSUPPORTED_OBJECT_TYPE), "text/html", 0},
        {"zarvo://dev.example/nothing?_show_form", errorPage(Event::QUERY_MODEL_NO_SUCH_REQUEST), "text/html", 0},
        {"zarvo://dev.example/nothing", errorPage(Event::QUERY_MODEL_NO_SUCH_REQUEST), "text/html", 0},
        // Another driver's template is never rendered into this device's page.
        {"zarvo://dev.example/../../other.example/static/x.tpt", errorPage(Event::QUERY_MODEL_NO_SUCH_REQUEST),
         "text/html", 0},
        {"zarvo://dev.example/../other.example/static/x", errorPage(Event::QUERY_MODEL_NO_SUCH_REQUEST),
         "text/html", 0},
        // No driver on disk, and "never" installs none: the manager's error
        // page, and nothing reaches the device.
        {"zarvo://nodriver.example/light?level=1", errorPage(Event::GUIREP_BAD_STRUCTURE), "text/html", 0},
    };
    for (const auto& row : rows) {
        // The counter runs on through the whole table, so each row looks at the difference: a
        // query row takes it from 0 to 1, the next one from 1 to 2.
        const int before = device_.calls;
        const Answer answer = execute(row.url);
        EXPECT_TRUE(answer.result) << row.url;
        EXPECT_EQ(row.body, answer.body) << row.url;
        EXPECT_EQ(row.mimeType, answer.mimeType) << row.url;
        EXPECT_EQ(row.deviceCalls, device_.calls - before) << row.url;
    }
}

// The JSON holds the request as well as the response, and goes out with an HTML type that names
// the character set, unlike the plain type of the template pages.
TEST_F(UZarvoControllerTest, AJsonQueryIsAnsweredAsHtmlTypedJson)
{
    const Answer answer = execute("zarvo://dev.example/status.json");
    EXPECT_TRUE(answer.result);
    EXPECT_EQ("text/html; charset=utf-8", answer.mimeType);
    EXPECT_NE(std::string::npos, answer.body.find("\"speed\" : 42")) << answer.body;
    EXPECT_NE(std::string::npos, answer.body.find("\"request\"")) << answer.body;
}

TEST_F(UZarvoControllerTest, AMissingOrRefusedTemplateGivesTheGeneratedForm)
{
    // The input row is built from the parameter's name and type alone. It is the same in both
    // forms below, although one URL carries level=3, so values from the URL are not filled in.
    const std::string row = "<tr><td><label class=\"labelTemplate\" for=\"level\">level* (uint8)</label></td><td><input "
                            "type=\"text\" id=\"level\" name=\"level\" class=\"inputTemplate\"/></td></tr>\n";
    const std::string notice = "<i>Note: Template file '" + data_->file("html_dd/dev.example/zarvo/missing.tpt") +
                               "' could not be found - please add this file to HTML Device Driver bundle to replace "
                               "this auto-generated view</i>";
    const std::string output = "<tr><td>speed</td><td><b>42</b></td></tr>\n";
    // Here the query has run and only its view is missing, so the form shows the output row and
    // the notice. With _show_form, on the next line, nothing was sent, and both slots stay empty.
    EXPECT_EQ("FORM notpl|" + row + "|" + output + "|" + notice, execute("zarvo://dev.example/notpl?level=3").body);
    EXPECT_EQ("FORM light|" + row + "||", execute("zarvo://dev.example/light?_show_form").body);
    // The device's XML names a template outside its driver: the form answers.
    const Answer evil = execute("zarvo://dev.example/evil");
    // The query has no request parameters, which leaves the input rows empty, and the refused
    // template appears in the notice without a path.
    EXPECT_EQ("FORM evil||" + output + "|" + "<i>Note: Template file '' could not be found - please add this file to "
                                             "HTML Device Driver bundle to replace this auto-generated view</i>",
              evil.body);
}

TEST_F(UZarvoControllerTest, TheSessionKeyGuardsTheDevice)
{
    session_->setSessionKey("k e y");
    // An empty key counts as missing, not as wrong. The last row has a session key too but needs
    // none in the URL, because its driver has no manifest that asks for it.
    const struct
    {
        const char* url;
        std::string body;
        int deviceCalls;
    } rows[] = {
        {"zarvo://secure.example/light?level=1", errorPage(Event::SESSION_KEY_MISSING), 0},
        {"zarvo://secure.example/light?level=1&session_key=", errorPage(Event::SESSION_KEY_MISSING), 0},
        {"zarvo://secure.example/light?level=1&session_key=key", errorPage(Event::SESSION_KEY_INVALID), 0},
        {"zarvo://secure.example/light?level=1&session_key=k%20e%20y", "LIGHT 42", 1},
        {"zarvo://dev.example/light?level=1", "LIGHT 42|1|dev.example|user@example.com", 1},
    };
    for (const auto& row : rows) {
        const int before = device_.calls;
        const Answer answer = execute(row.url);
        EXPECT_TRUE(answer.result) << row.url;
        EXPECT_EQ(row.body, answer.body) << row.url;
        EXPECT_EQ(row.deviceCalls, device_.calls - before) << row.url;
    }
}

TEST_F(UZarvoControllerTest, FailuresEndInTheirErrorPages)
{
    // A POST always goes to the device road; without a query it stops there.
    Answer answer = execute("zarvo://dev.example/logo.png", true);
    EXPECT_TRUE(answer.result);
    EXPECT_EQ(errorPage(Event::QUERY_MODEL_NO_SUCH_REQUEST), answer.body);
    EXPECT_EQ(0, device_.calls);

    // The code that the device road reports is the one whose page is shown.
    device_.failWith = Event::QUERY_RESPONSE_DECODE_FAILURE;
    answer = execute("zarvo://dev.example/light?level=1");
    EXPECT_TRUE(answer.result);
    EXPECT_EQ(errorPage(Event::QUERY_RESPONSE_DECODE_FAILURE), answer.body);

    // With no runner set, and no connection cache in the session, the request ends in an internal
    // error. The failure code set above no longer matters, as the scripted device is not asked.
    DeviceRequestTask::setQueryRunner(nullptr);
    EXPECT_EQ(errorPage(Event::INTERNAL_ERROR), execute("zarvo://dev.example/light?level=1").body);

    // A static directory is no answer at all.
    EXPECT_FALSE(execute("zarvo://dev.example/dir").result);

    // Not logged in: the page does not show the last e-mail.
    device_.failWith = 0;
    // Puts a runner back for the last check, since the one from the constructor was taken away
    // above.
    DeviceRequestTask::setQueryRunner([this](const std::shared_ptr<SessionInterface>&, const QueryModelPtr& model,
                                             const std::string& url, int& code, std::string& text) {
        return device_.run(model, url, code, text);
    });
    // The session still has the address from the constructor; only the login state changes, and
    // the last slot of the page turns empty.
    session_->setLoggedIn(false);
    EXPECT_EQ("LIGHT 42|1|dev.example|", execute("zarvo://dev.example/light?level=1").body);
}

// Calls only the step that renders the page, which normally follows the device call. The values of
// the query come from its finished instance and not from the URL, so speed and level are both
// empty despite level=5, while the host and the e-mail are still filled in.
TEST_F(UZarvoControllerTest, AQueryTemplateWithoutDeviceCallHasEmptyValues)
{
    std::shared_ptr<DataChunk> response;
    MagicContext context("zarvo://dev.example/light?level=5", response, nullptr, session_, false);
    EXPECT_TRUE(ShowTemplateCommand().handleUzarvoTaskComplete(&context));
    ASSERT_TRUE(response);
    EXPECT_EQ("LIGHT ||dev.example|user@example.com", std::string(response->getBuffer(), response->getSize()));
    EXPECT_EQ(0, device_.calls);
}

// The command refuses the path by itself, with an error of its own. Through the controller the
// same URL ends earlier, as a query that does not exist, so this check can be seen only by calling
// the command directly.
TEST_F(UZarvoControllerTest, AStaticTemplateWithAParentComponentIsRefused)
{
    std::shared_ptr<DataChunk> response;
    MagicContext context("zarvo://dev.example/../../other.example/static/x.tpt", response, nullptr, session_, false);
    // True, because the error page is the answer and nothing else should try to handle the URL.
    EXPECT_TRUE(ShowStaticDataCommand().handleUzarvoTaskComplete(&context));
    ASSERT_TRUE(response);
    EXPECT_EQ(errorPage(Event::INVALID_URL), std::string(response->getBuffer(), response->getSize()));
}

TEST(UZarvoControllerUrlTest, UrlsAreCutBackToTheirBaseOrHost)
{
    // The base keeps the scheme and the path but loses the port, the query, the fragment and a
    // slash at the end; a URL with no path gets a single slash. The host form is a zarvo URL even
    // if the input was http. A URL that cannot be cut comes back as it was, with false.
    const struct
    {
        const char* url;
        bool based;
        const char* base;
        bool hosted;
        const char* host;
    } rows[] = {
        {"zarvo://dev.example/light/?level=7#top", true, "zarvo://dev.example/light", true, "zarvo://dev.example"},
        {"http://dev.example:8080/a/b?x", true, "http://dev.example/a/b", true, "zarvo://dev.example"},
        {"zarvo://dev.example", true, "zarvo://dev.example/", true, "zarvo://dev.example"},
        // No host to try again with.
        {"zarvo:///light?x=1", true, "zarvo:///light", false, "zarvo:///light?x=1"},
        {"not a url", false, "not a url", false, "not a url"},
    };
    for (const auto& row : rows) {
        std::shared_ptr<DataChunk> response;
        MagicContext based(row.url, response, nullptr, nullptr, false);
        EXPECT_EQ(row.based, UZarvoControllerImpl::stripParameters(based)) << row.url;
        EXPECT_EQ(row.base, based.getUrl()) << row.url;
        // A second context, since the helpers change the URL in place and the first one has
        // already been cut.
        MagicContext hosted(row.url, response, nullptr, nullptr, false);
        EXPECT_EQ(row.hosted, UZarvoControllerImpl::stripAllButHost(hosted)) << row.url;
        EXPECT_EQ(row.host, hosted.getUrl()) << row.url;
        // Shows that the output is written only on success: for a URL without a host the word must
        // still be there.
        std::string tryAgain = "untouched";
        EXPECT_EQ(row.hosted, UZarvoControllerImpl::createTryAgainUrl(row.url, tryAgain)) << row.url;
        EXPECT_EQ(row.hosted ? row.host : "untouched", tryAgain) << row.url;
    }
}

// Only the host counts here: the first row names a query and still gets the index page. The rows
// also show the choice of page: index.tpt comes before index.html, and a driver with neither gives
// the list of its queries.
TEST_F(UZarvoControllerTest, TheDefaultPageIgnoresPathAndQuery)
{
    const struct
    {
        const char* url;
        std::string body;
    } rows[] = {
        {"zarvo://dev.example/light?level=7", "<html>index</html>"},
        {"zarvo://tpt.example/nothing/at/all?_show_form", "IDX tpt.example"},
        {"zarvo://list.example/light", "LIST list.example|The light|notpl"},
    };
    for (const auto& row : rows) {
        std::shared_ptr<DataChunk> response;
        MagicContext context(row.url, response, nullptr, session_, false);
        EXPECT_TRUE(UZarvoControllerImpl(session_, nullptr, nullptr).executeShowDefaultPage(context)) << row.url;
        ASSERT_TRUE(response) << row.url;
        EXPECT_EQ(row.body, std::string(response->getBuffer(), response->getSize())) << row.url;
    }
    EXPECT_EQ(0, device_.calls);
}

TEST_F(UZarvoControllerTest, AnAnswerOfTheWrongSizeIsRecordedAndDumped)
{
    LogCapture log;
    std::shared_ptr<DataChunk> response;
    MagicContext context("zarvo://dev.example/light", response, nullptr, session_, false);
    DeviceRequestTask task(context.getUrl(), {}, &context);
    // The literal is split because a hex escape takes in all hex digits that follow, so
    // "\x02ABCDEF" would be read as one escape. The array has 20 bytes with its closing zero, and
    // the 19 passed below leave that out.
    const char bytes[] = "\x01\x02" "ABCDEFGHIJKLMNOPQ";
    // The two sizes are only reported, and need not match the data: 7 goes into the error text and
    // both into the log line. The dump covers the whole chunk, 16 bytes to a row, so 19 bytes give
    // a full row and a second one with the three letters O, P and Q.
    task.handleUnexpectedResponse(7, 4, DataChunk(bytes, 19));
    EXPECT_EQ(Event::UNEXPECTED_RESPONSE_SIZE, task.eventCode());
    EXPECT_EQ("7", task.errorText());
    EXPECT_TRUE(log.contains("Unexpected response - 7 bytes received, expected 4: "
                             "0000:  01 02 41 42 43 44 45 46  47 48 49 4a 4b 4c 4d 4e  ..ABCDEF GHIJKLMN\n"
                             "0010:  4f 50 51"));
}

// The task finds the cache through the session of its context each time. A session without a cache
// and a context without a session both give null, so a caller has to check the result before using
// it.
TEST_F(UZarvoControllerTest, TheTaskReachesTheSessionsConnectionCache)
{
    std::shared_ptr<DataChunk> response;
    MagicContext context("zarvo://dev.example/light", response, nullptr, session_, false);
    EXPECT_EQ(nullptr, DeviceRequestTask(context.getUrl(), {}, &context).connectionManager());
    const auto cache = std::make_shared<UZarvoConnectionManager>();
    session_->setConnectionManager(cache);
    EXPECT_EQ(cache, DeviceRequestTask(context.getUrl(), {}, &context).connectionManager());
    MagicContext sessionless("zarvo://dev.example/light", response, nullptr, nullptr, false);
    EXPECT_EQ(nullptr, DeviceRequestTask(sessionless.getUrl(), {}, &sessionless).connectionManager());
}

} // namespace
} // namespace zarvo
