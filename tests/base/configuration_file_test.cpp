// Reading and rewriting the configuration file in a temporary data directory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <boost/filesystem.hpp>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "base/configuration_impl.h"
#include "base/directory_lock.h"
#include "base/log.h"
#include "base/logoutput.h"
#include "support/configuration_test_dir.h"
#include "support/file_state.h"
#include "support/test_util.h"
#include "support/umask_scope.h"
#include "support/unprivileged_user.h"

ZARVO_LOG_MODULE(APP_TEST);

namespace zarvo {
namespace {

// Guards captured, which the log callback fills and the tests search and clear.
std::mutex capturedMutex;
std::vector<std::string> captured;

// The log calls this for each line; the text is copied by its length and need not end in a null
// byte.
void captureLine(const char* text, size_t length)
{
    std::lock_guard<std::mutex> lock(capturedMutex);
    captured.emplace_back(text, length);
}

std::string goldenDefaultFile()
{
    return readFile(ZARVO_TEST_DATA_DIR "/zarvo_config_default.ini");
}

// Tells whether a file was replaced: a rewrite that puts a new file in its place changes the
// inode. The result is 0 if stat fails, so callers make sure that the file exists.
ino_t inodeOf(const std::string& path)
{
    struct stat status = {};
    ::stat(path.c_str(), &status);
    return status.st_ino;
}

// Each test gets its own temporary directory but shares the single configuration object and the
// log. The fixture therefore resets the values around every test and collects the log lines, which
// are the only sign of many outcomes.
class ConfigurationFile : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ZARVO_LOG_HANDLE.install(&output(), true, __FILE__, __LINE__);
        // Lines are written before the statement returns, so a test sees them.
        ZARVO_LOG_HANDLE.useUnbufferedLog();
    }

    static void TearDownTestSuite() { ZARVO_LOG_HANDLE.uninstall(&output(), __FILE__, __LINE__); }

    // One static object, so that install and uninstall get the same address and the callback
    // outlives every test of the suite.
    static LogOutputCallback& output()
    {
        static LogOutputCallback callback("configuration-test", captureLine);
        return callback;
    }

    void SetUp() override
    {
        // The reset comes first, so that lines it may log are cleared with the rest.
        resetToDefaults();
        clearCaptured();
    }

    static void clearCaptured()
    {
        std::lock_guard<std::mutex> lock(capturedMutex);
        captured.clear();
    }

    void TearDown() override { resetToDefaults(); }

    // Every test starts from the compiled-in defaults.
    static void resetToDefaults()
    {
        Configuration& config = *Configuration::instance;
        const ConfigurationImpl& impl = config.impl();
        // Each modifiable key is set through the same text form as a line of the file, for example
        // clientPeerWorkers=8. Fixed keys are passed over, since they can't be set that way.
        for (int index = 0; index < kConfigKeyCount; ++index) {
            const ConfigItem& item = impl.item(static_cast<ConfigKey>(index));
            if (item.modifiable())
                config.updateItem(0, std::string(ConfigurationImpl::keyName_[index]) + "=" + item.asSaveString(true));
        }
        // The setters also recompose the portal host and the URLs built on it, which have no
        // default that the loop could restore.
        config.setUrlPortalHostname(config.urlPortalHostName(true));
        config.setUrlPortalDomain(config.urlPortalDomain(true));
    }

    // Searches every line since the last clearCaptured for a part of its text. A check that
    // something was not logged needs a clear after any earlier step that may have logged it.
    static bool logged(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(capturedMutex);
        for (const std::string& line : captured) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Reads with force, because an earlier test has usually read a file already and an unforced
    // read would then be ignored. The empty name selects zarvo_config.ini.
    void read() { Configuration::instance->readConfigFile(dir_.path(), true, ""); }
    std::string path() const { return dir_.file("zarvo_config.ini"); }

    Configuration& config_ = *Configuration::instance;
    ConfigurationTestDir dir_;
};

TEST_F(ConfigurationFile, MissingFileIsCreatedWithEveryDefault)
{
    read();

    // The whole text is compared, so a new key or a changed default also needs a change to the
    // stored file.
    EXPECT_EQ(readFile(path()), goldenDefaultFile());
    EXPECT_TRUE(logged("The configuration file: " + path() + " doesn't exist"));
    EXPECT_TRUE(logged("Creating new configuration file: " + path()));
    EXPECT_EQ(config_.filePath(), path());
    EXPECT_TRUE(Configuration::valid());
    EXPECT_TRUE(Configuration::readFromFile());
}

TEST_F(ConfigurationFile, ReadingTheWrittenFileRewritesNothing)
{
    read();
    const ino_t written = inodeOf(path());
    // The first read logged the creation of the file; without the clear the last check would find
    // that line.
    clearCaptured();

    read();

    EXPECT_EQ(inodeOf(path()), written);
    EXPECT_EQ(readFile(path()), goldenDefaultFile());
    EXPECT_FALSE(logged("Creating new configuration file"));
}

TEST_F(ConfigurationFile, ChangedKeySurvivesAsAPaddedLineWithItsDefault)
{
    writeFile(path(), "  clientPeerWorkers = 4   # four are enough\n");

    read();

    EXPECT_EQ(config_.clientPeerWorkers(false), 4);
    // The setting is padded to 49 characters, here 19 + 30, so that the notes on the defaults line
    // up.
    const std::string expectedLine = "clientPeerWorkers=4" + std::string(30, ' ') + " # default: 8\n";
    const std::string content = readFile(path());
    // The leading line feed makes sure that the setting starts its line and isn't the tail of a
    // commented one.
    EXPECT_NE(content.find("\n" + expectedLine), std::string::npos) << content;
    EXPECT_EQ(content.find("#clientPeerWorkers="), std::string::npos);

    const ino_t written = inodeOf(path());
    read();
    EXPECT_EQ(config_.clientPeerWorkers(false), 4);
    EXPECT_EQ(inodeOf(path()), written) << "the rendering was read back unchanged";
}

TEST_F(ConfigurationFile, BadLinesAreReportedByNumberAndSkipped)
{
    // Numbers count from 1 and include comments and empty lines, so the misspelt key is item 3.
    // Keys are case-sensitive, and a trailing tab, unlike a blank, stays part of the value.
    writeFile(path(), "# a comment\n"
                      "\n"
                      "ClientPeerWorkers=4\n"
                      "timerWorkers=2\n"
                      "clientPeerWorkers=four\n"
                      "clientPeerWorkers\n"
                      "controllerUDPPorts=5566,55a\n"
                      "clientPeerWorkers=4\t\n"
                      "stunMethod=7\n"
                      "stunMethod=x\n"
                      "syslogPort=1514\n");

    read();

    EXPECT_TRUE(logged("Line/item 3: Key ClientPeerWorkers is invalid"));
    EXPECT_TRUE(logged("Line/item 4: Key timerWorkers is NOT modifyable"));
    EXPECT_TRUE(logged("Line/item 5: Key clientPeerWorkers has an invalid value 'four'"));
    EXPECT_TRUE(logged("No '=' found in keyValue/item 6"));
    EXPECT_TRUE(logged("Line/item 7: Key controllerUDPPorts has an invalid value '5566,55a'"));
    EXPECT_TRUE(logged("Line/item 8: Key clientPeerWorkers has an invalid value '4\t'"));
    EXPECT_TRUE(logged("Line/item 10: Key stunMethod has an invalid value 'x'"));

    EXPECT_EQ(config_.clientPeerWorkers(false), 8);
    EXPECT_EQ(config_.timerWorkers(false), 1);
    // One bad port rejects the whole list; the good 5566 in front of it is not applied alone, the
    // value is still the default.
    EXPECT_EQ(config_.controllerUDPPorts(false), std::vector<int32_t>{5566});
    EXPECT_EQ(config_.stunMethod(false), 7) << "the last valid line wins";
    EXPECT_EQ(config_.syslogPort(false), 1514) << "reading goes on after bad lines";
}

// A file saved by an editor on Windows: the carriage return before each line
// end is part of neither key nor value, the rewrite ends its lines with a
// line feed alone, and only the user's comment counts as dropped.
TEST_F(ConfigurationFile, CarriageReturnsBeforeLineEndsAreNoPartOfTheValues)
{
    // The last line ends in a lone carriage return, the case of a file cut off before its final
    // line feed.
    const std::string content = "clientPeerWorkers=4\r\nstunServerDNS=stun.example.invalid\r\n# my note\r\n"
                                "disableUDPHandshake=true\r";
    writeFile(path(), content);

    read();

    EXPECT_EQ(config_.clientPeerWorkers(false), 4);
    EXPECT_EQ(config_.stunServerDNS(false), "stun.example.invalid");
    EXPECT_TRUE(config_.disableUDPHandshake(false)) << "the last line ends without a line feed";
    EXPECT_EQ(readFile(path()).find('\r'), std::string::npos);
    // The copy holds the bytes as they were, carriage returns included.
    EXPECT_EQ(readFile(Configuration::previousFilePath(path())), content);
    ASSERT_EQ(1u, config_.lastRead().dropped.size());
    EXPECT_EQ(3, config_.lastRead().dropped[0].number);
    EXPECT_EQ("# my note", config_.lastRead().dropped[0].text);
}

TEST_F(ConfigurationFile, LongLinesAndNulBytesAreHandled)
{
    const std::string longHost(100000, 'h');
    // The length is given because a plain literal would end at the null byte: 19 characters of
    // setting, the null, the x and the line feed make 22. The value must be refused as a whole,
    // not read as 4.
    writeFile(path(), "stunServerDNS=" + longHost + "\n" + std::string("clientPeerWorkers=4\0x\n", 22));

    read();

    EXPECT_EQ(config_.stunServerDNS(false), longHost);
    EXPECT_EQ(config_.clientPeerWorkers(false), 8);
    EXPECT_TRUE(logged("Line/item 2: Key clientPeerWorkers has an invalid value"));
}

// Only a value that had to be changed is logged; the 2 passes in silence.
TEST_F(ConfigurationFile, ProtocolVersionsOtherThanZeroAndTwoBecomeTwo)
{
    writeFile(path(), "protocolInitiatorVersion=3\nprotocolResponderVersion=2\n");

    read();

    EXPECT_EQ(config_.protocolInitiatorVersion(false), 2);
    EXPECT_EQ(config_.protocolResponderVersion(false), 2);
    EXPECT_TRUE(logged("protocolInitiatorVersion changed from 3 to 2"));
    EXPECT_FALSE(logged("protocolResponderVersion changed"));
}

TEST_F(ConfigurationFile, LogSettingIsAppliedWordByWord)
{
    LogSetting saved(true);
    // Both are switched off first, so that finding them on afterwards proves that the read did it.
    Log::disableString("*.debug", __FILE__, __LINE__);
    Log::disableString("CONFIG.trace", __FILE__, __LINE__);
    writeFile(path(), "logSetting=-l*.debug CONFIG.trace\n");

    read();

    EXPECT_EQ(config_.logSetting(false), "-l*.debug CONFIG.trace");
    // The first word's wildcard covers STUN, and the second word names CONFIG.trace on its own.
    // Both must have been taken out of the one value.
    EXPECT_TRUE(Log::enabled(Log::STUN, LogMask::debug));
    EXPECT_TRUE(Log::enabled(Log::CONFIG, LogMask::trace));
}

TEST_F(ConfigurationFile, TraceShowsEachAppliedKey)
{
    LogSetting saved(true);
    Log::enableString("CONFIG.trace", __FILE__, __LINE__);
    writeFile(path(), "clientPeerWorkers=4\nstunMethod=0\n");

    read();

    // The star marks a value that differs from its default, which is then shown too. stunMethod=0
    // is the default and gets neither.
    EXPECT_TRUE(logged("Configuration * clientPeerWorkers = 4 (default: 8)"));
    EXPECT_TRUE(logged("Configuration   stunMethod = 0"));
}

// The log shows what each line sets, and never a secret: the value of a key
// that holds none, the secret key only as set, and of a comment or an
// unknown key only its name (a commented-out or misspelt secret is a secret
// still). With CONFIG.trace, so that the lines of applied keys show too.
TEST_F(ConfigurationFile, TheLogCopiesEachLineWithoutASecret)
{
    LogSetting saved(true);
    Log::enableString("CONFIG.trace", __FILE__, __LINE__);
    const std::string secret = "s3cr3t-Value";
    const struct
    {
        std::string line;
        // An empty text means that only the absence of the secret and of the note is checked.
        std::string shown; // a line of the log that holds this
    } rows[] = {
        {"clientPeerWorkers=4", "clientPeerWorkers=4"},
        {"  stunMethod = 1   # my-note", "stunMethod=1"},
        {"clientPeerWorkers=four", "clientPeerWorkers=four"},
        {"timerWorkers=2", "timerWorkers=2"},
        {"gspMasterSecretKeyFile=/home/me/key.txt", "gspMasterSecretKeyFile=/home/me/key.txt"},
        {"gspMasterSecretKey=" + secret, "gspMasterSecretKey=(set)"},
        {"gspMasterSecretKey = " + secret + " # my-note", "gspMasterSecretKey=(set)"},
        {"gspMasterSecretKey=" + secret + "#in-the-value# my-note", "gspMasterSecretKey=(set)"},
        {"gspMasterSecretKey=" + secret + "\ngspMasterSecretKey=another", "gspMasterSecretKey=(set)"},
        {"gspMasterSecretkey=" + secret, "gspMasterSecretkey"},
        {"GSPMASTERSECRETKEY =" + secret, "GSPMASTERSECRETKEY"},
        {"#gspMasterSecretKey=" + secret, "#gspMasterSecretKey"},
        {"## gspMasterSecretKey = " + secret + " # my-note", ""},
        {"notAKey=" + secret, "notAKey"},
        {"# my-note " + secret, ""},
        {secret, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // A secret set by the row before must not remain in force, and the clear below comes after
        // the reset so that only lines of this read are searched.
        resetToDefaults();
        writeFile(path(), row.line + "\n");
        clearCaptured();

        read();

        if (!row.shown.empty()) {
            EXPECT_TRUE(logged(row.shown));
        }
        EXPECT_FALSE(logged(secret));
        EXPECT_FALSE(logged("my-note"));
    }
}

// The setting already holds for the read that finds it. Otherwise this read would rewrite the file
// and drop the unknown key.
TEST_F(ConfigurationFile, DisabledDiscUsageLeavesTheFileAlone)
{
    const std::string content = "disableDiscUsage=1\nnotAKey=1\n";
    writeFile(path(), content);

    read();

    EXPECT_EQ(readFile(path()), content);
    EXPECT_TRUE(logged("Writing updated configuration file disabled (by configuration)"));
}

// What the user wrote and the rewrite does not carry over stays beside the
// file; a rewrite that only changes the layout leaves no copy.
TEST_F(ConfigurationFile, PreviousTextIsKeptWhenTheRewriteDropsLines)
{
    // A copy is kept when a comment, an unknown key, a bad value or an overridden line would be
    // lost. Other spellings lose nothing: 08 means 8, which is the default, and true is written
    // back as 1.
    const struct
    {
        std::string content;
        bool kept;
    } rows[] = {
        {"# my note\nclientPeerWorkers=4\n", true},
        {"notAKey=1\n", true},
        {"clientPeerWorkers=four\n", true},
        {"  clientPeerWorkers = 4   # four are enough\n\n", false},
        {"clientPeerWorkers=8\n", false},
        {"clientPeerWorkers=5\nclientPeerWorkers=4\n", true},
        {"disableUDPHandshake=true\nclientPeerWorkers=08\n", false},
    };
    const std::string previous = Configuration::previousFilePath(path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content);
        // Values and copy of the row before are removed; a leftover copy would make a row that
        // keeps none look wrong.
        resetToDefaults();
        std::filesystem::remove(previous);
        writeFile(path(), row.content);

        read();

        EXPECT_NE(readFile(path()), row.content) << "rewritten";
        EXPECT_EQ(std::filesystem::exists(previous), row.kept);
        // The list of dropped lines and the copy on disk must agree: one is empty exactly when the
        // other is absent.
        EXPECT_EQ(!config_.lastRead().dropped.empty(), row.kept) << "this read's rewrite names what it dropped";
        if (row.kept) {
            EXPECT_EQ(readFile(previous), row.content);
        }
    }
}

// The file and the copy of its previous text may hold a secret: new ones
// are their owner's only; one that exists keeps its mode (a file a user
// shares on purpose stays shared).
TEST_F(ConfigurationFile, NewFilesArePrivateAndExistingOnesKeepTheirMode)
{
    const std::string previous = Configuration::previousFilePath(path());
    const struct
    {
        const char* what;
        mode_t fileMode;     // 0: no file yet
        mode_t previousMode; // 0: no previous text yet
        mode_t fileAfter;
        mode_t previousAfter; // 0: none written
    } rows[] = {
        {"a new file", 0, 0, 0600, 0},
        {"a new previous text", 0600, 0, 0600, 0600},
        {"a new previous text of a shared file", 0644, 0, 0644, 0600},
        {"a shared file and previous text", 0644, 0644, 0644, 0644},
        {"a private file with a shared previous text", 0600, 0644, 0600, 0644},
    };
    // Under this mask a file created with 0666 would become 0644, so a mode of 0600 shows that the
    // code restricts new files itself.
    UmaskScope umask(022);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        resetToDefaults();
        std::filesystem::remove(path());
        std::filesystem::remove(previous);
        if (row.fileMode) {
            // Holds a comment that the rewrite drops, so every row with a file also writes the
            // previous text.
            ASSERT_TRUE(writeFileWithMode(path(), "# my note\nclientPeerWorkers=4\n", row.fileMode));
        }
        if (row.previousMode) {
            ASSERT_TRUE(writeFileWithMode(previous, "older\n", row.previousMode));
        }

        read();

        EXPECT_EQ(octalMode(FileState::of(path()).permissions()), octalMode(row.fileAfter));
        EXPECT_EQ(std::filesystem::exists(previous), row.previousAfter != 0);
        if (row.previousAfter) {
            EXPECT_EQ(octalMode(FileState::of(previous).permissions()), octalMode(row.previousAfter));
            // An existing copy keeps its mode but not its content: the older text is replaced.
            EXPECT_EQ(readFile(previous), "# my note\nclientPeerWorkers=4\n");
        }
    }
}

// The unknown key would be dropped by a rewrite, but without a rewrite there is nothing to save.
TEST_F(ConfigurationFile, NoPreviousTextWithoutDiscUsage)
{
    writeFile(path(), "disableDiscUsage=1\nnotAKey=1\n");
    read();
    EXPECT_FALSE(std::filesystem::exists(Configuration::previousFilePath(path())));
}

// Works on two texts alone and needs neither a file nor the configuration's state, hence no
// fixture.
TEST(ConfigurationDroppedLines, OnlyLinesWhoseTextAndSettingAreGone)
{
    const std::string rewritten = "#-----\n# This configuration file was written by program version 4.3.0\n"
                                  "#clientPeerWorkers=8\nstunMethod=1" + std::string(37, ' ') + " # default: 0\n";
    // The first five lines survive: the version line counts as generated although its number
    // differs, the rule and the empty line carry nothing, stunMethod is still 1, and
    // clientPeerWorkers=8 lives on as the commented default. stunMethod=2 is gone, since the
    // rewritten text sets 1.
    const std::string previous = "# This configuration file was written by program version 4.2.0\n"
                                 "#-----\n"
                                 "\n"
                                 "  stunMethod = 1  # mine\n"
                                 "clientPeerWorkers=8\n"
                                 "# my note\n"
                                 "notAKey=1\n"
                                 "stunMethod=2\n"
                                 "no equals sign\n";
    std::vector<std::pair<int, std::string>> dropped;
    for (const DroppedConfigLine& line : Configuration::droppedLines(previous, rewritten))
        dropped.emplace_back(line.number, line.text);
    EXPECT_EQ(dropped, (std::vector<std::pair<int, std::string>>{
                           {6, "# my note"}, {7, "notAKey=1"}, {8, "stunMethod=2"}, {9, "no equals sign"}}));
}

// A setting is dropped only when the rewritten text does not apply it,
// whatever its spelling; a line that sets nothing in force is dropped.
TEST(ConfigurationDroppedLines, AnAppliedSettingIsKeptWhateverItsSpelling)
{
    // The settings are compared by value, so true and on match the 1 here and 04 matches 4. A
    // commented default such as stunMethod counts as applied too.
    const std::string rewritten = "disableUDPHandshake=1" + std::string(28, ' ') + " # default: 0\n"
                                  "clientPeerWorkers=4" + std::string(30, ' ') + " # default: 8\n"
                                  "#stunMethod=0\n";
    const struct
    {
        std::string line;
        // The last two rows are dropped although their values look familiar: timerWorkers can't be
        // set from a file, and a comment sets nothing.
        bool dropped;
    } rows[] = {
        {"disableUDPHandshake=true", false},
        {"disableUDPHandshake = on   # mine", false},
        {"disableUDPHandshake=0", true},
        {"clientPeerWorkers=04", false},
        {"clientPeerWorkers=4\r", false},
        {"clientPeerWorkers=5", true},
        {"stunMethod=0", false},
        {"stunMethod=x", true},
        {"timerWorkers=1", true},
        {"# clientPeerWorkers=4", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(Configuration::droppedLines(row.line + "\n", rewritten).size(), row.dropped ? 1u : 0u);
    }
}

TEST_F(ConfigurationFile, UnforcedSecondReadIsIgnored)
{
    read();
    // A second directory with a different value, so that a read that was not ignored would show as
    // 4.
    ConfigurationTestDir other;
    writeFile(other.file("zarvo_config.ini"), "clientPeerWorkers=4\n");

    config_.readConfigFile(other.path(), false, "");

    EXPECT_TRUE(logged("Reading Config file from " + other.path() + " ignored - already read: " + path()));
    EXPECT_EQ(config_.filePath(), path());
    EXPECT_EQ(config_.clientPeerWorkers(false), 8);
}

// A file size limit far below the new content (every key) makes its write
// fail, while the child's few words of report still fit; the limit would hold
// for the rest of the program, so the test runs in a child.
TEST_F(ConfigurationFile, FailedRewriteKeepsTheOldFile)
{
    // In this style the child starts the program anew and repeats the test up to the death check,
    // with a directory of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string content = "clientPeerWorkers=4\n";
    writeFile(path(), content);
    // The signal is ignored before the limit is set; its default action would kill the child at
    // the first write past the limit instead of letting that write fail.
    const auto readUnderSizeLimit = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit in bytes: the old one-line file fits, the rewritten one with every
        // key does not.
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        read();
        // The child's state is lost to the parent, so it prints its findings to standard error,
        // where the death test matches them.
        std::cerr << "workers " << config_.clientPeerWorkers(false) << " kept "
                  << (readFile(path()) == content) << " reported "
                  << logged("Error writing the configuration file: " + path());
    };
    EXPECT_EXIT((readUnderSizeLimit(), std::_Exit(0)), ::testing::ExitedWithCode(0),
                "workers 4 kept 1 reported 1");
}

// A directory stands where the file should be, so the path exists but can't be read as a file. It
// must not be mistaken for a missing file, which would be created.
TEST_F(ConfigurationFile, UnreadablePathIsNamedWithItsReasonAndLeftAlone)
{
    boost::filesystem::create_directory(path());

    read();

    EXPECT_TRUE(logged("Configuration: \"" + boost::filesystem::canonical(path()).string() + "\""));
    EXPECT_TRUE(logged("Error reading the configuration file: " + path()));
    EXPECT_TRUE(logged("The configuration file is neither applied nor rewritten: Is a directory"));
    EXPECT_EQ(config_.lastRead().readError, "Is a directory");
    EXPECT_FALSE(logged("Creating new configuration file"));
    EXPECT_TRUE(boost::filesystem::is_directory(path()));
    // The directory is still the only entry, so no temporary file and no copy was left beside it.
    EXPECT_EQ(1, std::distance(boost::filesystem::directory_iterator(dir_.path()),
                               boost::filesystem::directory_iterator()));
}

// A user's file that a process of that user cannot open for reading or for
// writing is never replaced: an unreadable one applies nothing, a read-only
// one keeps its lines only in the running process. The child removes its
// directory itself, since it exits without running destructors.
TEST_F(ConfigurationFile, FileTheUserCannotOpenIsLeftAsItWas)
{
    std::string whyNot;
    const std::optional<UnprivilegedUser> nobody = UnprivilegedUser::find(whyNot);
    // Where no such user can be had, the test is skipped with the reason, as its result would mean
    // nothing.
    if (!nobody)
        GTEST_SKIP() << whyNot;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row
    {
        const char* name;
        mode_t mode;
        // The default 8 when the file could not be read, 4 when it was read but not rewritten.
        int workers;
        const char* reported;
        const char* readError;
    };
    const Row rows[] = {
        {"unreadable.ini", 0000, 8, "Error reading the configuration file: ", "Permission denied"},
        {"read-only.ini", 0444, 4, "Error writing the configuration file: ", ""},
    };
    // The user owns the directory as well and could replace the file by renaming another over it.
    // What has to hold the rewrite back is thus the file's own mode, not the directory's.
    ASSERT_EQ(0, ::chown(dir_.path().c_str(), nobody->uid, nobody->gid));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = dir_.file(row.name);
        writeFile(file, "clientPeerWorkers=4\n");
        ASSERT_EQ(0, ::chown(file.c_str(), nobody->uid, nobody->gid));
        ASSERT_EQ(0, ::chmod(file.c_str(), row.mode));
        const FileState before = FileState::of(file);
        const auto readAsNobody = [&] {
            // If the change of user fails, the text printed does not match the expected one, so
            // the test fails rather than passing with too many rights.
            if (!nobody->become()) {
                std::cerr << "can't become nobody";
                return;
            }
            config_.readConfigFile(dir_.path(), true, row.name);
            const FileState after = FileState::of(file);
            // The first line is what the test matches; the two file states after it only help to
            // explain a failure.
            std::cerr << "workers " << config_.clientPeerWorkers(false) << " untouched " << (after == before)
                      << " reported " << logged(row.reported + file) << " why '"
                      << config_.lastRead().readError << "'\n"
                      << before << "\n"
                      << after;
            // Errors go into the ignored code, since an exception here would hide the report just
            // printed.
            boost::system::error_code ignored;
            boost::filesystem::remove_all(dir_.path(), ignored);
        };
        EXPECT_EXIT((readAsNobody(), std::_Exit(0)), ::testing::ExitedWithCode(0),
                    "workers " + std::to_string(row.workers) + " untouched 1 reported 1 why '" + row.readError +
                        "'");
    }
}

// Another start-up that holds the data directory past the bounded wait: the
// file is applied, but neither rewritten nor copied.
TEST_F(ConfigurationFile, ALockedDataDirectoryIsReadButNotRewritten)
{
    const std::string content = "# my note\nclientPeerWorkers=4\n";
    writeFile(path(), content);
    // The lock is taken without waiting and held until the test ends, so the read below finds the
    // directory taken for the whole of its own wait.
    const DirectoryLock other(dir_.path(), 1, std::chrono::milliseconds(0));
    ASSERT_TRUE(other.held());

    read();

    EXPECT_EQ(config_.clientPeerWorkers(false), 4);
    EXPECT_EQ(readFile(path()), content);
    EXPECT_FALSE(std::filesystem::exists(Configuration::previousFilePath(path())));
    EXPECT_TRUE(config_.lastRead().lockedOut);
    EXPECT_TRUE(logged("Could not lock the data directory " + dir_.path()));
}

// The extra slash must not change the resulting path, and a named file that is missing gets the
// same defaults as the usual one.
TEST_F(ConfigurationFile, NamedFileInADirectoryWithATrailingSlash)
{
    config_.readConfigFile(dir_.path() + "/", true, "other.ini");

    EXPECT_EQ(config_.filePath(), dir_.file("other.ini"));
    EXPECT_EQ(readFile(dir_.file("other.ini")), goldenDefaultFile());
}

TEST_F(ConfigurationFile, PortalSettersRecomposeThePortalUrls)
{
    read();
    EXPECT_EQ(config_.urlPortalHost(false), "webservice.zarvo.invalid");
    EXPECT_EQ(config_.urlWww(false), "https://webservice.zarvo.invalid");
    EXPECT_EQ(config_.urlSupport(false), "https://webservice.zarvo.invalid/service/support/submit");

    // One setter call changes the host and both URLs that contain it; they are not set one by one.
    config_.setUrlPortalDomain("example.invalid");
    EXPECT_EQ(config_.urlPortalHost(false), "webservice.example.invalid");
    EXPECT_EQ(config_.urlWww(false), "https://webservice.example.invalid");
    EXPECT_EQ(config_.urlSupport(false), "https://webservice.example.invalid/service/support/submit");

    config_.setUrlPortalHostname("portal");
    // The domain set before stays in force when only the host name changes.
    EXPECT_EQ(config_.urlPortalHost(false), "portal.example.invalid");
    EXPECT_EQ(config_.urlPortalHost(true), "") << "the computed key has no default of its own";
}

TEST_F(ConfigurationFile, FileValuesComposeThePortalHost)
{
    // The scheme in the file includes its colon and slashes, since it is put directly before the
    // host.
    writeFile(path(), "urlPortalHostName=www\nurlPortalDomain=example.invalid\nportalUrlScheme=http://\n");

    read();

    EXPECT_EQ(config_.urlPortalHost(false), "www.example.invalid");
    EXPECT_EQ(config_.urlSupport(false), "http://www.example.invalid/service/support/submit");
}

TEST_F(ConfigurationFile, UrlSchemeCanBeForced)
{
    read();
    EXPECT_EQ(config_.protocolPrefix(), "zarvo://");
    // Here the scheme is given bare, and the prefix adds the colon and slashes.
    config_.forceUrlScheme("zarvos");
    EXPECT_EQ(config_.protocolPrefix(), "zarvos://");
}

} // namespace
} // namespace zarvo
