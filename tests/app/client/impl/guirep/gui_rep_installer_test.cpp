/*
 * Runs real installations of GUI bundles from a local test server or a file URL into a temporary
 * directory, and checks when a bundle is fetched, skipped, retried or replaced by a fallback. A
 * test sets the mode and timeout in the configuration, builds a descriptor that points at the
 * server, and calls the installer. It then judges the result by the return value, the installed
 * flag, the requests the server saw and the log. Each call uses a fresh installer object, so
 * throttling between calls rests on history shared by the whole process, and bundles need distinct
 * hosts to stay independent.
 */
#include "app/client/impl/guirep/gui_rep_installer.h"

#include "app/client/impl/guirep/plugin_skin_descriptor.h"
#include "app/client/impl/uzarvo/html_device_driver_descriptor.h"
#include "base/configuration.h"
#include "support/bundle_server_fixture.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/zip_builder.h"
#include "util/event.h"
#include "util/file_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zarvo {
namespace {

constexpr time_t installerServedAt = 1700000000;

class GuiRepInstallerTest : public zarvo_test::BundleServerTest
{
protected:
    void SetUp() override
    {
        BundleServerTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so a skip
        // has to be checked here before going on.
        if (IsSkipped())
            return;
        ASSERT_TRUE(zarvo_test::writeZip(bundle_, {{"zarvo/uzarvo_queries.xml", "<queries/>"},
                                                   {"static/index.html", "page"}}));
    }
    // Puts the process-wide settings back, so that the other tests run with automatic mode and 60
    // seconds whatever the last row set.
    ~GuiRepInstallerTest() override { configure("automatic", "60"); }

    static void configure(const std::string& mode, const std::string& timeout)
    {
        Configuration::instance->updateItem(1, "deviceDriverInstallation=" + mode);
        Configuration::instance->updateItem(2, "htmlDeviceDriverCacheTimeout=" + timeout);
    }

    // Each case installs a bundle of its own host, so the process-wide
    // history of one case never throttles another.
    BundleDescriptorPtr descriptorFor(const std::string& host, const std::string& path)
    {
        // The host names the bundle and its directory under html_dd, while the override sends the
        // download to the test server.
        return HtmlDeviceDriverDescriptor::createForUrlWithOverride("zarvo://" + host + "/", "",
                                                                    server_->url(path));
    }
    size_t downloadsOf(const std::string& path)
    {
        size_t count = 0;
        // Adds 1 for each request line that starts with this path and a query. The question mark
        // closes the path, so a longer path with the same beginning is not counted; a request
        // without a query is not counted either.
        for (const std::string& line : server_->requests())
            count += line.find("GET " + path + "?") == 0;
        return count;
    }

    // Static, so the numbers go on when the tests are repeated in one process and no host meets
    // its own earlier history.
    static int case_;
    ConfigurationTestDir base_;
    ConfigurationTestDir scratch_;
    // Built from scratch_, so it must stay declared after it.
    const std::string bundle_ = scratch_.file("b.zip");
    LogCapture log_;
};

int GuiRepInstallerTest::case_ = 0;

TEST_F(GuiRepInstallerTest, PolicyDecidesWhetherTheBundleIsFetched)
{
    // A skipped installation still returns true; only the installed flag, the download count and
    // the log tell it from a real one. An unknown mode is throttled just like automatic, while
    // force and the always mode get past the throttle. The row with timeout 0 pauses 1100 ms
    // because the history counts whole seconds and needs more than 0 of them to have passed.
    const struct
    {
        const char* mode;
        const char* timeout;
        bool installedBefore;   // a first installation right before, in the same mode
        int pauseMs;            // between that one and the one under test
        bool force;
        size_t downloads;       // by the installation under test
        bool installed;
        const char* logLine;
    } rows[] = {
        {"automatic", "60", false, 0, false, 1, true, "GUI bundle installed"},
        {"automatic", "60", true, 0, false, 0, false, "too little time passed since previous download"},
        {"unknown-mode", "60", true, 0, false, 0, false, "too little time passed since previous download"},
        {"automatic", "60", true, 0, true, 1, true, "GUI bundle installed"},
        {"always", "60", true, 0, false, 1, true, "GUI bundle installed"},
        {"automatic", "0", true, 1100, false, 1, true, "GUI bundle installed"},
        {"never", "60", false, 0, false, 0, false, "Bundle installation skipped due to configuration setting"},
    };
    for (const auto& row : rows) {
        const std::string path = "/case" + std::to_string(++case_) + ".zip";
        SCOPED_TRACE(std::string(row.mode) + " " + path);
        server_->serveFile(path, bundle_, installerServedAt);
        configure(row.mode, row.timeout);
        const BundleDescriptorPtr descriptor = descriptorFor("case" + std::to_string(case_) + ".example", path);
        int code = 0;
        std::string text;
        bool installed = false;
        if (row.installedBefore) {
            ASSERT_TRUE(GuiRepInstaller().install(base_.path(), descriptor, code, text, installed, false));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(row.pauseMs));
        // Taken after the first installation, so only the one under test is counted: a refetch
        // moves the total from 1 to 2 and gives 1.
        const size_t before = downloadsOf(path);
        // The first installation logs the same success line, which would otherwise satisfy the
        // check below.
        log_.clear();
        installed = false;
        EXPECT_TRUE(GuiRepInstaller().install(base_.path(), descriptor, code, text, installed, row.force));
        EXPECT_EQ(row.downloads, downloadsOf(path) - before);
        EXPECT_EQ(row.installed, installed);
        EXPECT_TRUE(log_.contains(row.logLine)) << row.logLine;
    }
}

TEST_F(GuiRepInstallerTest, FailedAttemptsAreNotThrottled)
{
    const BundleDescriptorPtr descriptor = descriptorFor("failing.example", "/missing.zip");
    int code = 0;
    std::string text;
    bool installed = false;
    EXPECT_FALSE(GuiRepInstaller().install(base_.path(), descriptor, code, text, installed, false));
    EXPECT_EQ(Event::GUIREP_DOWNLOAD_FAIL, code);
    EXPECT_TRUE(log_.contains("GUI bundle installation failed"));
    // Runs at once with the same descriptor and without force. The count of 2 shows that it
    // reached the server again, so a failed attempt leaves no time stamp that blocks the next.
    EXPECT_FALSE(GuiRepInstaller().install(base_.path(), descriptor, code, text, installed, false));
    EXPECT_EQ(2u, downloadsOf("/missing.zip"));
}

TEST_F(GuiRepInstallerTest, FallbackInstallsThePackagedBundle)
{
    const BundleDescriptorPtr descriptor = descriptorFor("fallback.example", "/absent.zip");
    int code = 0;
    std::string text;
    bool installed = false;
    // The server has nothing at the descriptor's own path, so the first attempt fails and the file
    // URL is used. The bundle still lands in the directory of the descriptor's host, and the call
    // as a whole counts as a success.
    EXPECT_TRUE(GuiRepInstaller().installWithFallback(base_.path(), descriptor, "file://" + bundle_, code, text,
                                                      installed, false));
    EXPECT_TRUE(log_.contains("Attempt to install fallback html dd before giving up"));
    EXPECT_TRUE(descriptor->isInstalled(base_.path()));
    std::string page;
    EXPECT_TRUE(readFile(base_.path() + "/html_dd/fallback.example/static/index.html", page));
    EXPECT_EQ("page", page);
}

TEST_F(GuiRepInstallerTest, ASkinDescriptorInstallsOnce)
{
    const std::string zip = scratch_.file("skin.zip");
    ASSERT_TRUE(zarvo_test::writeZip(zip, {{"templates/version.tpt", "1"}, {"static/index.html", "page"}}));
    // Both installations share this object, since the mark that it was installed is kept in the
    // descriptor.
    const auto skin = std::make_shared<PluginSkinDescriptor>("blue", "file://" + zip);
    int code = 0;
    std::string text;
    bool installed = false;
    ASSERT_TRUE(GuiRepInstaller().install(base_.path(), skin, code, text, installed, false));
    std::string page;
    EXPECT_TRUE(readFile(base_.path() + "/skins/blue/static/index.html", page));
    log_.clear();
    // Force does not help here: the descriptor's own refusal wins over it, and the skip is
    // reported as success.
    EXPECT_TRUE(GuiRepInstaller().install(base_.path(), skin, code, text, installed, true));
    EXPECT_TRUE(log_.contains("Descriptor indicated bundle should be skipped"));
}

} // namespace
} // namespace zarvo
