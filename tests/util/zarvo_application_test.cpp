/*
 * Starts the client application in temporary directories and checks what it leaves there:
 * configuration, version file, caches, back-up and log file. Each test prepares the data directory
 * first, then calls initClient(), then looks at files, log outputs and Configuration::instance.
 * The application is a singleton, so it has to be released before another start can be tried.
 * Environment, logging core and configuration are shared by the whole process, which is why tests
 * put back what they change.
 */
#include "util/zarvo_application.h"

#include <sys/stat.h>

#include <optional>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/singleton.h"
#include "support/configuration_test_dir.h"
#include "support/file_state.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/threads_test_util.h"
#include "support/umask_scope.h"

ZARVO_LOG_MODULE(APP_TEST);

namespace zarvo {
namespace {

namespace fs = boost::filesystem;

// Has to equal what initClient() writes to version.txt. The versions in the upgrade table are
// chosen around it, so a new version number means revisiting those rows too.
const std::string thisVersion = "4.3.0+24671";
const std::string logFileName = "zarvo-api-log";

size_t installedOutputs(const std::string& name)
{
    std::vector<Log::LogAdapterId> adapters;
    Log::getAdapters(adapters);
    size_t count = 0;
    for (const Log::LogAdapterId& id : adapters)
        count += id.name == name;
    return count;
}

// A data directory and a resource directory whose packaged configuration
// sets syslogPort 1600, on a logging core of the test's own.
class ZarvoApplicationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The order matters: the capture belongs to the newly started logging core, so it is
        // created after the restart. It is optional because a plain member would be constructed
        // before SetUp() runs.
        LogHandle::stop();
        LogHandle::start();
        capture_.emplace();
        Environment::accessInstance()->setZarvoUserDataDir(data_.path());
        Environment::accessInstance()->setStaticResourceDir(resources_.path());
        writeFile(resources_.file("configuration/zarvo_config.ini"), "syslogPort=1600\n");
    }

    void TearDown() override
    {
        // Reverse order of the start: the application takes its log output away while the core
        // still runs, and the capture goes before the core stops.
        Singleton<ZarvoApplication>::accessInstance(true);
        capture_.reset();
        LogHandle::stop();
        LogHandle::start();
        Environment::accessInstance()->setZarvoUserDataDir("");
        Environment::accessInstance()->setStaticResourceDir("");
    }

    static bool initClient(bool backup, const std::string& configName = "", const char* scheme = nullptr)
    {
        return Singleton<ZarvoApplication>::accessInstance()->initClient(scheme, logFileName, backup,
                                                                        configName);
    }

    std::string data(const std::string& name) const { return data_.file(name); }

    ConfigurationTestDir data_;
    ConfigurationTestDir resources_;
    std::optional<LogCapture> capture_;
};

TEST_F(ZarvoApplicationTest, UpgradeScenarios)
{
    // Only a missing or older version triggers the clean-up. "4.3.0-rc1" and "4.3.0+1" count as
    // the current 4.3.0, and a newer or unreadable version leaves everything alone. Port 1600
    // after "4.2.9" with backup shows that the user's file was moved away and the packaged one
    // took its place; without backup the user's 1700 remains.
    struct Row
    {
        const char* versionBefore; // null: no version file and no configuration (a fresh dir)
        bool backup;
        bool cleaned;              // caches removed and version rewritten
        int portAfter;             // 1600 packaged default, 1700 the user's file
        bool backedUp;             // the user's file moved to ".bak", replacing the old one
        bool backupWarning;
    } rows[] = {
        {nullptr, false, true, 1600, false, false},
        {nullptr, true, true, 1600, false, true},
        {"4.2.9", true, true, 1600, true, false},
        {"4.2.9", false, true, 1700, false, false},
        {"4.3.0", true, false, 1700, false, false},
        {"4.3.0-rc1", true, false, 1700, false, false},
        {"4.3.0+1", true, false, 1700, false, false},
        {"5.0.0", true, false, 1700, false, false},
        {"garbage", true, false, 1700, false, false},
    };
    for (const Row& row : rows) {
        const std::string what = row.versionBefore ? row.versionBefore : "fresh";
        SCOPED_TRACE(what + (row.backup ? " with backup" : " without backup"));
        fs::remove_all(data_.path());
        fs::create_directories(data_.path());
        writeFile(data("html_dd/dd.zip"), "x");
        writeFile(data("skins/s/skin.css"), "x");
        // A non-empty directory under the back-up's name means that replacing it takes a recursive
        // removal, not just a rename over a file.
        writeFile(data("zarvo_config.ini.bak/old"), "an old back-up, a directory even");
        if (row.versionBefore) {
            writeFile(data("version.txt"), row.versionBefore);
            writeFile(data("zarvo_config.ini"), "syslogPort=1700\n");
        }
        capture_->clear();

        ASSERT_TRUE(initClient(row.backup));

        EXPECT_EQ(fs::exists(data("html_dd")), !row.cleaned);
        EXPECT_EQ(fs::exists(data("skins")), !row.cleaned);
        // A row without a version must have cleaned set; otherwise a std::string would be built
        // from a null pointer here.
        EXPECT_EQ(readFile(data("version.txt")), row.cleaned ? thisVersion : row.versionBefore);
        EXPECT_EQ(Configuration::instance->syslogPort(false), row.portAfter);
        if (row.backedUp) {
            EXPECT_EQ(readFile(data("zarvo_config.ini.bak")), "syslogPort=1700\n");
        } else {
            // The old back-up goes as soon as a clean-up with backup runs, even for a fresh
            // directory, where there is no configuration to move and only the warning follows.
            EXPECT_EQ(fs::is_directory(data("zarvo_config.ini.bak")), !(row.cleaned && row.backup));
        }
        EXPECT_EQ(capture_->contains("Could not backup config file"), row.backupWarning);
        EXPECT_FALSE(capture_->contains("Could not remove"));
        EXPECT_TRUE(fs::exists(data("logs/zarvo-api-log.txt")));
        // Released here so that the next row gets a new instance and its directory is not wiped
        // under a running application.
        Singleton<ZarvoApplication>::accessInstance(true);
    }
}

// The configuration (a copy of the packaged one at first) and the log may
// come to hold secrets: the client creates them for their owner only, and a
// file that exists keeps its mode (one a user shares on purpose stays shared).
TEST_F(ZarvoApplicationTest, FilesItCreatesArePrivateAndExistingOnesKeepTheirMode)
{
    const struct
    {
        const char* what;
        mode_t existing; // of the configuration and the log, 0: neither exists
        mode_t after;
    } rows[] = {
        {"a fresh data directory", 0, 0600},
        {"shared files", 0644, 0644},
        {"private files", 0600, 0600},
    };
    // Under this mask a file requested with 0666 ends up as 0644, so 0600 in the first row must
    // come from the client. The packaged file is set to 0644 for a similar reason: a copy that
    // took over its mode would show.
    UmaskScope umask(022);
    ASSERT_EQ(0, ::chmod(resources_.file("configuration/zarvo_config.ini").c_str(), 0644));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(data_.path());
        fs::create_directories(data_.path());
        // The current version keeps the upgrade clean-up out of this test.
        writeFile(data("version.txt"), thisVersion);
        if (row.existing) {
            ASSERT_TRUE(writeFileWithMode(data("zarvo_config.ini"), "syslogPort=1700\n", row.existing));
            ASSERT_TRUE(writeFileWithMode(data("logs/zarvo-api-log.txt"), "older\n", row.existing));
        }

        ASSERT_TRUE(initClient(false));
        ZLOG_ERROR << "a line for the log file";

        // The mode check below says something only if the client really wrote to the existing
        // file, so its content must have changed.
        EXPECT_NE(readFile(data("zarvo_config.ini")), "syslogPort=1700\n") << "rewritten";
        EXPECT_EQ(octalMode(FileState::of(data("zarvo_config.ini")).permissions()), octalMode(row.after));
        // The line may reach the file some time after the logging statement, hence the polling.
        EXPECT_TRUE(test::waitUntil([this] {
            return readFile(data("logs/zarvo-api-log.txt")).find("a line for the log file") != std::string::npos;
        }));
        EXPECT_EQ(octalMode(FileState::of(data("logs/zarvo-api-log.txt")).permissions()), octalMode(row.after));
        Singleton<ZarvoApplication>::accessInstance(true);
    }
}

TEST_F(ZarvoApplicationTest, ConfigurationNameStaysInsideTheDataDir)
{
    // The slashes are written as %2F, which turns the whole relative path into a single file name
    // inside the data directory.
    ASSERT_TRUE(initClient(false, "../sub/my.ini"));
    EXPECT_TRUE(fs::is_regular_file(data("..%2Fsub%2Fmy.ini")));
    EXPECT_FALSE(fs::exists(data("../sub")));
}

TEST_F(ZarvoApplicationTest, DiscUsageDisabledMakesNoLogFile)
{
    writeFile(data("version.txt"), thisVersion);
    writeFile(data("zarvo_config.ini"), "disableDiscUsage=true\n");
    EXPECT_TRUE(initClient(false));
    EXPECT_FALSE(fs::exists(data("logs")));
    EXPECT_EQ(installedOutputs("zarvo-api-log"), 0u);
    // The configuration object outlives this test, so the setting is switched back for those that
    // follow.
    Configuration::instance->updateItems({"disableDiscUsage=false"});
}

TEST_F(ZarvoApplicationTest, LogFileThatCannotBeMadeFailsTheStartUp)
{
    // With a regular file of that name in the way, the directory for the log cannot be created.
    writeFile(data("logs"), "a file where the log directory belongs");
    EXPECT_FALSE(initClient(false));
}

TEST_F(ZarvoApplicationTest, SyslogOutputAndUrlSchemeFollowTheStartUp)
{
    writeFile(data("version.txt"), thisVersion);
    writeFile(data("zarvo_config.ini"), "syslogHost=127.0.0.1\nsyslogPort=9\n");
    ASSERT_TRUE(initClient(false, "", "myscheme"));
    EXPECT_EQ(installedOutputs("syslog"), 1u);
    EXPECT_EQ(installedOutputs("zarvo-api-log"), 1u);
    EXPECT_EQ(Configuration::instance->urlScheme(false), "myscheme");
    Configuration::instance->forceUrlScheme("zarvo");

    // Released early, ahead of TearDown(), so that the removal of the output can be observed while
    // the logging core is still running.
    Singleton<ZarvoApplication>::accessInstance(true);
    EXPECT_EQ(installedOutputs("zarvo-api-log"), 0u) << "the application removes its log file output";
    Configuration::instance->updateItems({"syslogHost=", "syslogPort=514"});
}

} // namespace
} // namespace zarvo
