// Replacing a file keeps what opening and truncating it would keep: its mode,
// owner and group, a symbolic link in its place, and the refusal of a file
// that the process may not write.
#include "base/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/configuration_test_dir.h"
#include "support/file_state.h"
#include "support/test_util.h"
#include "support/umask_scope.h"
#include "support/unprivileged_user.h"

namespace fs = std::filesystem;

namespace zarvo {
namespace {

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ReplaceFile : public ::testing::Test
{
protected:
    std::string file() const { return dir_.file("secret.ini"); }

    ConfigurationTestDir dir_;
};

// Without an old file to take it from, a new file gets the mode asked for a
// new one (a file that may come to hold a secret starts private), else the
// umask's.
TEST_F(ReplaceFile, NewFileTakesTheModeOfTheOldWhateverTheUmask)
{
    struct Row
    {
        mode_t oldMode; // 0: no old file
        mode_t umask;
        mode_t newFileMode; // 0: none asked for
        mode_t expected;
    };
    const Row rows[] = {
        {0600, 022, 0, 0600},    {0640, 022, 0, 0640},    {0604, 022, 0, 0604},    {0644, 077, 0, 0644},
        {0660, 002, 0, 0660},    {0, 022, 0, 0644},       {0, 077, 0, 0600},       {0, 022, 0600, 0600},
        {0, 0, 0600, 0600},      {0, 077, 0600, 0600},    {0644, 022, 0600, 0644}, {0640, 077, 0600, 0640},
        {0666, 0, 0600, 0666},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::oct << "old " << row.oldMode << " umask " << row.umask
                                        << " new file " << row.newFileMode);
        fs::remove(file());
        if (row.oldMode) {
            ASSERT_TRUE(writeFileWithMode(file(), "old content that is longer\n", row.oldMode));
        }
        UmaskScope umask(row.umask);

        ASSERT_TRUE(row.newFileMode ? replaceFileCreatingWithMode(file(), "new\n", row.newFileMode)
                                    : replaceFile(file(), "new\n"));

        EXPECT_EQ(readFile(file()), "new\n");
        EXPECT_EQ(octalMode(FileState::of(file()).permissions()), octalMode(row.expected));
        EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"secret.ini"});
    }
}

// A private key replaces a file of any mode and is never wider than asked.
TEST_F(ReplaceFile, AskedModeReplacesTheOldOne)
{
    for (mode_t oldMode : {0, 0644, 0600, 0666}) {
        SCOPED_TRACE(testing::Message() << std::oct << "old " << oldMode);
        fs::remove(file());
        if (oldMode) {
            writeFile(file(), "old\n");
            ASSERT_EQ(0, ::chmod(file().c_str(), oldMode));
        }
        UmaskScope umask(0);

        ASSERT_TRUE(replaceFile(file(), "key\n", 0600));

        EXPECT_EQ(readFile(file()), "key\n");
        EXPECT_EQ(FileState::of(file()).permissions(), 0600u);
        EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"secret.ini"});
    }
}

// The link stays and points where it pointed; the file it ends at is
// replaced in its own directory, which is left with no temporary behind.
TEST_F(ReplaceFile, SymbolicLinkStaysALinkToTheReplacedFile)
{
    struct Row
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // link in dir_, its text
        bool targetExists;
    };
    const std::string real = dir_.file("real/secret.ini");
    const Row rows[] = {
        {"absolute", {{"secret.ini", real}}, true},
        {"relative", {{"secret.ini", "real/secret.ini"}}, true},
        {"chain", {{"secret.ini", "middle.ini"}, {"middle.ini", "real/secret.ini"}}, true},
        {"dangling", {{"secret.ini", "real/secret.ini"}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_.path() + "/real");
        fs::create_directory(dir_.path() + "/real");
        for (const auto& [link, text] : row.links) {
            fs::remove(dir_.file(link));
            fs::create_symlink(text, dir_.file(link));
        }
        if (row.targetExists) {
            writeFile(real, "old\n");
            ASSERT_EQ(0, ::chmod(real.c_str(), 0600));
        }

        ASSERT_TRUE(replaceFile(file(), "new\n"));

        for (const auto& [link, text] : row.links) {
            EXPECT_TRUE(fs::is_symlink(dir_.file(link))) << link;
            EXPECT_EQ(fs::read_symlink(dir_.file(link)), text) << link;
        }
        EXPECT_EQ(readFile(real), "new\n");
        EXPECT_EQ(namesIn(dir_.path() + "/real"), std::vector<std::string>{"secret.ini"});
        if (row.targetExists) {
            EXPECT_EQ(FileState::of(real).permissions(), 0600u);
        }
        for (const auto& [link, text] : row.links)
            fs::remove(dir_.file(link));
    }
}

TEST_F(ReplaceFile, LinkLoopAndFifoWithoutReaderAreRefusedAndKept)
{
    fs::create_symlink("other.ini", file());
    fs::create_symlink("secret.ini", dir_.file("other.ini"));
    EXPECT_FALSE(replaceFile(file(), "new\n"));
    EXPECT_TRUE(fs::is_symlink(file()));

    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    EXPECT_FALSE(replaceFile(fifo, "new\n"));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(namesIn(dir_.path()), (std::vector<std::string>{"fifo", "other.ini", "secret.ini"}));
}

TEST_F(ReplaceFile, RootKeepsTheOwnerAndGroupOfAnotherUsersFile)
{
    std::string whyNot;
    const std::optional<UnprivilegedUser> nobody = UnprivilegedUser::find(whyNot);
    if (!nobody)
        GTEST_SKIP() << whyNot;
    writeFile(file(), "old\n");
    ASSERT_EQ(0, ::chown(file().c_str(), nobody->uid, nobody->gid));
    ASSERT_EQ(0, ::chmod(file().c_str(), 0600));

    ASSERT_TRUE(replaceFile(file(), "new\n"));

    const FileState state = FileState::of(file());
    EXPECT_EQ(readFile(file()), "new\n");
    EXPECT_EQ(state.owner, nobody->uid);
    EXPECT_EQ(state.group, nobody->gid);
    EXPECT_EQ(state.permissions(), 0600u);
}

// In a directory where nobody may create files, root's files: one that
// nobody may write is written in place (nobody could not give a new file
// root's ownership), one that nobody may only read is left as it was.
TEST_F(ReplaceFile, UserWhoCannotKeepTheOwnerWritesInPlaceOrNotAtAll)
{
    std::string whyNot;
    const std::optional<UnprivilegedUser> nobody = UnprivilegedUser::find(whyNot);
    if (!nobody)
        GTEST_SKIP() << whyNot;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(0, ::chown(dir_.path().c_str(), nobody->uid, nobody->gid));
    const std::string writable = dir_.file("writable.ini");
    const std::string readOnly = dir_.file("read-only.ini");
    writeFile(writable, "old content that is longer\n");
    writeFile(readOnly, "old\n");
    ASSERT_EQ(0, ::chmod(writable.c_str(), 0666));
    ASSERT_EQ(0, ::chmod(readOnly.c_str(), 0644));
    const FileState writableBefore = FileState::of(writable);
    const FileState readOnlyBefore = FileState::of(readOnly);
    const auto replaceAsNobody = [&] {
        if (!nobody->become()) {
            std::cerr << "can't become nobody";
            return;
        }
        const bool written = replaceFile(writable, "new\n");
        const FileState writableAfter = FileState::of(writable);
        const bool refused = !replaceFile(readOnly, "new\n");
        std::cerr << "written " << written << " in place " << (writableAfter.inode == writableBefore.inode)
                  << " owner " << writableAfter.owner << " mode " << std::oct << writableAfter.permissions()
                  << std::dec << " content '" << readFile(writable) << "' refused " << refused << " untouched "
                  << (FileState::of(readOnly) == readOnlyBefore) << " files " << namesIn(dir_.path()).size();
    };
    EXPECT_EXIT((replaceAsNobody(), std::_Exit(0)), ::testing::ExitedWithCode(0),
                "written 1 in place 1 owner 0 mode 666 content 'new\n' refused 1 untouched 1 files 2");
}

} // namespace
} // namespace zarvo
