// Headless Chromium, as the web UI's browser tests run it: inside the
// loopback-only namespace of netns_run.sh, with a profile and HOME of its
// own, no first-run pages, no background traffic and no component updates.
// It loads a page and runs the page's script.
#include "app/quennic/quennic_child.h"

#include "support/headless_browser.h"
#include "support/startup_external_peer.h"
#include "support/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace zarvo {
namespace {

const char* const headlessChromium = zarvo_test::HeadlessBrowser::program;

// A cold start of the browser under a loaded 2-core machine takes a few seconds.
constexpr auto browserLimit = std::chrono::seconds(60);

TEST(BrowserSmoke, RunsAPageScriptInsideTheLoopbackOnlyNamespace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the browser runs in a private network namespace";
    ASSERT_EQ(access(headlessChromium, X_OK), 0)
        << headlessChromium << " is missing: bash scripts/install-deps.sh --with-tests installs chromium-headless-shell";

    test::QuennicChild browser;
    const std::string page = browser.home().file("smoke.html");
    writeFile(page, "<!doctype html><html><body><p id=\"result\">no script ran</p>"
                    "<script>document.getElementById('result').textContent = 'script ran';</script>"
                    "</body></html>");
    ASSERT_TRUE(browser.startProgram({ZARVO_NETNS_RUN, headlessChromium, "--no-sandbox",
                                      "--user-data-dir=" + browser.home().file("profile"), "--no-first-run",
                                      "--disable-background-networking", "--disable-component-update",
                                      "--dump-dom", "file://" + page}));
    const std::optional<int> code = browser.waitExit(browserLimit);
    browser.kill();

    ASSERT_TRUE(code.has_value()) << "the browser did not end within the limit; its output:\n" << browser.err();
    EXPECT_EQ(*code, 0) << browser.err();
    EXPECT_THAT(browser.out(), testing::HasSubstr("<p id=\"result\">script ran</p>")) << browser.err();
}

} // namespace
} // namespace zarvo
