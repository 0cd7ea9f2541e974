/*
 * Checks the host history kept in a text file, one host per line with the latest visit last, and
 * how visits, reads and connect notifications act on it. The history object is a singleton, so a
 * fresh user data directory per test is what keeps the tests apart. Most tests call the history
 * and then compare the file's exact content, or write the file by hand first to see how it is
 * read.
 */
#include "app/client/impl/magic/magic_history.h"

#include "app/client/impl/magic/magic_history_impl.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace zarvo {
namespace {

namespace fs = boost::filesystem;

// The history of a fresh user data directory per test.
class MagicHistoryTest : public ::testing::Test
{
protected:
    // history_ is fetched before this body sets the directory, so the history has to look up its
    // path when it is used.
    MagicHistoryTest() { Environment::accessInstance()->setZarvoUserDataDir(data_.path()); }
    // The setting is process-wide and would otherwise go on naming this test's directory.
    ~MagicHistoryTest() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    std::string file() const { return data_.path() + "/data/history.txt"; }
    std::string content() const
    {
        // A missing file gives an empty string, just as an empty one does.
        std::ifstream in(file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void writeFile(const std::string& text)
    {
        // Opening a stream creates a file but not its parent directories.
        fs::create_directories(data_.path() + "/data");
        // The temporary stream closes at the end of the statement, so the text is on file before
        // the next call.
        std::ofstream(file()) << text;
    }
    static std::string numbered(int from, int to)
    {
        // numbered(2, 4) gives "h2\nh3\nh4\n".
        std::string lines;
        for (int i = from; i <= to; ++i)
            lines += "h" + std::to_string(i) + "\n";
        return lines;
    }
    // Waits, bounded, until the file holds text.
    bool eventuallyHolds(const std::string& text)
    {
        // At most 500 waits of 10 ms, about five seconds.
        for (int i = 0; i < 500 && content().find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return content().find(text) != std::string::npos;
    }

    MagicHistory& history_ = *Singleton<MagicHistory>::accessInstance(false);
    ConfigurationTestDir data_;
};

TEST_F(MagicHistoryTest, AVisitMovesTheHostToTheEnd)
{
    std::list<std::string> hosts = {"kept"};
    history_.allHosts(hosts);
    EXPECT_TRUE(hosts.empty()) << "no file reads as an empty history";
    history_.visitHost("a");
    EXPECT_EQ("a\n", content());
    history_.visitHost("b");
    history_.visitHost("a");
    EXPECT_EQ("b\na\n", content());
    hosts = {"before"};
    // lastHosts appends, newest first, and keeps "before", whereas allHosts above replaced the
    // list's content.
    history_.lastHosts(hosts, 2);
    EXPECT_EQ((std::list<std::string>{"before", "a", "b"}), hosts);
    hosts.clear();
    // Asking for more hosts than there are gives those that exist.
    history_.lastHosts(hosts, 5);
    EXPECT_EQ((std::list<std::string>{"a", "b"}), hosts);
    history_.lastHosts(hosts, 0);
    EXPECT_EQ(2u, hosts.size());
}

TEST_F(MagicHistoryTest, TheFileKeepsTheLastHundredHosts)
{
    // One visit more than the file keeps, so h1 drops out.
    for (int i = 1; i <= 101; ++i)
        history_.visitHost("h" + std::to_string(i));
    EXPECT_EQ(numbered(2, 101), content());

    writeFile(numbered(1, 150));
    // The 150 old lines shrink to the last 99, h52 to h150, which leaves room for the new one.
    history_.visitHost("new");
    EXPECT_EQ(numbered(52, 150) + "new\n", content());
}

TEST_F(MagicHistoryTest, LinesAreTrimmedAndRepeatsDropped)
{
    // The lines trim to a, b, an empty one, a again and c, the last without a line end.
    writeFile(" a \r\n\tb\r\n\r\na\r\nc");
    std::list<std::string> hosts;
    history_.allHosts(hosts);
    EXPECT_EQ((std::list<std::string>{"a", "b", "c"}), hosts);
    history_.visitHost("b");
    EXPECT_EQ("a\n\nc\nb\n", content()) << "one empty line survives a visit";
}

TEST_F(MagicHistoryTest, AHostWithALineBreakIsNotRecorded)
{
    history_.visitHost("a");
    // Written as it is, "x\ny" would read back as two hosts.
    for (const char* forged : {"x\ny", "x\r", "\nz"})
        history_.visitHost(forged);
    EXPECT_EQ("a\n", content());
}

TEST_F(MagicHistoryTest, AFailedRewriteLeavesTheOldFile)
{
    history_.visitHost("a");
    // A directory under the temporary name keeps the new content from being written there, so the
    // old file is never replaced.
    fs::create_directories(file() + ".tmp");
    history_.visitHost("b");
    EXPECT_EQ("a\n", content());
    fs::remove(file() + ".tmp");
    history_.visitHost("b");
    EXPECT_EQ("a\nb\n", content());
    EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

TEST_F(MagicHistoryTest, ConnectsAreRecordedFromTheTopic)
{
    history_.listenForConnects();
    ZarvoTopicService& topics = *Singleton<ZarvoTopicService>::accessInstance(false);
    topics.notify("topicSomethingElse", "ignored");
    topics.notify(TOPIC_CONNECTED_TO_REMOTE, "device.example");
    // The wait allows for a notification that is handled after notify has returned.
    ASSERT_TRUE(eventuallyHolds("device.example\n"));
    EXPECT_EQ("device.example\n", content()) << "notifications come in order, the other topic first";
}

TEST_F(MagicHistoryTest, ConcurrentVisitsLeaveAConsistentFile)
{
    const int threads = 8;
    const int visits = 20;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this, t] {
            // Each worker visits ten names twice, so 8 * 10 = 80 distinct hosts remain, below the
            // limit of 100.
            for (int i = 0; i < visits; ++i)
                history_.visitHost("t" + std::to_string(t) + "-" + std::to_string(i % 10));
        });
    }
    for (auto& worker : workers)
        worker.join();
    std::list<std::string> hosts;
    history_.allHosts(hosts);
    EXPECT_EQ(80u, hosts.size());
    // allHosts drops repeats, so a duplicate line in the file would make the two texts differ.
    std::string expected;
    for (const std::string& host : hosts)
        expected += host + "\n";
    EXPECT_EQ(expected, content()) << "no duplicate, no torn line";
}

} // namespace
} // namespace zarvo
