/*
 * Tests the context that stands between a request and its answer. It builds parameters from the
 * query, the posted form and the saved snapshot of a session, and from there the tests follow it
 * into links, rendered templates, served files, redirects and error answers. The templates print
 * the symbols they were given, so the response shows what reached them. Skin and data directory
 * are shared by the suite, and the session store is process-wide, so the tests that save snapshots
 * use session ids of their own.
 */
#include "app/client/impl/magic/magic_context.h"

#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/magic/magic_session_store.h"
#include "app/client/impl/tpt/tpt_template.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/fake_post_data_receiver.h"
#include "support/log_capture.h"
#include "support/magic_requests.h"
#include "support/test_skin.h"
#include "util/data_chunk.h"
#include "util/detailed_message.h"
#include "util/event.h"
#include "util/http_utils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/filesystem.hpp>

#include <fstream>

namespace zarvo {
namespace {

namespace fs = boost::filesystem;

// A skin bundle in the directory that skinBundleDirOverride names, whose
// templates show what the context handed them.
class MagicContextTest : public ::testing::Test, public zarvo_test::MagicRequests
{
protected:
    static void SetUpTestSuite()
    {
        // The static local keeps the directory alive until the process ends, and data_ merely
        // points to it.
        static ConfigurationTestDir data;
        data_ = &data;
        // The return value is the bundle directory, which the driver bundle test needs in order to
        // put a file beside the skins.
        bundles_ = zarvo_test::useTestSkin(
            {{"error.tpt", "H=${_error_header}|P=${prev_url}"},
             {"redirect.tpt", "R=${_url}"},
             {"symbols.tpt",
              "${_self}|${_host}|${_self_noquery}|${_lang}|${_scheme}|${_email}|${a}|${h.k}|${l[0]}|${_version_major}"}},
            "disableLocalDiscovery=1\n");
    }

    // One data directory for all: the process-wide install history lets a
    // skin install only once a minute.
    MagicContextTest() { Environment::accessInstance()->setZarvoUserDataDir(data_->path()); }
    // The path is withdrawn after each test although the directory stays, so that other suites do
    // not inherit it.
    ~MagicContextTest() override { Environment::accessInstance()->setZarvoUserDataDir(""); }


    static std::string bundles_;
    static ConfigurationTestDir* data_;
    // Unlike data_, this directory is new for each test, so files served from it cannot be left
    // over from another one.
    ConfigurationTestDir files_;
};

std::string MagicContextTest::bundles_;
ConfigurationTestDir* MagicContextTest::data_ = nullptr;

TEST_F(MagicContextTest, QueryParametersAndHostedFlag)
{
    auto plain = context("zarvo://self/x?a=1&b=x%20y&a=2");
    // Values are decoded, and of a repeated parameter the last one counts: "a=1" is replaced by
    // "a=2".
    EXPECT_EQ((MagicParameters::SimpleParameters{{"a", "2"}, {"b", "x y"}}), plain->params().getSimpleParameters());
    auto hosted = context("http://127.0.0.1:8081/zarvo/hosted_plugin/x", true);
    // The hosted flag given to the context shows up as the parameter _hosted_plugin, and
    // magicPrefix then builds links below the hosted path.
    EXPECT_EQ("1", hosted->params().get("_hosted_plugin"));
    EXPECT_EQ("http://127.0.0.1:8081/zarvo/hosted_plugin", hosted->magicPrefix());
    EXPECT_EQ("zarvo://self", plain->magicPrefix());
    plain->setUrl("zarvo://self/y");
    EXPECT_EQ("zarvo://self/y", plain->getUrl());
    // Setting another URL does not read its query again, so the parameters of the first URL are
    // still there.
    EXPECT_EQ("2", plain->params().get("a"));
}

TEST_F(MagicContextTest, ARequestJoinsTheSavedSnapshotOfItsSession)
{
    // The snapshot must be in the store before the context is made, because the constructor is
    // what joins the two.
    MagicSessionStore::instance().saveSessionData(
        "ID", std::make_shared<MagicParameters::SimpleParameters>(MagicParameters::SimpleParameters{{"a", "2"}, {"b", "3"}}));
    auto request = context("zarvo://self/discover?_session_id=ID&a=1");
    // The request's own value wins and the snapshot only fills gaps: "a" is 1 from the query and
    // not the saved 2, while "b" comes from the snapshot.
    EXPECT_EQ((MagicParameters::SimpleParameters{{"_session_id", "ID"}, {"a", "1"}, {"b", "3"}}),
              request->params().getSimpleParameters());
    std::string id;
    EXPECT_TRUE(request->getSessionId(id));
    EXPECT_EQ("ID", id);
    // The request already has a session, so joining keeps its id and makes no new one.
    EXPECT_TRUE(request->startOrJoinSession());
    EXPECT_EQ("ID", request->params().get("_session_id"));
}

TEST_F(MagicContextTest, AnEmptySessionIdIsNoSessionAndJoiningMakesOne)
{
    auto request = context("zarvo://self/x?_session_id=&a=1");
    std::string id = "unchanged";
    EXPECT_FALSE(request->getSessionId(id));
    // An empty id does not count, so the URL is still the one requested.
    EXPECT_EQ("zarvo://self/x?_session_id=&a=1", request->getUrl());
    // A session must exist before the checks below make sense, hence the fatal assertions.
    ASSERT_TRUE(request->startOrJoinSession());
    ASSERT_TRUE(request->getSessionId(id));
    EXPECT_EQ(32u, id.size());
    EXPECT_EQ(id, request->params().get("_session_id"));
    // Once there is a session, the URL carries nothing but its id. The parameter "a" disappears
    // from it.
    EXPECT_EQ("zarvo://self/x?_session_id=" + id, request->getUrl());
}

TEST_F(MagicContextTest, UrlsAndLinksCarryTheEncodedSessionId)
{
    // A std::map is walked in key order, so "k" comes before "url" in the links although it is
    // listed second.
    const std::map<std::string, std::string> extra = {{"url", "a b"}, {"k", "&"}};
    const struct
    {
        const char* url;
        const char* self;
        const char* propagation;
        // Without a session the added fields still begin with "&", which gives "?&k=". With a
        // session they follow the id.
        const char* withExtra;
    } rows[] = {
        {"zarvo://self/discover?a=1", "zarvo://self/discover?a=1", "", "?&k=%26&url=a%20b"},
        {"zarvo://self/discover?_session_id=ID&a=1", "zarvo://self/discover?_session_id=ID", "?_session_id=ID",
         "?_session_id=ID&k=%26&url=a%20b"},
        {"zarvo://self/discover?_session_id=ID", "zarvo://self/discover?_session_id=ID", "?_session_id=ID",
         "?_session_id=ID&k=%26&url=a%20b"},
        // A crafted id stays one value in every link.
        {"zarvo://self/d?_session_id=x%26admin%3D1%20y", "zarvo://self/d?_session_id=x%26admin%3D1%20y",
         "?_session_id=x%26admin%3D1%20y", "?_session_id=x%26admin%3D1%20y&k=%26&url=a%20b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        auto request = context(row.url);
        EXPECT_EQ(row.self, request->getUrl());
        EXPECT_EQ(row.propagation, request->getSessionPropagationString());
        EXPECT_EQ(row.withExtra, request->getSessionPropagationString(extra));
        // Feeding the rewritten URL into a second context checks the encoding from the reader's
        // side: both must agree on whether there is an id and on its value.
        auto next = context(request->getUrl());
        std::string before, after;
        EXPECT_EQ(request->getSessionId(before), next->getSessionId(after));
        EXPECT_EQ(before, after) << "the next request decodes the same id";
    }
    // The decoded id contains "&admin=1", yet it stays a single value and sets no parameter of
    // that name.
    auto request = context("zarvo://self/x?_session_id=x%26admin%3D1");
    EXPECT_EQ("x&admin=1", request->params().get("_session_id"));
    EXPECT_FALSE(request->params().isset("admin"));
}

TEST_F(MagicContextTest, RenderedPagesSaveTheSnapshotOfTheirSession)
{
    auto request = context("zarvo://self/x?_session_id=rendered&a=1");
    // The last argument decides what may be saved: "secret", set with true, is missing from the
    // snapshot below, while _hosted_plugin, set with false, is in it.
    request->params().set("secret", "s", true);
    request->params().set("_hosted_plugin", "1", false);
    // No such template exists, which shows that saving does not depend on a page being produced.
    request->renderPluginTemplate("nothing-such.tpt");
    auto snapshot = MagicSessionStore::instance().getSessionData("rendered");
    ASSERT_TRUE(snapshot) << "saved also when rendering fails";
    EXPECT_EQ((MagicParameters::SimpleParameters{{"_hosted_plugin", "1"}, {"_session_id", "rendered"}, {"a", "1"}}),
              *snapshot);
    auto next = context("zarvo://self/y?_session_id=rendered");
    // This URL is not below the hosted path and the context is not flagged as hosted. The prefix
    // comes from the _hosted_plugin value in the joined snapshot.
    EXPECT_EQ("http://127.0.0.1:8081/zarvo/hosted_plugin", context("http://127.0.0.1:8081/y?_session_id=rendered")->magicPrefix())
        << "a joined hosted dialogue links as hosted";
    EXPECT_EQ("1", next->params().get("a"));

    auto none = context("zarvo://self/x?a=1");
    none->renderPluginTemplate("redirect.tpt");
    // A request without a session must not leave its parameters under the empty id, where
    // unrelated requests could find them.
    EXPECT_FALSE(MagicSessionStore::instance().getSessionData(""));
}

TEST_F(MagicContextTest, PostFieldsFollowTheQuery)
{
    LogCapture log;
    // The form repeats "b", and its value replaces the one from the query, while "a" stays and "c"
    // is added.
    zarvo_test::FakePostDataReceiver form(true, "b=p%20ost&c=3", "application/x-www-form-urlencoded");
    MagicContext posted("zarvo://self/x?a=1&b=q", slot(), &form, nullptr, false);
    EXPECT_EQ((MagicParameters::SimpleParameters{{"a", "1"}, {"b", "p ost"}, {"c", "3"}}),
              posted.params().getSimpleParameters());
    EXPECT_EQ(&form, posted.getPostDataReceiver());
    EXPECT_FALSE(log.contains("Could not read post data"));

    // The same kind of body without a content type is not read as a form. The context is still
    // usable with the query's parameters, and the log records the failure.
    zarvo_test::FakePostDataReceiver unreadable(true, "b=p", "");
    MagicContext failed("zarvo://self/x?a=1&b=q", slot(), &unreadable, nullptr, false);
    EXPECT_EQ((MagicParameters::SimpleParameters{{"a", "1"}, {"b", "q"}}), failed.params().getSimpleParameters());
    EXPECT_TRUE(log.contains("Could not read post data"));
}

TEST_F(MagicContextTest, PrefixOfAUrl)
{
    // An ordinary URL keeps only its scheme and gets the host "self". The hosted path must match
    // as a whole segment, so "hosted_pluginx" falls under the ordinary rule, and text that is no
    // URL gives the default prefix.
    const struct
    {
        const char* url;
        const char* prefix;
    } rows[] = {
        {"zarvo://self/x", "zarvo://self"},
        {"https://dev.example/p", "https://self"},
        {"http://127.0.0.1:8081/zarvo/hosted_plugin/x", "http://127.0.0.1:8081/zarvo/hosted_plugin"},
        {"http://127.0.0.1:8081/zarvo/hosted_pluginx", "http://self"},
        {"not a url", "zarvo://self"},
        {"", "zarvo://self"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.prefix, MagicContext::magicPrefix(row.url)) << row.url;
    EXPECT_EQ(defaultMagicPrefix(), MagicContext::magicPrefix("not a url"));
}

TEST_F(MagicContextTest, FilesServedWithTheirMimeType)
{
    fs::create_directories(files_.file("dir.png"));
    // Opening the stream is enough to create an empty file.
    std::ofstream(files_.file("empty.png"));
    std::ofstream(files_.file("x")) << "no extension";
    std::ofstream(files_.file("x.bin")) << "bytes";
    // The length is given because the data contains a zero byte, at which a plain literal would
    // end.
    const std::string image("\x89PNG\0\x01", 6);
    std::ofstream(files_.file("a.png"), std::ios::binary) << image;
    const struct
    {
        std::string dir;
        const char* path;
        // True means that a response was written, even if it is an error page, as for a missing
        // file or an extension without a known type. False leaves response and type untouched, so
        // the caller still has to answer.
        bool answered;
        std::string response; // "(none)": untouched
        const char* mimeType;
    } rows[] = {
        {files_.path(), "../x.png", false, "(none)", "(none)"},
        {files_.path(), "/x.png", false, "(none)", "(none)"},
        {files_.path(), "", false, "(none)", "(none)"},
        {"", "a.png", false, "(none)", "(none)"},
        {files_.path(), "x", false, "(none)", "(none)"},
        {files_.path(), "empty.png", false, "(none)", "(none)"},
        {files_.path(), "dir.png", false, "(none)", "(none)"},
        {files_.path(), "missing.png", true, "H=File Not Found (2000039)|P=", "text/html"},
        {files_.path(), "x.bin", true, "H=", "text/html"},
        {files_.path(), "a.png", true, image, "image/png"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("'") + row.path + "' in '" + row.dir + "'");
        auto request = context("zarvo://dev.example/page");
        EXPECT_EQ(row.answered, request->readMimeObjectToContext(row.dir, row.path));
        // Only the beginning is compared, because error pages go on after the part given in the
        // row. For the image this checks the bytes up to the length expected.
        EXPECT_EQ(row.response, response().substr(0, row.response.size()));
        EXPECT_EQ(row.mimeType, mimeType(*request));
    }
}

TEST_F(MagicContextTest, NotLoggedInRedirectsToTheLoginFormWithTheEncodedUrl)
{
    auto request = context("zarvo://self/x");
    // The last argument is the URL to return to. It goes into the login form's url parameter with
    // "&" and "#" encoded, so its query and fragment are not taken for those of the form.
    request->handleError(Event::NOT_LOGGED_IN, "", "", "zarvo://self/logs?a=1&b=2#f");
    EXPECT_EQ("R=zarvo://self/login/form?url=zarvo%3A%2F%2Fself%2Flogs%3Fa%3D1%26b%3D2%23f", response());
    EXPECT_EQ("text/html", mimeType(*request));
}

TEST_F(MagicContextTest, ErrorsOfJsonPathsAreJsonObjects)
{
    std::string header, body;
    detailedMessage(Event::MISSING_PARAMETERS, header, body, "", TptTemplate::supportLink(2000002, "email"), "email");
    // Either of two things asks for JSON: a request path that ends in ".json", or a detail that is
    // itself a URL ending in ".json".
    for (const auto& urls : {std::make_pair("zarvo://self/x.json", "email"),
                             std::make_pair("zarvo://self/x", "zarvo://dev.example/q.json")}) {
        SCOPED_TRACE(urls.first);
        auto request = context(urls.first);
        request->handleError(Event::MISSING_PARAMETERS, urls.second, "", "");
        // The JSON object is sent as text/html, like the error page.
        EXPECT_EQ("text/html", mimeType(*request));
        EXPECT_EQ(0u, response().find("{\n\t\"error\" : \n\t{\n\t\t\"body\" : \""));
        Json::Value root;
        std::string errors;
        std::istringstream in(response());
        // The parse must succeed before the members can be read, so a failure ends the test here.
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors));
        EXPECT_EQ(1u, root.size());
        EXPECT_EQ(2000002, root["error"]["event"].asInt());
        EXPECT_EQ(urls.second, root["error"]["detail"].asString());
        // The expected header and body were made for the detail "email", so they fit only the
        // first pair.
        if (urls.second == std::string("email")) {
            EXPECT_EQ(header, root["error"]["header"].asString());
            EXPECT_EQ(body, root["error"]["body"].asString());
        }
    }
}

// jsoncpp's default writer: tab indentation, members sorted by key.
std::string goldenJsonError(const std::string& detail)
{
    std::string header, body;
    detailedMessage(Event::MISSING_PARAMETERS, header, body, "", TptTemplate::supportLink(2000002, detail), detail);
    std::string escapedBody;
    // Only quotes are escaped here, so the expected text is right as long as the body holds no
    // backslash or control character.
    for (char c : body)
        escapedBody += c == '"' ? std::string("\\\"") : std::string(1, c);
    return "{\n\t\"error\" : \n\t{\n\t\t\"body\" : \"" + escapedBody + "\",\n\t\t\"detail\" : \"" + detail +
           "\",\n\t\t\"event\" : 2000002,\n\t\t\"header\" : \"Parameter Missing (2000002)\"\n\t}\n}";
}

TEST_F(MagicContextTest, JsonErrorGoldenBytes)
{
    // The query after ".json" does not matter, since it is the path that counts.
    auto request = context("zarvo://self/x.json?a=1");
    request->handleError(Event::MISSING_PARAMETERS, "email", "", "zarvo://self/prev");
    EXPECT_EQ(goldenJsonError("email"), response());
    auto detail = context("zarvo://self/x");
    detail->handleError(Event::MISSING_PARAMETERS, "zarvo://dev.example/q.json", "", "");
    EXPECT_EQ(goldenJsonError("zarvo://dev.example/q.json"), response());

    auto unwritten = context("zarvo://self/x");
    // The value alone is returned, for a caller that writes it by itself. Written with jsoncpp's
    // defaults, it matches the golden text byte for byte.
    const Json::Value value = unwritten->handleErrorJson(Event::MISSING_PARAMETERS, "email", "", "zarvo://self/p");
    EXPECT_EQ(goldenJsonError("email"), Json::writeString(Json::StreamWriterBuilder(), value));
    EXPECT_EQ("(none)", response()) << "handleErrorJson writes nothing";
    EXPECT_EQ("(none)", mimeType(*unwritten));
}

TEST_F(MagicContextTest, OtherErrorsRenderTheErrorPage)
{
    auto request = context("zarvo://self/x");
    request->handleError(Event::MISSING_PARAMETERS, "email", "", "zarvo://self/prev");
    EXPECT_EQ("H=Parameter Missing (2000002)|P=zarvo://self/prev", response());
    // The error texts stay in the request's parameters after rendering, which lets the test read
    // the full body that the template does not print.
    EXPECT_EQ("Parameter Missing (2000002)", request->params().get("_error_header"));
    EXPECT_EQ("zarvo://self/prev", request->params().get("prev_url"));
    std::string header, body;
    detailedMessage(Event::MISSING_PARAMETERS, header, body, "", TptTemplate::supportLink(2000002, "email"), "email");
    EXPECT_EQ(body, request->params().get("_error_body"));

    auto hostile = context("zarvo://self/x");
    // The detail holds a quote and an opening bracket, and the body must contain them only as
    // "&quot;" and "&lt;".
    hostile->handleError(Event::MISSING_PARAMETERS, "a\"<b", "", "");
    const std::string errorBody = hostile->params().get("_error_body");
    EXPECT_EQ(std::string::npos, errorBody.find("a\"<b")) << errorBody;
    EXPECT_NE(std::string::npos, errorBody.find("'a&quot;&lt;b'")) << errorBody;
}

TEST_F(MagicContextTest, DocumentsGetTheBuiltInSymbolsAfterTheParameters)
{
    // The query tries to set _self and _lang. The built-in symbols are set after the parameters,
    // so the page shows the real URL and "en", while the ordinary parameter "a" keeps its value.
    auto request = context("zarvo://dev.example:99/page?_self=evil&_lang=de&a=mine");
    // A map is reached in the template as "h.k" and a list as "l[0]".
    request->params().set("h", std::map<std::string, std::string>{{"k", "hashed"}});
    request->params().set("l", std::list<std::string>{"one"});
    // Setting _email directly does not help either: the page shows it as empty.
    request->params().set("_email", "spoofed", false);
    std::string path;
    ASSERT_TRUE(MagicContext::qualifySkinFileName("zarvo", "templates/symbols.tpt", path));
    request->renderPluginTemplate("symbols.tpt");
    // The form without the query also loses the port, so "dev.example:99" becomes "dev.example".
    EXPECT_EQ("zarvo://dev.example:99/page?_self=evil&_lang=de&a=mine|dev.example|zarvo://dev.example/page|en|zarvo||mine|"
              "hashed|one|4",
              response());
    EXPECT_TRUE(fs::exists(path));

    // With no host in the URL there is nothing to replace the request's own _host value, so that
    // value remains.
    auto noHost = context("zarvo:///page?_host=spoofed");
    noHost->renderPluginTemplate("symbols.tpt");
    EXPECT_EQ(0u, response().find("zarvo:///page?_host=spoofed|spoofed|")) << "an empty host sets no \"_host\"";
}

TEST_F(MagicContextTest, SkinsInstallFromTheBundleDirectory)
{
    // The scheme selects the skin: rendering for a "custom" URL installs a skin directory of that
    // name, which the next check looks for.
    auto custom = context("custom://dev.example/page");
    custom->renderPluginTemplate("redirect.tpt");
    EXPECT_TRUE(fs::exists(data_->path() + "/skins/custom/templates/version.tpt"));
    auto request = context("zarvo://self/x");
    request->redirect("zarvo://self/y");
    EXPECT_EQ("R=zarvo://self/y", response());

    auto missing = context("zarvo://self/x");
    // A missing template still gives the browser an answer, an HTML text that names the problem.
    missing->renderPluginTemplate("nothing.tpt");
    EXPECT_EQ("text/html", mimeType(*missing));
    EXPECT_NE(std::string::npos, response().find("Could not find template")) << response();
}

TEST_F(MagicContextTest, DefaultDriverBundleBesideTheSkins)
{
    // The preset text shows that a failed lookup does not touch the caller's string.
    std::string url = "unchanged";
    EXPECT_FALSE(MagicContext::getDefaultHtmlDdAsFileUrl("zarvo://dev.example/", url));
    EXPECT_FALSE(MagicContext::getDefaultHtmlDdAsFileUrl("no url", url));
    EXPECT_EQ("unchanged", url);
    // The temporary stream closes at once, so the file exists before the lookup that expects it.
    std::ofstream(bundles_ + "/default_html_dd.zip") << "zip";
    EXPECT_TRUE(MagicContext::getDefaultHtmlDdAsFileUrl("zarvo://dev.example/", url));
    EXPECT_EQ("file://" + bundles_ + "/default_html_dd.zip", url);
    // The bundle directory is shared by the suite, so the file is removed again.
    fs::remove(bundles_ + "/default_html_dd.zip");
    std::string dir;
    // The skin "any" is not among the bundles by name, yet the configured directory is returned.
    ASSERT_TRUE(MagicContext::getSkinBundleSourceDir("any", dir));
    EXPECT_EQ(bundles_, dir);
}

TEST_F(MagicContextTest, TheLastDocumentWinsAndUserPathsAreChecked)
{
    auto request = context("zarvo://self/x");
    // Writing twice replaces the first document and its type; nothing is appended.
    request->writeDocument("first", "text/plain");
    request->writeDocument("second", "application/json");
    EXPECT_EQ("second", response());
    EXPECT_EQ("application/json", mimeType(*request));
    EXPECT_TRUE(slot()->isLast());
    // A path must be relative, not empty and free of "..". A single dot passes.
    for (const char* good : {"a", ".", "logs/x.txt"})
        EXPECT_TRUE(request->isValidUserPath(good)) << good;
    for (const char* bad : {"", "/a", "a/../b", ".."})
        EXPECT_FALSE(request->isValidUserPath(bad)) << bad;
}

TEST_F(MagicContextTest, ARedirectTargetCannotLeaveItsAttribute)
{
    // Characters that could end an attribute or open a tag are percent-encoded, as are blanks and
    // control bytes. An escape that is already there stays as it is: "%22" does not become
    // "%2522".
    const struct
    {
        std::string url;
        std::string target;
    } rows[] = {
        {"zarvo://self/y?a=1&b=%22#top", "zarvo://self/y?a=1&b=%22#top"},
        {"http://dev/\"><script>alert(1)</script>", "http://dev/%22%3E%3Cscript%3Ealert(1)%3C/script%3E"},
        {"http://dev/a b'`", "http://dev/a%20b%27%60"},
        {std::string("http://dev/\r\n\x7f\x01", 15), "http://dev/%0D%0A%7F%01"},
        // Bytes from 0x80 on stand in attributes as they are.
        {"http://d\xc3\xa9v/", "http://d\xc3\xa9v/"},
    };
    for (const auto& row : rows) {
        // The context is new for each row, so a target cannot carry over from the previous
        // redirect.
        auto request = context("zarvo://self/logout");
        request->redirect(row.url);
        EXPECT_EQ("R=" + row.target, response()) << row.url;
    }
}

} // namespace
} // namespace zarvo
