/*
 * Checks how the install history throttles repeated bundle installations, and how a skin
 * descriptor supplies the paths, URL and installed state that an installation works with. The
 * history tests record a time stamp for a bundle, move a fake clock or change the configured
 * timeout, and ask whether the bundle may be installed again. The timeout lives in the
 * process-wide configuration, which must be read before the first test and is set back after each
 * one. The descriptor test needs no history and looks at the descriptor alone, partly against a
 * temporary directory.
 */
#include "app/client/impl/guirep/bundle_install_history.h"

#include "app/client/impl/guirep/plugin_skin_descriptor.h"
#include "base/configuration.h"
#include "support/configuration_test_dir.h"
#include "support/sockets_test_config.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

namespace zarvo {
namespace {

// A descriptor without a history key.
class KeylessDescriptor : public PluginSkinDescriptor
{
public:
    KeylessDescriptor() : PluginSkinDescriptor("x", "") {}
    bool getBundleSubDir(const std::string&, std::string&) override { return false; }
};

class BundleInstallHistoryTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration(""); }
    // The setting outlives the fixture, so without this a row's timeout would leak into the next
    // test.
    ~BundleInstallHistoryTest() override { setTimeout("60"); }

    static void setTimeout(const std::string& seconds)
    {
        Configuration::instance->updateItem(1, "htmlDeviceDriverCacheTimeout=" + seconds);
    }

    time_t now_ = 1000000;
    // The clock reads now_ at every call, so a test moves time just by assigning to it.
    BundleInstallHistory history_{[this] { return now_; }};
    BundleDescriptorPtr skin_ = std::make_shared<PluginSkinDescriptor>("blue", "file:///s/blue.zip");
};

TEST_F(BundleInstallHistoryTest, ThrottlesByTheConfiguredTimeout)
{
    EXPECT_TRUE(history_.shouldInstall(skin_));
    ASSERT_TRUE(history_.updateTimeStamp(skin_));
    // Time passed must exceed the timeout, not just reach it: with 60, an age of 60 still blocks
    // and 61 allows. With 0 only the same second blocks, and with -5 even an age of 0 is enough.
    const struct
    {
        const char* timeout;
        time_t elapsed;
        bool install;
    } rows[] = {
        {"60", 0, false}, {"60", 60, false}, {"60", 61, true}, {"0", 0, false}, {"0", 1, true},
        {"-5", 0, true},
    };
    // Kept apart because each row overwrites now_; every age counts from the one recorded stamp.
    const time_t recorded = now_;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.timeout) + " s, " + std::to_string(row.elapsed) + " s ago");
        setTimeout(row.timeout);
        now_ = recorded + row.elapsed;
        EXPECT_EQ(row.install, history_.shouldInstall(skin_));
    }
}

TEST_F(BundleInstallHistoryTest, SkinsOfOneNameShareAnEntryAndKeylessBundlesNeverInstall)
{
    ASSERT_TRUE(history_.updateTimeStamp(skin_));
    // Same name with another URL is blocked, and another name with the same URL is not: the name
    // decides, the URL plays no part.
    EXPECT_FALSE(history_.shouldInstall(std::make_shared<PluginSkinDescriptor>("blue", "file:///other.zip")));
    EXPECT_TRUE(history_.shouldInstall(std::make_shared<PluginSkinDescriptor>("green", "file:///s/blue.zip")));

    const BundleDescriptorPtr keyless = std::make_shared<KeylessDescriptor>();
    EXPECT_FALSE(history_.updateTimeStamp(keyless));
    EXPECT_FALSE(history_.shouldInstall(keyless));
}

TEST_F(BundleInstallHistoryTest, ABrokenClockIsAnError)
{
    // time() returns -1 when it fails, and such a value must not be recorded as a stamp.
    BundleInstallHistory broken([] { return static_cast<time_t>(-1); });
    EXPECT_THROW(broken.updateTimeStamp(skin_), std::runtime_error);
}

TEST(PluginSkinDescriptorTest, LivesInSkinsAndInstallsOnce)
{
    PluginSkinDescriptor skin("blue", "file:///srv/blue.zip");
    std::string out;
    ASSERT_TRUE(skin.getBundleSubDir("/base", out));
    EXPECT_EQ("/base/skins/blue", out);
    ASSERT_TRUE(skin.getBundleFilename("/base", out));
    EXPECT_EQ("/base/skins/blue/skin.zip", out);
    ASSERT_TRUE(skin.createDownloadUrlNoOverride(out));
    EXPECT_EQ("file:///srv/blue.zip", out);
    EXPECT_TRUE(skin.hasOverride());
    EXPECT_FALSE(skin.userConfiguredSkip());

    skin.setOverride("http://portal.example/blue.zip");
    EXPECT_FALSE(skin.hasOverride());
    ASSERT_TRUE(skin.getDownloadHost(out));
    EXPECT_EQ("portal.example", out);

    EXPECT_TRUE(skin.shouldInstall());
    skin.markAsInstalled();
    EXPECT_FALSE(skin.shouldInstall());

    ConfigurationTestDir base;
    // Independent of the mark set above: the skin is already marked, yet this looks at the disk
    // and finds nothing.
    EXPECT_FALSE(skin.isInstalled(base.path()));
    boost::filesystem::create_directories(base.path() + "/skins/blue/templates");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // check.
    std::ofstream(base.path() + "/skins/blue/templates/version.tpt") << "1";
    EXPECT_TRUE(skin.isInstalled(base.path()));
}

} // namespace
} // namespace zarvo
