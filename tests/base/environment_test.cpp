/*
 * Checks directory lookup, language choice, file permissions and module path detection against
 * real files, environment variables and child processes. The fixtures renew the shared environment
 * object around each test, so an override set in one does not reach the next, and point HOME at a
 * temporary directory. Resource lookups are tested by placing one uniquely named file in location
 * after location. For the module path the test program starts itself again in various ways; the
 * child runs a normally disabled test that writes its answer to a file, which the parent reads
 * back.
 */
#include "base/environment.h"
#include "base/environment_linux.h"
#include "base/environment_unix.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

namespace zarvo {
namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv
{
public:
    // A null value unsets the variable. The old text is copied first because the pointer from
    // getenv may no longer be valid once setenv has run.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // An empty optional means the variable did not exist before, so it is removed again and not
    // set to an empty text.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

// Changes the working directory of the whole process, and with it the meaning of every relative
// path, until the object goes. The member is initialized before the constructor's body runs, so it
// holds the directory from before the change.
class ScopedCwd
{
public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Every test gets a fresh environment object and a private HOME.
class EnvironmentTest : public ::testing::Test
{
protected:
    void SetUp() override { Environment::accessInstance(true); }
    // Drops the overrides this test made, also for tests that use the instance without this
    // fixture.
    void TearDown() override { Environment::accessInstance(true); }

    // Asks for the instance on every call, since a reference kept across accessInstance(true)
    // would still name the replaced object.
    CommonEnvironment& env() { return *Environment::accessInstance(); }

    // Must stay declared before home_, whose initializer reads its path. Destruction runs in
    // reverse, so HOME is restored while this directory still exists.
    ConfigurationTestDir tmp_;
    ScopedEnv home_{"HOME", tmp_.path().c_str()};
};

TEST_F(EnvironmentTest, UserDataDirIsDotNameUnderHomeAndIsCreated)
{
    std::string dir;
    ASSERT_TRUE(env().getZarvoUserDataDir(dir, "Zarvo"));
    EXPECT_EQ(tmp_.path() + "/.zarvo", dir);
    EXPECT_TRUE(fs::is_directory(dir));

    // Not cached: a directory removed meanwhile comes back.
    fs::remove(dir);
    ASSERT_TRUE(env().getZarvoUserDataDir(dir, "Zarvo"));
    EXPECT_TRUE(fs::is_directory(dir));
}

// No fallback to the account's home directory takes place: the tilde is an ordinary directory
// name, as no shell expands it.
TEST_F(EnvironmentTest, UserDataDirWithoutHomeIsUnderALiteralTildeInTheWorkingDirectory)
{
    ScopedEnv noHome("HOME", nullptr);
    // The path found is relative, so this keeps the directory named ~ inside the temporary one;
    // otherwise it would appear wherever the tests were started.
    ScopedCwd cwd(tmp_.path());
    std::string dir;
    ASSERT_TRUE(env().getZarvoUserDataDir(dir, "Zarvo"));
    EXPECT_EQ("~/.zarvo", dir);
    EXPECT_TRUE(fs::is_directory(fs::path(tmp_.path()) / "~" / ".zarvo"));
}

TEST_F(EnvironmentTest, AFileInTheWayIsReportedOnStandardError)
{
    const std::string inTheWay = tmp_.file(".zarvo");
    // Occupies the very path that the HOME lookup wants to create as a directory.
    writeFile(inTheWay, "x");
    std::string dir = "unchanged";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(env().getZarvoUserDataDir(dir, "Zarvo"));
    EXPECT_EQ("Please remove file " + inTheWay + ", it is in the way\n",
              ::testing::internal::GetCapturedStderr());
    EXPECT_EQ("unchanged", dir);
}

// The override is taken as it is, without a dot name appended, and missing parents are created
// along the way.
TEST_F(EnvironmentTest, OverrideIsCreatedWithItsParents)
{
    const std::string override = tmp_.file("a/b/c");
    env().setZarvoUserDataDir(override);
    std::string dir;
    ASSERT_TRUE(env().getZarvoUserDataDir(dir, "Zarvo"));
    EXPECT_EQ(override, dir);
    EXPECT_TRUE(fs::is_directory(override));

    env().setZarvoUserDataDir("");
    ASSERT_TRUE(env().getZarvoUserDataDir(dir, "Zarvo"));
    EXPECT_EQ(tmp_.path() + "/.zarvo", dir);
}

TEST(EnvironmentDeathTest, OverrideBelowARegularFileEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The test program itself is a regular file that is there in every run.
    const std::string override = (fs::read_symlink("/proc/self/exe") / "data").string();
    // The block runs in a child process, so neither the override nor the exit touches this one. No
    // directory can be made below a regular file, and that failure ends the process with code 1,
    // unlike the file in the way above, which only makes the call return false.
    EXPECT_EXIT(
        {
            Environment::accessInstance()->setZarvoUserDataDir(override);
            std::string dir;
            Environment::accessInstance()->getZarvoUserDataDir(dir, "Zarvo");
        },
        ::testing::ExitedWithCode(1), "Could not create Zarvo directory " + override);
}

// Puts a file of a unique name into each search location on request and
// removes what it made, also from the build tree.
class ResourceSearchTest : public EnvironmentTest
{
protected:
    // The base class comes first because it replaces the environment object; an override set
    // before that would be lost.
    void SetUp() override
    {
        EnvironmentTest::SetUp();
        ASSERT_TRUE(env().getModulePath(moduleDir_));
        // The .. is left in the path on purpose of the comparison: the search returns it
        // unresolved, and the test compares plain text.
        shareDir_ = (fs::path(moduleDir_) / ".." / "share/zarvo").string();
        dataDir_ = tmp_.file("data");
        env().setZarvoUserDataDir(dataDir_);
    }
    void TearDown() override
    {
        for (const fs::path& path : made_)
            fs::remove(path);
        EnvironmentTest::TearDown();
    }

    void placeIn(const std::string& base)
    {
        writeFile(fs::path(base) / name_, "resource");
        made_.push_back(fs::path(base) / name_);
    }

    // The process id keeps two test programs running from the same module directory from finding
    // or deleting each other's file.
    std::string name_ = "zarvo-env-resource-" + std::to_string(::getpid());
    std::string moduleDir_, shareDir_, dataDir_;
    std::vector<fs::path> made_;
};

// The file is added in the least preferred location first, so each step shows the new location
// winning over those already filled. In the opposite order the module directory would answer from
// the start and hide the others.
TEST_F(ResourceSearchTest, LooksInModuleDirThenShareThenUserDataDir)
{
    // A recognizable start value shows that a failed search does not write to the output.
    std::string base = "unchanged";
    LogCapture log;
    EXPECT_FALSE(env().getResourceDir(base, name_));
    EXPECT_EQ("unchanged", base);
    EXPECT_TRUE(log.contains("static resource dir not found (" + moduleDir_ +
                             " was base for the search for " + name_ + ")"));

    placeIn(dataDir_);
    ASSERT_TRUE(env().getResourceDir(base, name_));
    EXPECT_EQ(dataDir_, base);

    placeIn(shareDir_);
    ASSERT_TRUE(env().getResourceDir(base, name_));
    EXPECT_EQ(shareDir_, base);

    placeIn(moduleDir_);
    ASSERT_TRUE(env().getResourceDir(base, name_));
    EXPECT_EQ(moduleDir_, base);
}

// With the override set, the search is skipped altogether: the copy in the module directory is
// ignored, and even not/there succeeds. A true result therefore does not prove that the resource
// exists.
TEST_F(ResourceSearchTest, StaticResourceOverrideAnswersEveryQuery)
{
    placeIn(moduleDir_);
    const std::string override = tmp_.file("static/res");
    env().setStaticResourceDir(override);
    std::string base;
    ASSERT_TRUE(env().getResourceDir(base, name_));
    EXPECT_EQ(override, base);
    ASSERT_TRUE(env().getResourceDir(base, "not/there"));
    EXPECT_EQ(override, base);
    EXPECT_TRUE(fs::is_directory(override));
}

// The result is the full path of the file, not the base directory that getResourceDir gives.
// both.txt lies in both places and the user's copy wins; devices/d.xml exists only among the
// resources and is found there.
TEST_F(ResourceSearchTest, FindsUserFilesBeforeDeviceFiles)
{
    const std::string resources = tmp_.file("static");
    writeFile(fs::path(resources) / "devices" / "d.xml", "device");
    writeFile(fs::path(resources) / "both.txt", "resource");
    writeFile(fs::path(dataDir_) / "both.txt", "user");
    env().setStaticResourceDir(resources);

    std::string found;
    ASSERT_TRUE(env().findUserOrDeviceFile(found, "both.txt"));
    EXPECT_EQ(dataDir_ + "/both.txt", found);
    ASSERT_TRUE(env().findUserOrDeviceFile(found, "devices/d.xml"));
    EXPECT_EQ(resources + "/devices/d.xml", found);
    EXPECT_FALSE(env().findUserOrDeviceFile(found, "missing.txt"));
}

// Only the first word of the file counts, so " de fr" gives de. A file without any word is logged
// as invalid and then treated like a missing one, which is itself no error. A forced language
// beats even a valid file, while one merely set gives way to it.
TEST_F(EnvironmentTest, LanguageComesFromTheFileThenTheSystemLanguageThenEnglish)
{
    struct Case
    {
        std::optional<std::string> file; // content of language.txt, none: no file
        std::string systemLanguage;
        bool forced;
        std::string expected;
        bool invalidLine;
    };
    const Case cases[] = {
        {" de fr", "", false, "de", false},
        {"pt\nes", "it", false, "pt", false},
        {"", "", false, "en", true},
        {" \n ", "fr", false, "fr", true},
        {std::nullopt, "", false, "en", false},
        {std::nullopt, "nl", false, "nl", false},
        {"de", "it", true, "it", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.value_or("(no file)") + " / " + c.systemLanguage);
        // A language set or forced by the previous row would otherwise still apply.
        Environment::accessInstance(true);
        const fs::path file = fs::path(tmp_.path()) / ".zarvo" / "language.txt";
        fs::remove(file);
        if (c.file)
            writeFile(file, *c.file);
        c.forced ? env().forceSystemLanguage(c.systemLanguage) : env().setSystemLanguage(c.systemLanguage);

        LogCapture log;
        EXPECT_EQ(c.expected, env().getLanguageSetting());
        // Compared for equality, so rows with a good or missing file also prove that the message
        // does not appear.
        EXPECT_EQ(c.invalidLine, log.contains("Language file '" + file.string() + "' is invalid"));
    }
}

TEST_F(EnvironmentTest, MakeFilePrivateLeavesOnlyOwnerReadAndWrite)
{
    const std::string file = tmp_.file("key");
    writeFile(file, "secret");
    // Starting from all bits set shows that the call takes away the rights of group and others and
    // the owner's execute bit, whatever the umask gave the new file.
    fs::permissions(file, fs::perms::all);
    ASSERT_TRUE(env().makeFilePrivate(file));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(file).permissions());

    LogCapture log;
    EXPECT_FALSE(env().makeFilePrivate(tmp_.file("missing")));
    EXPECT_TRUE(log.contains("Could not set permission: No such file or directory"));
}

TEST_F(EnvironmentTest, PlatformIsLinuxWithoutOsText)
{
    EXPECT_EQ("Linux", env().getPlatformString());
    EXPECT_EQ("", env().getOsString());
    EXPECT_EQ("Linux ", env().getPlatformDisplayName());
}

// A line matches when the file name in its last word equals the image name, and the first match
// supplies the directory. The name is not a pattern or a suffix: zarvo.test does not match
// zarvoXtest, and app does not match myapp. A blank inside the path cuts off its front, so /opt/my
// dir/bin/app yields dir/bin.
TEST(MemoryMapSearch, ComparesTheImageNameLiterallyOnTheLastWord)
{
    const std::string prefix = "7f3a5c000000-7f3a5c021000 r-xp 00000000 08:01 1234       ";
    struct Case
    {
        std::string maps;
        std::string image;
        std::string expected;
    };
    const Case cases[] = {
        {prefix + "/opt/zarvo/bin/app\n", "app", "/opt/zarvo/bin"},
        {prefix + "/opt/my dir/bin/app\n", "app", "dir/bin"}, // only the text after the last blank
        {prefix + "/opt/bin/myapp\n", "app", ""},
        {prefix + "/opt/bin/zarvoXtest\n" + prefix + "/opt/lib/zarvo.test\n", "zarvo.test", "/opt/lib"},
        {prefix + "/opt/run+(copy/run+(copy\n", "run+(copy", "/opt/run+(copy"},
        {prefix + "/a/app\n" + prefix + "/b/app\n", "app", "/a"},
        {prefix + "[heap]\n" + prefix + "/usr/lib/libzarvo_client.so\n", "", "/usr/lib"},
        {prefix + "/usr/lib/libc.so.6\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maps + " / " + c.image);
        std::istringstream maps(c.maps);
        EXPECT_EQ(c.expected, UnixEnvironment::findImageDirInMaps(maps, c.image));
    }
    EXPECT_EQ("c", StringUtil::getLastWord("a b c"));
    EXPECT_EQ("abc", StringUtil::getLastWord("abc"));
    EXPECT_EQ("", StringUtil::getLastWord("abc "));
}

// Run in a child process started in different ways: writes the module path
// to the file named by ZARVO_MODULE_PATH_OUT.
TEST(ModulePathChild, DISABLED_Report)
{
    std::string dir;
    ASSERT_TRUE(Environment::accessInstance()->getModulePath(dir));
    // Relies on the variable being set, which the parent sees to. The stream is a temporary, so
    // the file is closed and complete at the end of this statement.
    std::ofstream(std::getenv("ZARVO_MODULE_PATH_OUT")) << dir;
}

class ModulePathTest : public ::testing::Test
{
protected:
    // The pointers lead into the given strings, so these must outlive the result and stay
    // unmodified. The final null pointer marks the end for execve.
    static std::vector<char*> pointersTo(std::vector<std::string>& texts)
    {
        std::vector<char*> pointers;
        for (std::string& text : texts)
            pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    }

    // Starts the test program as `program` (as typed, so a relative path
    // stays relative) in `cwd` and returns the module path it found.
    std::string moduleDirWhenRunAs(const fs::path& cwd, const std::string& program)
    {
        const std::string out = tmp_.file("module-path.txt");
        // A file left by an earlier start could otherwise pass for this child's answer.
        fs::remove(out);
        // Everything the child needs is prepared here: between fork and exec
        // it only changes directory.
        std::vector<std::string> args = {program, "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=ModulePathChild.DISABLED_Report"};
        // Placed ahead of the copied variables, among which the same name may occur.
        std::vector<std::string> env = {"ZARVO_MODULE_PATH_OUT=" + out};
        for (char** var = environ; *var; ++var)
            env.emplace_back(*var);
        std::vector<char*> argv = pointersTo(args), envp = pointersTo(env);
        pid_t child = ::fork();
        if (child == 0) {
            // The directory changes before execve so that a relative program name is resolved
            // against cwd. If either call fails, _exit leaves without running the parent's exit
            // handlers or flushing its copied buffers, and the status 127 fails the check below.
            if (::chdir(cwd.c_str()) == 0)
                ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // With WNOHANG the call returns 0 while the child still runs, so the loop polls every 10
        // ms for up to 60 seconds. After the deadline the child is killed and then waited for
        // without WNOHANG, so that no zombie stays behind.
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ADD_FAILURE() << "child did not finish";
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        return readFile(out);
    }

    // The module is the image that holds the library: the program started
    // from `programDir` when the library is linked into it; a shared
    // library, which the loader names by its full path, whatever the start.
    fs::path moduleDirOf(const fs::path& programDir) const
    {
        // Equal file names mean that the library is part of the test program, and the answer
        // follows the directory of the started file. Otherwise the library has its own fixed
        // directory.
        const fs::path library = dynlibpath::getDynLibPath();
        return library.filename() == self_.filename() ? programDir : library.parent_path();
    }

    ConfigurationTestDir tmp_;
    const fs::path self_ = fs::read_symlink("/proc/self/exe");
};

TEST_F(ModulePathTest, RelativeStartFindsTheRealDirectoryThroughTheMemoryMap)
{
    EXPECT_EQ(moduleDirOf(self_.parent_path()),
              moduleDirWhenRunAs(self_.parent_path(), "./" + self_.filename().string()));
}

// The expected directory is that of the link's target, although both the working directory and the
// typed path point to the temporary one.
TEST_F(ModulePathTest, StartThroughASymlinkFindsTheExecutablesDirectory)
{
    fs::create_symlink(self_, tmp_.file("link"));
    EXPECT_EQ(moduleDirOf(self_.parent_path()), moduleDirWhenRunAs(tmp_.path(), "./link"));
}

TEST_F(ModulePathTest, ImageNameWithRegexSyntaxIsFoundLiterally)
{
    // A copy is needed, since a link would resolve to the original name. As a regular expression
    // this name would not even be valid, because its parenthesis is never closed.
    const fs::path copy = fs::path(tmp_.path()) / "run+(copy";
    fs::copy_file(self_, copy);
    fs::permissions(copy, fs::perms::owner_all);
    EXPECT_EQ(moduleDirOf(tmp_.path()), moduleDirWhenRunAs(tmp_.path(), "./run+(copy"));
}

} // namespace
} // namespace zarvo
