// Several quennic_app processes started at once on one data directory:
// whatever order their start-ups take, no line of the user's configuration
// file is lost, and the one process whose rewrite dropped lines names them.
#include "app/quennic/quennic_child.h"

#include "support/test_util.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <iostream>
#include <memory>

namespace zarvo {
namespace test {
namespace {

using namespace std::chrono_literals;

// Eight at once: more than the cores a test run usually gets, so that the
// start-ups overlap in every order.
constexpr int kProcesses = 8;
constexpr int kRounds = 50;
// A start-up of the sanitized library on a loaded machine.
constexpr auto kPatience = 120s;
// Under the sanitizers on two cores a round takes seconds; fewer rounds
// run when they are slower than that, within the test's time-out.
constexpr auto kBudget = 180s;

// Lines 1 to 5 are the child's own configuration, which the rewrite keeps.
const std::string kUserLines = "# my note\nnoSuchKey=1\nclientPeerWorkers=4\n";
const std::vector<std::string> kDroppedLines = {"# my note", "noSuchKey=1"};
const int kFirstDroppedNumber = 6;

TEST(QuennicConcurrentStart, EveryUserLineStaysAndItsDropIsNamedOnce)
{
    std::vector<std::unique_ptr<QuennicChild>> children;
    for (int i = 0; i < kProcesses; ++i)
        children.push_back(std::make_unique<QuennicChild>());
    const std::string dataDir = children[0]->dataDir(kUserLines);
    const std::string file = dataDir + "/zarvo_config.ini";
    const std::string original = readFile(file);
    const auto deadline = std::chrono::steady_clock::now() + kBudget;
    int round = 0;
    for (; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        boost::filesystem::remove(file + ".prev");
        writeFile(file, original);
        for (auto& child : children)
            ASSERT_TRUE(child->start({"--homedir", dataDir, "--prefixes"}));
        std::vector<int> reporters;
        for (int i = 0; i < kProcesses; ++i) {
            QuennicChild& child = *children[i];
            EXPECT_EQ(std::optional<int>(0), child.waitExit(kPatience)) << child.err();
            expectNoSanitizerReport(child);
            if (occurrences(child.err(), "was dropped by the rewrite") > 0)
                reporters.push_back(i);
        }
        const std::string now = readFile(file);
        const std::string previous = readFile(file + ".prev");
        EXPECT_NE(now.find("\nclientPeerWorkers=4 "), std::string::npos) << now;
        for (const std::string& line : kDroppedLines)
            EXPECT_TRUE(hasWholeLine(previous, line)) << line << " is lost; .prev:\n" << previous;
        ASSERT_EQ(1u, reporters.size()) << "processes that named dropped lines";
        const std::string err = children[reporters[0]]->err();
        for (size_t i = 0; i < kDroppedLines.size(); ++i) {
            const std::string report =
                droppedLineReport(file, kFirstDroppedNumber + static_cast<int>(i), kDroppedLines[i]);
            EXPECT_TRUE(hasWholeLine(err, report)) << report << "\nstderr:\n" << err;
        }
        EXPECT_EQ(kDroppedLines.size(), occurrences(err, "was dropped by the rewrite")) << err;
        if (testing::Test::HasFailure())
            break;
    }
    if (round < kRounds)
        std::cout << round << " of " << kRounds << " rounds ran within " << kBudget.count() << " s" << std::endl;
}

} // namespace
} // namespace test
} // namespace zarvo
