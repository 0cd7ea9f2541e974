/*
 * Checks what a HtmlDeviceDriverDescriptor derives from a device URL, a hardware version and an
 * optional override: the download URL, the paths of the bundle on disk, and the answers to whether
 * it is installed, changed or to be skipped. Most cases build a descriptor, call one getter and
 * compare the exact string. Language, user agent, forced host and installation mode come from the
 * process-wide Environment and Configuration, so a test that alters one of them has to put it
 * back. The temporary base directory is used where files really have to exist.
 */
#include "app/client/impl/uzarvo/html_device_driver_descriptor.h"

#include "base/configuration.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/sockets_test_config.h"
#include "util/event.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

namespace zarvo {
namespace {

namespace fs = boost::filesystem;

const std::string descriptorDevice = "zarvo://dev.example/some/page?x=1";
// Ends with "hwVersion=" so that a test can append the value it expects. The user agent and the
// language in it are those set in SetUpTestSuite.
const std::string parameters = "?lang=en&userAgent=agent/1&clientVersion=4.3.0+24671&hwVersion=";

class HtmlDeviceDriverDescriptorTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        zarvo_test::readTestConfiguration("");
        Environment::accessInstance()->forceSystemLanguage("en");
        Environment::accessInstance()->setUserAgent("agent/1");
    }
    // An empty value switches the forced host off again, so a test that sets one cannot redirect
    // the directories of the next.
    ~HtmlDeviceDriverDescriptorTest() override { setForcedHost(""); }

    static void setForcedHost(const std::string& host)
    {
        Configuration::instance->updateItem(1, "forceGuiRepHost=" + host);
    }

    static std::string downloadUrl(const HtmlDeviceDriverDescriptorPtr& descriptor)
    {
        // The marker makes a call that writes nothing distinguishable from one that produces an
        // empty URL.
        std::string url = "(none)";
        descriptor->createDownloadUrl(url);
        return url;
    }

    ConfigurationTestDir base_;
};

TEST_F(HtmlDeviceDriverDescriptorTest, OverridesDecideTheDownloadUrl)
{
    const std::string own = "http://dev.example/html_dd" + parameters + "hw1";
    const struct
    {
        const char* overrideUrl;
        std::string kept;
        std::string url;
    } rows[] = {
        {"", "", own},
        {"HTTPS://x", "", own},
        {"ftp://x", "", own},
        {"nocolon", "", own},
        {"https://x/b", "https://x/b", "https://x/b" + parameters + "hw1"},
        {"http://x/b?q=1", "http://x/b?q=1", "http://x/b?q=1" + parameters + "hw1"},
        {"file:///srv/b.zip", "file:///srv/b.zip", "file:///srv/b.zip"},
        {"file:b", "file:b", "file:b" + parameters + "hw1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.overrideUrl);
        const auto descriptor = HtmlDeviceDriverDescriptor::createForUrlWithOverride(descriptorDevice, "hw1", row.overrideUrl);
        EXPECT_EQ(row.kept, descriptor->htmlddUrlOverride());
        EXPECT_EQ(!row.kept.empty(), descriptor->hasOverride());
        EXPECT_EQ(row.url, downloadUrl(descriptor));
        // The address without override is the same in every row, which is what lets an installer
        // fall back to the device when the override fails.
        std::string noOverride;
        ASSERT_TRUE(descriptor->createDownloadUrlNoOverride(noOverride));
        EXPECT_EQ(own, noOverride);
    }
}

// Characters that would end or split the query, such as blank, "&", "#" and "%", are escaped, as
// are control characters, DEL and bytes from 0x80 up. In "a&evil=1#frag%" the "&" becomes %26, "#"
// becomes %23 and "%" becomes %25, while "=" stays. A "+" is passed through unchanged.
TEST_F(HtmlDeviceDriverDescriptorTest, QueryValuesAreEncodedOnlyWhereTheyWouldBreakTheUrl)
{
    const struct
    {
        std::string hwVersion;
        std::string sent;
    } rows[] = {
        {"", ""},
        {"v2.1-rc+7_x~y/z:;=?!$'()*,", "v2.1-rc+7_x~y/z:;=?!$'()*,"},
        {"1.0 beta", "1.0%20beta"},
        {"a&evil=1#frag%", "a%26evil=1%23frag%25"},
        {"cr\r\nlf\x7f\x80\xff", "cr%0D%0Alf%7F%80%FF"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hwVersion);
        EXPECT_EQ("http://dev.example/html_dd" + parameters + row.sent,
                  downloadUrl(HtmlDeviceDriverDescriptor::createForUrl(descriptorDevice, row.hwVersion)));
    }
    // The user agent goes through the same encoding, but its brackets are left alone. It is set
    // back below because the constant parameters expects "agent/1" in the other tests.
    Environment::accessInstance()->setUserAgent("Agent 2 (x&y)");
    EXPECT_EQ("http://dev.example/html_dd?lang=en&userAgent=Agent%202%20(x%26y)&clientVersion=4.3.0+24671&hwVersion=",
              downloadUrl(HtmlDeviceDriverDescriptor::createForUrl(descriptorDevice, "")));
    Environment::accessInstance()->setUserAgent("agent/1");
}

// All paths hang below base + "/html_dd/" + host, and the path and query of the device URL play no
// part in them. The getters compute names without needing the directories to exist.
TEST_F(HtmlDeviceDriverDescriptorTest, LocationsLieInTheHostsBundleDirectory)
{
    const auto descriptor = HtmlDeviceDriverDescriptor::createForUrl(descriptorDevice, "");
    const std::string dir = base_.path() + "/html_dd/dev.example";
    std::string out;
    int code = 0;
    ASSERT_TRUE(descriptor->getBundleSubDir(base_.path(), out));
    EXPECT_EQ(dir, out);
    ASSERT_TRUE(descriptor->getBundleFilename(base_.path(), out));
    EXPECT_EQ(dir + "/html_device_driver.zip", out);
    ASSERT_TRUE(descriptor->getZarvoSubDirName(base_.path(), out));
    EXPECT_EQ(dir + "/zarvo", out);
    ASSERT_TRUE(descriptor->getStaticSubDirName(base_.path(), out));
    EXPECT_EQ(dir + "/static", out);
    ASSERT_TRUE(descriptor->getFirmwareSubDirName(base_.path(), out));
    EXPECT_EQ(dir + "/firmware", out);
    ASSERT_TRUE(descriptor->getModelFileName(base_.path(), out));
    EXPECT_EQ(dir + "/zarvo/uzarvo_queries.xml", out);
    ASSERT_TRUE(descriptor->getManifestFileName(base_.path(), out, code));
    EXPECT_EQ(dir + "/manifest.json", out);
    EXPECT_EQ(0, code);
    // An empty base is not refused: the result simply begins at "/html_dd".
    ASSERT_TRUE(descriptor->getBundleSubDir("", out));
    EXPECT_EQ("/html_dd/dev.example", out);
}

// A host that is no plain directory name would put the bundle into
// "html_dd" itself or above it.
TEST_F(HtmlDeviceDriverDescriptorTest, UnusableHostsHaveNoLocation)
{
    // Every getter has to refuse the host and leave its output untouched, which the text
    // "unchanged" reveals. getManifestFileName is the one that also reports a code.
    const auto allFail = [this](const HtmlDeviceDriverDescriptorPtr& descriptor) {
        std::string out = "unchanged";
        int code = 0;
        EXPECT_FALSE(descriptor->getBundleSubDir(base_.path(), out));
        EXPECT_FALSE(descriptor->getBundleFilename(base_.path(), out));
        EXPECT_FALSE(descriptor->getZarvoSubDirName(base_.path(), out));
        EXPECT_FALSE(descriptor->getStaticSubDirName(base_.path(), out));
        EXPECT_FALSE(descriptor->getFirmwareSubDirName(base_.path(), out));
        EXPECT_FALSE(descriptor->getModelFileName(base_.path(), out));
        EXPECT_FALSE(descriptor->getManifestFileName(base_.path(), out, code));
        EXPECT_EQ(Event::GUIREP_BAD_STRUCTURE, code);
        EXPECT_EQ("unchanged", out);
        EXPECT_FALSE(descriptor->isInstalled(base_.path()));
    };
    // The hosts are, in turn, empty, the current directory, the parent directory and a name with a
    // backslash.
    for (const std::string url : {"zarvo:///x", "zarvo://./x", "zarvo://../x", "zarvo://a\\b/x"}) {
        SCOPED_TRACE(url);
        allFail(HtmlDeviceDriverDescriptor::createForUrl(url, ""));
    }
    std::string out;
    EXPECT_FALSE(HtmlDeviceDriverDescriptor::createForUrl("zarvo:///x", "")->createDownloadUrlNoOverride(out));
    // The device URL has a usable host here, so the refusal can come from the forced host alone. A
    // slash is tested in this loop because in a URL it would end the host.
    for (const std::string forced : {".", "..", "a/b", "a\\b"}) {
        SCOPED_TRACE(forced);
        setForcedHost(forced);
        allFail(HtmlDeviceDriverDescriptor::createForUrl(descriptorDevice, ""));
    }
}

// Two devices with a forced host share one bundle directory, yet each is still asked for its
// bundle at its own address.
TEST_F(HtmlDeviceDriverDescriptorTest, ForcedHostSharesTheDirectoryButNotTheDownload)
{
    setForcedHost("shared.example");
    const auto one = HtmlDeviceDriverDescriptor::createForUrl("zarvo://one.example/", "");
    const auto two = HtmlDeviceDriverDescriptor::createForUrl("zarvo://two.example/", "");
    std::string dirOne, dirTwo;
    ASSERT_TRUE(one->getBundleSubDir("/b", dirOne));
    ASSERT_TRUE(two->getBundleSubDir("/b", dirTwo));
    EXPECT_EQ("/b/html_dd/shared.example", dirOne);
    EXPECT_EQ(dirOne, dirTwo);
    EXPECT_EQ("http://two.example/html_dd" + parameters, downloadUrl(two));
}

TEST_F(HtmlDeviceDriverDescriptorTest, InstalledNeedsTheZarvoDirectoryAndTheModel)
{
    const auto descriptor = HtmlDeviceDriverDescriptor::createForUrl(descriptorDevice, "");
    const std::string dir = base_.path() + "/html_dd/dev.example";
    fs::create_directories(dir);
    EXPECT_FALSE(descriptor->isInstalled(base_.path()));
    // Something named "zarvo" is not enough; it has to be a directory. The file is removed again
    // below because a directory cannot be created in its place.
    std::ofstream(dir + "/zarvo") << "a plain file";
    EXPECT_FALSE(descriptor->isInstalled(base_.path()));
    fs::remove(dir + "/zarvo");
    fs::create_directories(dir + "/zarvo");
    EXPECT_FALSE(descriptor->isInstalled(base_.path()));
    // With the directory present, the model's name is all that is still missing. A directory of
    // that name satisfies the check, so isInstalled says nothing about whether the model can be
    // read.
    fs::create_directories(dir + "/zarvo/uzarvo_queries.xml"); // any kind of entry
    EXPECT_TRUE(descriptor->isInstalled(base_.path()));
}

TEST_F(HtmlDeviceDriverDescriptorTest, ChangedComparesHardwareVersionAndOverrideOnly)
{
    const auto base = HtmlDeviceDriverDescriptor::createForUrlWithOverride(descriptorDevice, "hw", "https://x/b");
    Environment::accessInstance()->forceSystemLanguage("de");
    // Created while the language is "de", and it keeps that language after the switch back to
    // "en". The descriptor takes the language at creation, yet a different language or path does
    // not count as a change.
    const auto otherPathAndLanguage =
        HtmlDeviceDriverDescriptor::createForUrlWithOverride("zarvo://dev.example/other", "hw", "https://x/b");
    Environment::accessInstance()->forceSystemLanguage("en");
    EXPECT_EQ("de", otherPathAndLanguage->language());
    EXPECT_FALSE(base->changed(*otherPathAndLanguage));
    EXPECT_TRUE(base->changed(*HtmlDeviceDriverDescriptor::createForUrlWithOverride(descriptorDevice, "hw2", "https://x/b")));
    EXPECT_TRUE(base->changed(*HtmlDeviceDriverDescriptor::createForUrlWithOverride(descriptorDevice, "hw", "https://x/c")));
    // Losing the override altogether counts as a change, just like swapping it for another.
    EXPECT_TRUE(base->changed(*HtmlDeviceDriverDescriptor::createForUrl(descriptorDevice, "hw")));
}

TEST_F(HtmlDeviceDriverDescriptorTest, InstallationModeNeverIsASkip)
{
    const auto descriptor = HtmlDeviceDriverDescriptor::createForUrl(descriptorDevice, "");
    EXPECT_FALSE(descriptor->userConfiguredSkip());
    // The same descriptor changes its answer after the update, so the mode is read at the time of
    // the call and not stored at creation. The mode is set back below because this fixture's
    // destructor resets the forced host and nothing else.
    Configuration::instance->updateItem(1, "deviceDriverInstallation=never");
    EXPECT_TRUE(descriptor->userConfiguredSkip());
    Configuration::instance->updateItem(1, "deviceDriverInstallation=automatic");
    EXPECT_TRUE(descriptor->shouldInstall());
}

} // namespace
} // namespace zarvo
