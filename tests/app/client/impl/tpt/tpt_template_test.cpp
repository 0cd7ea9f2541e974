/*
 * Renders template files written to a test's own directory and checks the output, or the error
 * page that takes its place when a template is missing or faulty. A test creates its files with
 * write(), fills symbols_ as needed and calls render(), which builds a TptTemplate for the one
 * path. The links on an error page follow the process-wide URL scheme, so tests that change the
 * scheme set it back to "zarvo" before they end.
 */
#include "app/client/impl/tpt/tpt_template.h"

#include "base/configuration.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/sockets_test_config.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace {

// An expected error page is this text, the message and kPageEnd, in that order.
const std::string kPageStart = "<html><body><h1>An error occurred</h1><p>";
// Holds only while the scheme is "zarvo", which both links spell out.
const std::string kPageEnd =
    "</p><p>Please contact your device vendor for support and report this error. "
    "<a href=\"zarvo://self/discover\">Go back</a> or "
    "<a href=\"zarvo://self/discover\">check for local devices</a>.";

class TptTemplateTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration(""); }

    // Makes the directories in between, so that a test can lay out a whole skin. Binary mode keeps
    // line ends as given, and the stream is a temporary that closes at the end of its statement,
    // so the file is complete before its path is returned.
    std::string write(const std::string& relative, const std::string& content)
    {
        const boost::filesystem::path path = boost::filesystem::path(dir_.path()) / relative;
        boost::filesystem::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << content;
        return path.string();
    }

    // Uses the fixture's symbols, which stay as they are between two renders in one test.
    std::string render(const std::string& path, const std::string& includePath = "")
    {
        std::string output;
        zarvo::TptTemplate(path).render(symbols_, output, includePath);
        return output;
    }

    zarvo::ConfigurationTestDir dir_;
    TPT::Symbols symbols_{true};
};

TEST_F(TptTemplateTest, RendersFormsAndListPages)
{
    const std::string page = write("skin/templates/list.tpt",
                                   "<table>\n"
                                   "@foreach row (rows) {\n"
                                   "  <tr><td>${row.name}</td>@if (row.on) {<td>on</td>}</tr>\n"
                                   "}\n"
                                   "</table>\n");
    // Two pushes to one name make a list of two rows. The "0" in the second counts as false, so
    // the fan gets no "on" cell. The lines that hold only the loop's head and its closing brace
    // leave no line in the output.
    symbols_.push("rows", std::map<std::string, std::string>{{"name", "lamp"}, {"on", "1"}});
    symbols_.push("rows", std::map<std::string, std::string>{{"name", "fan"}, {"on", "0"}});
    EXPECT_EQ("<table>\n  <tr><td>lamp</td><td>on</td></tr>\n  <tr><td>fan</td></tr>\n</table>\n", render(page));
}

TEST_F(TptTemplateTest, ErrorPages)
{
    zarvo::LogCapture log;
    const std::string missing = dir_.file("missing.tpt");
    EXPECT_EQ(kPageStart + "Could not find template: " + missing + kPageEnd, render(missing));

    // The faulty statement stands on the second line, which the message must name. The page shows
    // the message with its special characters escaped, the log as plain text.
    const std::string broken = write("broken.tpt", "a\n@next\n");
    EXPECT_EQ(kPageStart + "Error(s) when patching template " + broken + ": <p><ul>\n" +
                  "<li>Syntax error at line 2 near &lt;next&gt; &#39;@next&#39;</li>\n</ul></p>" + kPageEnd,
              render(broken));
    EXPECT_TRUE(log.contains("Error when patching TPT template: Syntax error at line 2 near <next> '@next'"));

    // A warning is enough to replace the output: the word "text" after the statement does not
    // appear on the page.
    const std::string warning = write("warning.tpt", "@unset(a, 1)text");
    EXPECT_EQ(kPageStart + "Error(s) when patching template " + warning + ": <p><ul>\n" +
                  "<li>Warning: @unset takes only an id parameter at line 1</li>\n</ul></p>" + kPageEnd,
              render(warning));
    EXPECT_TRUE(log.contains("Template error: Error(s) when patching template " + warning));
}

// Paths and errors quote names and templates that may come from a request or
// a device's driver: they reach the page as text.
TEST_F(TptTemplateTest, ErrorPagesShowPathsAndErrorsAsText)
{
    const std::string missing = dir_.file("<img src=x onerror=alert(1)>.tpt");
    EXPECT_EQ(kPageStart + "Could not find template: " + dir_.file("&lt;img src=x onerror=alert(1)&gt;.tpt") + kPageEnd,
              render(missing));

    // Here both the file's name and the quoted piece of the template carry special characters, and
    // each must come out escaped.
    const std::string broken = write("\"q'.tpt", "@html '<script>x'");
    EXPECT_EQ(kPageStart + "Error(s) when patching template " + dir_.file("&quot;q&#39;.tpt") + ": <p><ul>\n" +
                  "<li>Syntax error, parameters must be enclosed in parenthesis at line 1 near &lt;string&gt; "
                  "&#39;&lt;script&gt;x&#39;</li>\n</ul></p>" + kPageEnd,
              render(broken));
}

// The path exists, so this is not treated like a missing template and gives no error page.
TEST_F(TptTemplateTest, ADirectoryRendersAsTheEmptyText)
{
    boost::filesystem::create_directories(dir_.file("dir.tpt"));
    EXPECT_EQ("", render(dir_.file("dir.tpt")));
}

// An include is looked for in the given path, in the page's own directory and in the "static"
// directory beside "templates". "part.tpt" exists in the first two, and the given path wins;
// without that path the page's own copy is used.
TEST_F(TptTemplateTest, IncludePathsInOrder)
{
    write("extra/part.tpt", "extra");
    write("skin/templates/part.tpt", "own");
    write("skin/templates/only_own.tpt", "own only");
    write("skin/static/style.tpt", "static");
    const std::string page =
        write("skin/templates/page.tpt", "@include('part.tpt') @include('only_own.tpt') @include('style.tpt')");
    EXPECT_EQ("extra own only static", render(page, dir_.file("extra")));
    EXPECT_EQ("own own only static", render(page));

    // This skin has no "static" directory, so the include finds nothing and the error page is the
    // result.
    const std::string bare = write("bare/templates/page.tpt", "@include('style.tpt')");
    EXPECT_EQ(0u, render(bare).find(kPageStart + "Error(s) when patching template")) << "no sibling static";
}

TEST_F(TptTemplateTest, TraceLine)
{
    zarvo::PacketLogLevel debug(zarvo::Log::DEFAULT, zarvo::LogMask::debug);
    zarvo::LogCapture log;
    const std::string page = write("skin/templates/page.tpt", "x");
    render(page, "inc");
    // The page's own directory follows the given path. No "static" directory was made in this
    // test, so the line ends with these two.
    EXPECT_TRUE(log.contains("Rendering TPT document: " + page + ", include path: [inc], [" + dir_.file("skin/templates") +
                             "]"));
}

// Its way back needs no script: the start page under the web UI's scheme.
TEST_F(TptTemplateTest, ErrorPagesGoBackToTheStartPage)
{
    zarvo::Configuration::instance->forceUrlScheme("other");
    std::string output;
    zarvo::TptTemplate::templateError("x", output);
    // Set back before the checks, which need only the finished text.
    zarvo::Configuration::instance->forceUrlScheme("zarvo");
    EXPECT_NE(std::string::npos, output.find("<a href=\"other://self/discover\">Go back</a>")) << output;
    EXPECT_EQ(std::string::npos, output.find("javascript:")) << output;
}

TEST_F(TptTemplateTest, SupportLinkEncodesTheDetails)
{
    // Left as it is, the "&" in the details would end that parameter and make "b" one of its own.
    EXPECT_EQ("<a href=\"zarvo://self/prompt_submit_report?error_code=42&details=a%26b\">Support</a>",
              zarvo::TptTemplate::supportLink(42, "a&b"));
    EXPECT_EQ(std::string::npos, zarvo::TptTemplate::supportLink(1, "\"><script>").find("<script"));
    // A scheme from the configuration file is not checked as a request's is.
    zarvo::Configuration::instance->forceUrlScheme("a\"><b");
    // The scheme stands at the start of the link and cannot be percent-encoded there, so it is
    // escaped as HTML: its quote and brackets neither end the attribute nor open a tag.
    EXPECT_EQ("<a href=\"a&quot;&gt;&lt;b://self/prompt_submit_report?error_code=1&details=\">Support</a>",
              zarvo::TptTemplate::supportLink(1, ""));
    zarvo::Configuration::instance->forceUrlScheme("zarvo");
}

TEST_F(TptTemplateTest, DebugDumpLogsTheLines)
{
    zarvo::PacketLogLevel debug(zarvo::Log::DEFAULT, zarvo::LogMask::debug);
    zarvo::LogCapture log;
    const std::string page = write("dump.tpt", "first line\nsecond\n");
    zarvo::TptTemplate::debugDumpTemplate(page);
    EXPECT_TRUE(log.contains("===== Dumping template " + page + ":"));
    EXPECT_TRUE(log.contains("second"));
    EXPECT_TRUE(log.contains("===== (end of template dump)"));
    // A file that cannot be opened only leaves a line in the log.
    zarvo::TptTemplate::debugDumpTemplate(dir_.file("none.tpt"));
    EXPECT_TRUE(log.contains("Could not open template " + dir_.file("none.tpt")));
}

// Endless recursion and an endless loop. The loop writes a mebibyte a pass,
// so that the output limit ends it after seventeen passes rather than the
// loop limit after a million (half a minute under the sanitizers); the
// engine's own tests check each limit.
TEST_F(TptTemplateTest, HostileTemplatesGiveTheErrorPage)
{
    // The macro calls itself without end, and the loop comes after it in the same template.
    const std::string page = write("hostile.tpt", "@macro(f) {@f()}@f()@while (1) {@lpad('x', 1048576)}");
    const std::string output = render(page);
    EXPECT_EQ(0u, output.find(kPageStart + "Error(s) when patching template"));
    // Both messages are on the one page, so hitting the nesting limit did not end the rendering:
    // the loop still ran, up to its own limit.
    EXPECT_NE(std::string::npos, output.find("Error: nesting too deep at line 1")) << output;
    EXPECT_NE(std::string::npos, output.find("Error: output limit reached at line 1")) << output;
}

} // namespace
