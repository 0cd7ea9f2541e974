/*
 * Checks how a firmware update is found in a driver bundle and when it is offered. Versions are
 * compared number by number, the host has to be usable as one directory name, and both an image
 * and a version file must lie in the bundle's firmware folder. The fixture points the shared
 * Environment at a test directory, and tests write their bundles there before asking an update
 * object about them.
 */
#include "app/client/impl/magic/commands/html_dd_based_firmware_update.h"

#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zarvo {
namespace {

TEST(HtmlDdFirmwareVersionTest, ComparesDottedNumbersPartByPart)
{
    // Parts compare as numbers, so 1.10 is above 1.9, which a text comparison would reverse.
    // Missing trailing parts count as 0. An empty part between dots is skipped and not read as 0:
    // "1..2" equals "1.2", whereas 1.0.2 would be lower. Signs are read too, so "+1.-1" is below
    // "1.0".
    struct Row
    {
        const char* first;
        const char* second;
        int result;
    } rows[] = {
        {"1.10", "1.9", 1},   {"1.9", "1.10", -1}, {"1.2", "1.2.0", 0}, {"1.2.0", "1.2", 0},
        {"1.2.1", "1.2", 1},  {"1..2", "1.2", 0},  {"2", "10", -1},     {"+1.-1", "1.0", -1},
        {"", "0.0", 0},       {"007", "7", 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(HtmlDdBasedFirmwareUpdate::versionCmp(row.first, row.second), row.result)
            << row.first << " vs " << row.second;
    // 2147483648 is one above the largest 32-bit signed integer; it has to raise the same
    // exception as text that is no number.
    for (const char* bad : {"1.a", "1. 2", "1.2147483648", "1.2rc"})
        EXPECT_THROW(HtmlDdBasedFirmwareUpdate::versionCmp(bad, "1.0"), std::invalid_argument) << bad;
}

TEST(HtmlDdFirmwareVersionTest, HostMustBeOneDirectoryName)
{
    // The host becomes a folder name below html_dd, so separators and control characters are
    // refused. Of the names made of dots, just "." and ".." are special: "..." and "a..b" pass.
    for (const char* host : {"", ".", "..", "a/b", "a\\b", "../x", "cam\n1", "cam\x01"})
        EXPECT_FALSE(HtmlDdBasedFirmwareUpdate::isAcceptableHost(host)) << '"' << host << '"';
    for (const char* host : {"camera-7.zarvo.invalid", "a..b", "...", "x y"})
        EXPECT_TRUE(HtmlDdBasedFirmwareUpdate::isAcceptableHost(host)) << '"' << host << '"';
}

// A user data directory with the firmware folders of driver bundles.
class HtmlDdFirmwareTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("logSetting=*.trace\n"); }

    void SetUp() override { Environment::accessInstance()->setZarvoUserDataDir(dataDir_.path()); }
    // Environment outlives the test, so the path is reset while dataDir_ still exists.
    void TearDown() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    // A second call for the same host overwrites the version file, which the caching check relies
    // on.
    void bundle(const std::string& host, const std::string& version, bool image = true)
    {
        const std::string folder = dataDir_.file("html_dd/" + host + "/firmware/");
        writeFile(folder + "version.txt", version);
        if (image)
            writeFile(folder + "firmware.bin", "image");
    }

    ConfigurationTestDir dataDir_;
    LogCapture log_;
};

TEST_F(HtmlDdFirmwareTest, FindsVersionAndImageInTheBundlesFirmwareFolder)
{
    bundle("cam", " 1.10\r\n");
    HtmlDdBasedFirmwareUpdate update("cam");
    std::string path;
    ASSERT_TRUE(update.firmwareFilename(path));
    EXPECT_EQ(path, dataDir_.file("html_dd/cam/firmware/firmware.bin"));
    ASSERT_TRUE(update.versionFilename(path));
    EXPECT_EQ(path, dataDir_.file("html_dd/cam/firmware/version.txt"));
    std::string version;
    ASSERT_TRUE(update.version(version));
    EXPECT_EQ(version, "1.10") << "stripped";
    EXPECT_TRUE(log_.contains("Got firmware version in html dd: 1.10"));

    bundle("cam", "2.0");
    ASSERT_TRUE(update.version(version));
    EXPECT_EQ(version, "1.10") << "read once per object";
    ASSERT_TRUE(HtmlDdBasedFirmwareUpdate("cam").version(version));
    EXPECT_EQ(version, "2.0");
}

TEST_F(HtmlDdFirmwareTest, NoVersionWithoutBothFiles)
{
    bundle("noimage", "1.0", false);
    writeFile(dataDir_.file("html_dd/noversion/firmware/firmware.bin"), "image");
    for (const char* host : {"noimage", "noversion", "absent"}) {
        std::string version = "(before)";
        EXPECT_FALSE(HtmlDdBasedFirmwareUpdate(host).version(version)) << host;
        // A failed lookup for an acceptable host clears the output string.
        EXPECT_EQ(version, "") << host;
    }
}

// Without the check, ".." would name the data directory's own "firmware"
// folder, and so an image that no driver bundle shipped.
TEST_F(HtmlDdFirmwareTest, RefusedHostsHaveNoVersionAndNoImage)
{
    // 99.0 is above the 1.0 asked with below, so a host that resolved to this folder would show up
    // as an offered update.
    writeFile(dataDir_.file("firmware/version.txt"), "99.0");
    writeFile(dataDir_.file("firmware/firmware.bin"), "image");
    bundle("a", "99.0");
    const std::string hosts[] = {"..", ".", "a/b", "", std::string("a\x01", 2)};
    for (const std::string& host : hosts) {
        HtmlDdBasedFirmwareUpdate update(host);
        std::string path = "(before)";
        EXPECT_FALSE(update.firmwareFilename(path)) << host;
        EXPECT_FALSE(update.version(path)) << host;
        // Unlike a missing file, a refused host leaves the caller's string untouched.
        EXPECT_EQ(path, "(before)") << host;
        EXPECT_FALSE(update.shouldInstall("1.0")) << host;
    }
}

TEST_F(HtmlDdFirmwareTest, ShouldInstallOnlyANewerVersion)
{
    bundle("cam", "1.10");
    struct Row
    {
        const char* current;
        bool install;
        const char* logged;
    } rows[] = {
        {"1.9", true, "New firmware 1.10 available (newer than 1.9)"},
        {"1.10.0", false, "Available firmware 1.10 is not newer than current version 1.10.0"},
        {"2", false, "Available firmware 1.10 is not newer than current version 2"},
        {"1.x", false, "Could not compare html dd firmware version '1.10' with installed verrsion '1.x'"},
    };
    for (const Row& row : rows) {
        // Without clearing, a line logged for an earlier row could satisfy this one.
        log_.clear();
        EXPECT_EQ(HtmlDdBasedFirmwareUpdate("cam").shouldInstall(row.current), row.install) << row.current;
        EXPECT_TRUE(log_.contains(row.logged)) << row.current << ": " << ::testing::PrintToString(log_.lines());
    }
    EXPECT_FALSE(HtmlDdBasedFirmwareUpdate("absent").shouldInstall("0"));
}

} // namespace
} // namespace zarvo
