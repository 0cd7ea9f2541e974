/*
 * Checks how HtmlDDManager finds, installs, caches and refreshes the driver of a device host under
 * each installation mode. The fixture builds one driver archive, which a test either unpacks into
 * the host's bundle directory or copies to where the packaged default is looked up, and then asks
 * the manager for the driver through get(). Results are judged by the returned pointer, the error
 * code and the captured log. Configuration and Environment are process-wide, so the destructor
 * undoes what a test changed there. The last tests cover the background refresher thread and the
 * destruction of the manager.
 */
#include "app/client/impl/uzarvo/html_dd_manager.h"

#include "base/configuration.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/zip_builder.h"
#include "util/event.h"
#include "util/unzip/unzip.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

namespace zarvo {
namespace {

namespace fs = boost::filesystem;

const std::string managerModel = "<uzarvo_queries><query name='speed.json' id='2'><request></request>"
                          "<response format='json'><parameter name='speed' type='uint32'/></response></query>"
                          "</uzarvo_queries>";
// The device host is loopback: a download from its port 80 is refused at
// once in this namespace, so only bundles on disk or packaged ones install.
const std::string managerDevice = "zarvo://127.0.0.1/speed.json";

class HtmlDDManagerTest : public ::testing::Test
{
protected:
    // Runs once, before the first fixture is built, because setMode and the constructor rely on a
    // configuration that has been read. The directory is a local static, so bundles_ stays valid
    // until the program ends.
    static void SetUpTestSuite()
    {
        static ConfigurationTestDir bundles;
        bundles_ = &bundles;
        zarvo_test::readTestConfiguration("logSetting=*.trace\nskinBundleDirOverride=" + bundles.path() + "\n");
    }

    HtmlDDManagerTest()
    {
        Environment::accessInstance()->setZarvoUserDataDir(data_.path());
        // The directory derived from the user data directory and the host of managerDevice. It has
        // to match the path the manager computes, or installOnDisk would unpack where nobody
        // looks.
        bundleDir_ = data_.path() + "/html_dd/127.0.0.1";
        EXPECT_TRUE(zarvo_test::writeZip(scratch_.file("driver.zip"),
                                         {{"zarvo/uzarvo_queries.xml", managerModel}, {"static/index.html", "page"}}));
    }
    // The mode and the packaged archive outlive a test, so both are put back here. Removing an
    // archive that was never copied is no error, since fs::remove just returns false for a missing
    // file.
    ~HtmlDDManagerTest() override
    {
        Environment::accessInstance()->setZarvoUserDataDir("");
        setMode("automatic");
        fs::remove(bundles_->file("default_html_dd.zip"));
    }

    static void setMode(const std::string& mode)
    {
        Configuration::instance->updateItem(1, "deviceDriverInstallation=" + mode);
    }
    void installOnDisk() { ASSERT_TRUE(unzip(scratch_.file("driver.zip"), bundleDir_)); }
    // copy_file throws if the target already exists, so this can be called once per test. The
    // destructor removes the copy for the next one.
    void packageDefault() { fs::copy_file(scratch_.file("driver.zip"), bundles_->file("default_html_dd.zip")); }

    HtmlDeviceDriverPtr get(HtmlDDManager& manager, const std::string& url = managerDevice)
    {
        // Cleared before each call so that a code or text left by an earlier failure cannot
        // satisfy a later check.
        code_ = 0;
        text_.clear();
        return manager.getHtmlDeviceDriver(url, code_, text_);
    }

    static ConfigurationTestDir* bundles_;
    ConfigurationTestDir data_;
    ConfigurationTestDir scratch_;
    std::string bundleDir_;
    LogCapture log_;
    int code_ = 0;
    std::string text_;
};

ConfigurationTestDir* HtmlDDManagerTest::bundles_ = nullptr;

// With mode "never" an empty disk is an error, and a driver unpacked later is picked up by the
// same manager, so the first failure is not remembered. The queue length of 0 shows that even the
// cache hit asks for no background check.
TEST_F(HtmlDDManagerTest, NeverUsesOnlyWhatIsOnDisk)
{
    setMode("never");
    HtmlDDManager manager("HtmlDDManager-test", nullptr);
    EXPECT_TRUE(log_.contains("Background check for HTML DD updates disabled as per configuration"));
    EXPECT_FALSE(get(manager));
    EXPECT_EQ(Event::GUIREP_BAD_STRUCTURE, code_);
    EXPECT_TRUE(log_.contains("Bundle installation skipped due to configuration setting"));

    installOnDisk();
    const HtmlDeviceDriverPtr driver = get(manager);
    ASSERT_TRUE(driver);
    EXPECT_TRUE(driver->getQueryModel("speed.json"));
    EXPECT_EQ(bundleDir_ + "/static", driver->getStaticDir());
    // The archive contains no manifest.json, so a driver without one is accepted and reports
    // version 0.
    EXPECT_EQ(0, driver->getManifest()->manifestVersion());
    EXPECT_EQ(driver, get(manager));
    EXPECT_TRUE(log_.contains("Using cached html dd for " + managerDevice));
    EXPECT_EQ(0u, manager.refresherQueueLength());
}

// A cached driver is handed out just as long as its model file is still on disk. Deleting the file
// empties the cache entry, mode "never" prevents a new installation, and unpacking again makes the
// host usable once more.
TEST_F(HtmlDDManagerTest, ARemovedModelDropsTheCachedDriver)
{
    setMode("never");
    installOnDisk();
    HtmlDDManager manager("HtmlDDManager-test", nullptr);
    ASSERT_TRUE(get(manager));
    fs::remove(bundleDir_ + "/zarvo/uzarvo_queries.xml");
    EXPECT_FALSE(get(manager));
    EXPECT_TRUE(log_.contains("Cached HTML dd was removed for host 127.0.0.1"));
    EXPECT_EQ(Event::GUIREP_BAD_STRUCTURE, code_);
    installOnDisk();
    EXPECT_TRUE(get(manager));
}

// The first call fails because no packaged archive exists, with a code of its own that differs
// from the missing structure of mode "never". Once the archive is copied in, the same manager
// succeeds without being rebuilt.
TEST_F(HtmlDDManagerTest, ForceDefaultInstallsThePackagedDriver)
{
    setMode("force-default");
    HtmlDDManager manager("HtmlDDManager-test", nullptr);
    EXPECT_FALSE(get(manager));
    EXPECT_EQ(Event::GUIREP_INSTALL_FAILED, code_);
    EXPECT_TRUE(log_.contains("Force default config option set but no default html dd bundle found for " + managerDevice));

    packageDefault();
    const HtmlDeviceDriverPtr driver = get(manager);
    ASSERT_TRUE(driver);
    EXPECT_TRUE(driver->getQueryModel("speed.json"));
}

// The download from the device is refused, so the packaged archive is the last resort. The second
// call must return the same object, which shows that a fallback driver is cached like any other.
TEST_F(HtmlDDManagerTest, AlwaysFallsBackToThePackagedDriver)
{
    setMode("always"); // the bundle of this host was installed moments ago
    packageDefault();
    HtmlDDManager manager("HtmlDDManager-test", nullptr);
    const HtmlDeviceDriverPtr driver = get(manager);
    ASSERT_TRUE(driver) << code_;
    EXPECT_TRUE(log_.contains("Attempt to install fallback html dd before giving up"));
    EXPECT_EQ(driver, get(manager));
}

// One manager goes through all the failures in turn. This works because a failed call leaves
// nothing cached, so each step sees the disk as the lines before it left it.
TEST_F(HtmlDDManagerTest, FailuresCarryTheirCodes)
{
    setMode("never");
    HtmlDDManager manager("HtmlDDManager-test", nullptr);
    EXPECT_FALSE(get(manager, "zarvo:///speed.json"));
    EXPECT_EQ(Event::INVALID_URL, code_);

    // A directory takes the place of the model file. The entry exists, so the bundle counts as
    // present, but it cannot be read, which gives QUERY_MODEL_MISSING instead of
    // GUIREP_BAD_STRUCTURE.
    fs::create_directories(bundleDir_ + "/zarvo/uzarvo_queries.xml");
    EXPECT_FALSE(get(manager));
    EXPECT_EQ(Event::QUERY_MODEL_MISSING, code_);
    EXPECT_TRUE(log_.contains("Could not read XML model file: " + bundleDir_ + "/zarvo/uzarvo_queries.xml"));

    // The directory standing in for the model has to go first, since the archive holds a file of
    // the same name.
    fs::remove_all(bundleDir_);
    installOnDisk();
    // Valid JSON, but an array where the manifest has to be an object, so parsing is reported as
    // failed and a text is supplied.
    std::ofstream(bundleDir_ + "/manifest.json") << "[1]";
    EXPECT_FALSE(get(manager));
    EXPECT_EQ(Event::MANIFEST_PARSE_ERROR, code_);
    EXPECT_FALSE(text_.empty());

    std::ofstream(bundleDir_ + "/manifest.json", std::ios::trunc) << "{\"manifest_version\": 1, \"require_session_key\": true}";
    const HtmlDeviceDriverPtr driver = get(manager);
    ASSERT_TRUE(driver);
    EXPECT_TRUE(driver->getManifest()->requireSessionKey());
    int code = 0;
    // A URL that names no query gives no model and leaves the code at 0, while text that is no URL
    // sets INVALID_URL. Callers can tell the two apart by the code alone.
    EXPECT_FALSE(driver->getQueryModelFromUrl("zarvo://127.0.0.1/", code));
    EXPECT_EQ(0, code);
    EXPECT_TRUE(driver->getQueryModelFromUrl("zarvo://127.0.0.1/speed.json?x=1", code));
    EXPECT_FALSE(driver->getQueryModelFromUrl("no url", code));
    EXPECT_EQ(Event::INVALID_URL, code);
}

TEST_F(HtmlDDManagerTest, HitsAreQueuedForTheRefresher)
{
    installOnDisk();
    HtmlDDManager manager("HtmlDDManager-test", nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    int probes = 0;
    manager.setDescriptorProbe([&](const std::string&) {
        // The probe is called from the refresher's thread while the test waits on its own, so the
        // counter is guarded by the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        ++probes;
        changed.notify_all();
    });
    ASSERT_TRUE(get(manager));
    ASSERT_TRUE(get(manager));
    // The driver made and the hit: two background checks, each making a descriptor.
    std::unique_lock<std::mutex> lock(mutex);
    // Waiting releases the mutex, which lets the probe count. The limit of ten seconds turns a
    // missing check into a failed test instead of a hang.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return probes >= 3; }));
}

TEST_F(HtmlDDManagerTest, DestructionWhileTheRefresherWaitsIsImmediate)
{
    // The time covers construction and destruction together. A destructor that sat out the
    // refresher's waiting period instead of waking it would exceed the second.
    const auto start = std::chrono::steady_clock::now();
    {
        HtmlDDManager manager("HtmlDDManager-test", nullptr);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The owner of the manager plays the session: its last reference goes while
// the refresher holds it, so the manager is destroyed on its own thread.
struct OwningSession
{
    std::unique_ptr<HtmlDDManager> manager;
    std::promise<void>* gone = nullptr;
    ~OwningSession()
    {
        // The manager is destroyed explicitly before the promise is fulfilled, so whoever waits on
        // the future knows that its destructor has returned.
        manager.reset();
        gone->set_value();
    }
};

TEST_F(HtmlDDManagerTest, TheSessionsLastReferenceMayGoOnTheRefresherThread)
{
    installOnDisk();
    std::promise<void> gone;
    std::promise<void> inside;
    std::promise<void> dropped;
    auto owner = std::make_shared<OwningSession>();
    owner->gone = &gone;
    // The aliasing constructor shares ownership of the OwningSession but stores a null session
    // pointer. The manager thus gets a session argument whose lifetime can be tracked, although no
    // session object exists behind it.
    std::shared_ptr<SessionInterface> session(owner, nullptr);
    owner->manager.reset(new HtmlDDManager("HtmlDDManager-test", session));
    // This call comes before the probe is set, so the driver is already cached and the next call
    // is a plain hit.
    ASSERT_TRUE(get(*owner->manager));
    std::shared_future<void> droppedFuture = dropped.get_future().share();
    bool signalled = false;
    owner->manager->setDescriptorProbe([&](const std::string&) {
        // A promise can be fulfilled once and a second set_value would throw, so later probes
        // return at once.
        if (signalled)
            return;
        signalled = true;
        inside.set_value();
        // Keeps the refresher inside the probe until the test thread has given up its references.
        // Without this pause the last reference could go on the test thread, and the case would
        // not be exercised.
        droppedFuture.wait_for(std::chrono::seconds(10));
    });
    ASSERT_TRUE(get(*owner->manager));
    ASSERT_EQ(std::future_status::ready, inside.get_future().wait_for(std::chrono::seconds(10)));
    // Both pointers share one count, so both have to be reset before the refresher is left as the
    // sole owner.
    owner.reset();
    session.reset();
    // The refresher holds the last reference now.
    dropped.set_value();
    EXPECT_EQ(std::future_status::ready, gone.get_future().wait_for(std::chrono::seconds(10)));
}

} // namespace
} // namespace zarvo
