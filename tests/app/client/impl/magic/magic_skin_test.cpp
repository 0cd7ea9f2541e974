/*
 * Renders pages and reads images through a request's MagicContext to check which skin supplies
 * each file. The URL's scheme names the skin; its bundle is unpacked from the resource directory
 * into the data directory on first use, and the "zarvo" skin stands in for whatever is missing.
 * The earlier tests build small bundles of their own, the later ones switch to the build's default
 * skin and check that its templates render and show foreign values as text. Many tests read the
 * log too, since the same page can come about in different ways.
 */
#include "app/client/impl/magic/magic_context.h"

#include "app/client/impl/magic/commands/show_template_magic_command.h"
#include "app/client/impl/tpt/tpt_template.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/magic_requests.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/zip_builder.h"
#include "util/data_chunk.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include <fstream>
#include <iterator>
#include <map>

namespace zarvo {
namespace {

namespace fs = boost::filesystem;

// Skins on a fresh data directory, installed from bundles below a resource
// directory of the test's own (or the build's default one).
class MagicSkinTest : public ::testing::Test, public zarvo_test::MagicRequests
{
protected:
    static void SetUpTestSuite()
    {
        // Every install runs: the re-download throttle would skip a skin
        // that an earlier test of this program installed elsewhere.
        zarvo_test::readTestConfiguration("deviceDriverInstallation=always\ndisableLocalDiscovery=1\n"
                                          "logSetting=*.all\n");
    }
    MagicSkinTest()
    {
        // Both paths are process-wide settings, so they are set for each test and reset in the
        // destructor.
        Environment::accessInstance()->setZarvoUserDataDir(data_.path());
        Environment::accessInstance()->setStaticResourceDir(resources_.path());
    }
    ~MagicSkinTest() override
    {
        Environment::accessInstance()->setZarvoUserDataDir("");
        Environment::accessInstance()->setStaticResourceDir("");
    }

    void bundle(const std::string& skin, const std::vector<zarvo_test::ZipMember>& members)
    {
        fs::create_directories(resources_.file("skins/" + skin));
        // Member names are relative to the skin's own directory: "templates/part.tpt" of "custom"
        // ends up as skins/custom/templates/part.tpt below the data directory. A failed assertion
        // leaves just this helper, not the calling test.
        ASSERT_TRUE(zarvo_test::writeZip(resources_.file("skins/" + skin + "/skin.zip"), members));
    }

    ConfigurationTestDir data_;
    ConfigurationTestDir resources_;
    LogCapture log_;
};

TEST_F(MagicSkinTest, AnInstalledSkinLackingAFileServesTheDefaultSkinsFile)
{
    // Only "zarvo" has page.tpt, while both skins have part.tpt, so the response shows where each
    // piece came from.
    bundle("zarvo", {{"templates/version.tpt", "1"}, {"templates/page.tpt", "default page @include('part.tpt')"},
                     {"templates/part.tpt", "default part"}});
    bundle("custom", {{"templates/version.tpt", "1"}, {"templates/part.tpt", "custom part"}});
    // The first pass finds the skin missing and installs it; the second finds it installed. Both
    // end at the default skin's page, so the log line is what tells them apart.
    for (const char* installed : {"custom skin not installed - install or use default",
                                  "skin installed but does not provide requested file - try default"}) {
        SCOPED_TRACE(installed);
        // Without this, lines from the first pass could satisfy the second.
        log_.clear();
        auto request = context("custom://dev.example/x");
        request->renderPluginTemplate("page.tpt");
        EXPECT_EQ("default page custom part", response()) << "the include directory stays the custom skin's";
        EXPECT_TRUE(log_.contains(installed));
        EXPECT_TRUE(fs::exists(data_.file("skins/custom/templates/part.tpt")));
    }
}

TEST_F(MagicSkinTest, ASkinWithoutBundleIsServedByTheDefaultSkin)
{
    bundle("zarvo", {{"templates/version.tpt", "1"}, {"templates/page.tpt", "default page"},
                     {"templates/basestation.txt", "\tportal.example \r\n"}, {"images/logo.png", "PNG"}});
    // No bundle was built for this scheme, so its installation cannot succeed.
    auto request = context("nobundle://dev.example/x");
    request->renderPluginTemplate("page.tpt");
    EXPECT_EQ("default page", response());
    EXPECT_EQ("text/html", mimeType(*request));
    EXPECT_TRUE(log_.contains("custom skin not installed - install or use default"));
    // The failed installation leaves no empty directory behind.
    EXPECT_FALSE(fs::exists(data_.file("skins/nobundle")));

    std::string host;
    // The host comes from the default skin's basestation.txt, without the tab, space and line end
    // around it.
    EXPECT_TRUE(request->getBasestation(host));
    EXPECT_EQ("portal.example", host);
    std::string text = "unchanged";
    // A failed read leaves the caller's text as it was.
    EXPECT_FALSE(request->readTemplateFile("missing.txt", text));
    EXPECT_EQ("unchanged", text);

    // A new request, so the document and MIME type checked below are not those of the page
    // rendered above.
    auto image = context("nobundle://dev.example/x");
    EXPECT_TRUE(image->readPluginImageFileToContext("logo.png"));
    EXPECT_EQ("PNG", response());
    EXPECT_EQ("image/png", mimeType(*image));
    auto missing = context("nobundle://dev.example/x");
    EXPECT_FALSE(missing->readPluginImageFileToContext("missing.png"));
    EXPECT_EQ("(none)", response());
    EXPECT_TRUE(log_.contains("Cannot read file from skin bundle images/missing.png - either an invalid file was "
                              "specified or bundle could not be installed, see log above for details"));
}

TEST_F(MagicSkinTest, ABundleCannotWriteOutsideItsSkinDirectory)
{
    bundle("zarvo", {{"templates/version.tpt", "1"}, {"templates/page.tpt", "default page"}});
    // Unpacked as named, the last member would land in skins/escape.txt, one level above
    // skins/slip. The two members before it are ordinary.
    bundle("slip", {{"templates/version.tpt", "1"}, {"templates/page.tpt", "slipped"}, {"../escape.txt", "out"}});
    auto request = context("slip://dev.example/x");
    request->renderPluginTemplate("page.tpt");
    // One bad member rejects the whole bundle, so even its valid page.tpt is not served.
    EXPECT_EQ("default page", response());
    EXPECT_TRUE(log_.contains("Could not install skin bundle"));
    EXPECT_FALSE(fs::exists(data_.file("skins/escape.txt")));
    EXPECT_FALSE(fs::exists(data_.file("escape.txt")));
    // version.tpt comes before the bad member in the bundle, so its absence shows that no
    // half-installed skin stays behind.
    EXPECT_FALSE(fs::exists(data_.file("skins/slip/templates/version.tpt")));
}

TEST_F(MagicSkinTest, NoSkinAtAllGivesTheMissingTemplatePage)
{
    // No bundle exists here, not even the default one, so the page cannot come from a template.
    auto request = context("zarvo://self/x");
    request->renderPluginTemplate("page.tpt");
    EXPECT_EQ("text/html", mimeType(*request));
    EXPECT_NE(std::string::npos, response().find("Could not find template")) << response();
    EXPECT_TRUE(log_.contains("Could not install skin - see log above for details"));
}

// The default skin of the build's resource directory, on a fresh data
// directory: the first page unpacks it and renders from it.
TEST_F(MagicSkinTest, TheFirstPageInstallsTheDefaultSkin)
{
    // Takes back the constructor's setting; it has to happen before the first render, which
    // installs the skin.
    Environment::accessInstance()->setStaticResourceDir("");
    auto request = context("zarvo://self/test");
    request->renderPluginTemplate("test_page.tpt");
    EXPECT_NE(std::string::npos, response().find("<h1>Zarvo ")) << response();
    EXPECT_TRUE(fs::exists(data_.file("skins/zarvo/templates/version.tpt")));
    auto error = context("zarvo://self/test");
    // The quote and the "<" in the URL would break out of an attribute or open a tag if the error
    // page showed them raw.
    error->handleError(2000039, "zarvo://self/a\"<b", "", "");
    EXPECT_NE(std::string::npos, response().find("<h1>Error!</h1>")) << response();
    EXPECT_EQ(std::string::npos, response().find("a\"<b")) << response();
    EXPECT_NE(std::string::npos, response().find("a&quot;&lt;b")) << response();
    auto image = context("zarvo://self/test");
    EXPECT_TRUE(image->readPluginImageFileToContext("logo.png"));
    // PNG files begin with these four bytes. The hex escape ends before "P", which is not a hex
    // digit.
    EXPECT_EQ("\x89PNG", response().substr(0, 4));
}

// Every template of the build's default skin renders without a template
// error, its include rule included.
TEST_F(MagicSkinTest, TheDefaultSkinsTemplatesRender)
{
    Environment::accessInstance()->setStaticResourceDir("");
    // Rendered only for its side effect: it installs the skin, so the directory below exists.
    context("zarvo://self/test")->renderPluginTemplate("version.tpt");
    const std::string templates = data_.file("skins/zarvo/templates");
    int rendered = 0;
    for (const auto& entry : fs::directory_iterator(templates)) {
        if (entry.path().extension() != ".tpt")
            continue;
        SCOPED_TRACE(entry.path().string());
        TPT::Symbols symbols(true);
        symbols.set("_url", "zarvo://self/x");
        symbols.set("_error_header", "Header");
        symbols.set("_error_body", "<b>Body</b>");
        // A hash where a page's template has one: the help page's commands.
        symbols.set("commands", std::map<std::string, std::string>{{"/help", "Show help"}});
        std::string output;
        // The last argument is the directory in which the template's includes are looked up.
        TptTemplate(entry.path().string()).render(symbols, output, templates);
        EXPECT_EQ(std::string::npos, output.find("Error(s) when patching template")) << output;
        // A "${" left in the output would be a symbol that was not replaced.
        EXPECT_EQ(std::string::npos, output.find("${")) << output;
        ++rendered;
    }
    // Keeps the test from passing on a directory with few or no templates.
    EXPECT_LE(4, rendered);
}

// A scheme from the configuration is not checked as a request's is: the
// discovery page shows it as text, and device names as URL parts.
TEST_F(MagicSkinTest, TheDiscoveryPageShowsTheSchemeAsText)
{
    Environment::accessInstance()->setStaticResourceDir("");
    context("zarvo://self/test")->renderPluginTemplate("version.tpt");
    TPT::Symbols symbols(true);
    // Put raw into the link, this scheme would close the href attribute and the tag and start a
    // new one.
    symbols.set("_scheme", "\"><b");
    symbols.set("devices", std::vector<std::string>{"dev1.example", "a\"<b"});
    std::string page;
    TptTemplate(data_.file("skins/zarvo/templates/discover.tpt")).render(symbols, page, "");
    // The same device name is escaped in two ways: a"<b becomes a%22%3Cb inside the address and
    // a&quot;&lt;b as the link's text. The scheme is HTML-escaped, not percent-encoded.
    EXPECT_NE(std::string::npos, page.find("<li><a href=\"&quot;&gt;&lt;b://dev1.example/\">dev1.example</a></li>\n"
                                           "<li><a href=\"&quot;&gt;&lt;b://a%22%3Cb/\">a&quot;&lt;b</a></li>"))
        << page;
}

// Every value that a page of the default skin shows can come from the
// request (/show_template renders any of them with the request's values):
// quotes and tags in it reach the page as text.
TEST_F(MagicSkinTest, TheDefaultSkinsPagesShowRequestValuesAsText)
{
    Environment::accessInstance()->setStaticResourceDir("");
    context("zarvo://self/test")->renderPluginTemplate("version.tpt");
    // Holds both kinds of quote, since either may delimit an attribute, and a tag name unlikely to
    // occur in a page by itself.
    const std::string marker = "%22%27%3Czq%3E";
    // Finds the symbol name after "${", "@html(" or "@url(" and captures it alone: "@html(title"
    // gives "title".
    const boost::regex symbol(R"((?:\$\{|@html\(|@url\()([A-Za-z_][A-Za-z0-9_]*))");
    ShowTemplateMagicCommand command;
    int pages = 0;
    for (const auto& entry : fs::directory_iterator(data_.file("skins/zarvo/templates"))) {
        if (entry.path().extension() != ".tpt")
            continue;
        // Reads the template's source, not its output, because the symbol names are gone once it
        // is rendered.
        std::ifstream in(entry.path().string());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string url = "zarvo://self/show_template?name=" + entry.path().filename().string();
        // Gives each symbol found the marker as a request parameter, for example
        // "&_scheme=%22%27%3Czq%3E". A symbol used twice is added twice with the same value.
        for (boost::sregex_iterator it(text.begin(), text.end(), symbol), end; it != end; ++it)
            url += "&" + (*it)[1].str() + "=" + marker;
        SCOPED_TRACE(url);
        const Answer answer = run(command, url);
        // A page that failed to render would hold no raw marker either, so success is checked
        // first.
        EXPECT_TRUE(answer.result);
        // The marker is "'<zq> once decoded: any raw piece of it is a fault.
        for (const char* raw : {"\"'", "'<", "<zq", "zq>"})
            EXPECT_EQ(std::string::npos, answer.document.find(raw)) << raw << " in " << answer.document;
        ++pages;
    }
    // The checks above say nothing if the loop finds no templates, hence the lower bound.
    EXPECT_LE(20, pages);
}

} // namespace
} // namespace zarvo
