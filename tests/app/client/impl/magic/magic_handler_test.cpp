/*
 * Sends whole URLs through MagicHandler and checks which command each one reaches, how it is
 * classified, and the result code, MIME type and document that come back. Recording commands take
 * the place of real ones: they sit in the process-wide registry and append to the fixture's runs_,
 * where a test reads what the handler chose. The fixture fills the registry before a test and
 * empties it afterwards, because the registered commands keep a reference into that fixture.
 */
#include "app/client/impl/magic/magic_handler.h"

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "support/log_capture.h"
#include "support/magic_requests.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"
#include "util/data_chunk.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

// What a command saw of the request it ran.
struct CommandRun
{
    std::string command;
    bool hosted = false;
    std::string x;
};

// Answers with its own path as "text/plain", or (without a MIME type)
// writes nothing, or fails; records every run.
class RecordingCommand : public MagicCommand
{
public:
    enum Answer
    {
        // PLAIN writes a document and succeeds, NO_MIME_TYPE succeeds without writing, and FAIL
        // returns false without writing.
        PLAIN,
        NO_MIME_TYPE,
        FAIL,
    };

    RecordingCommand(const std::string& path, std::vector<CommandRun>& runs, Answer answer = PLAIN, bool* destroyed = nullptr)
        : MagicCommand(path, "", "", false), runs_(runs), answer_(answer), destroyed_(destroyed)
    {
    }
    ~RecordingCommand() override
    {
        // The flag outlives the command, so a test can still ask whether somebody deleted it.
        if (destroyed_)
            *destroyed_ = true;
    }

    bool execute(MagicContext& context) override
    {
        CommandRun run;
        // The empty path is the controller's; the readable name tells it from registered commands
        // in a table row and doubles as its document.
        run.command = path().empty() ? "(controller)" : path();
        run.hosted = context.params().isset("_hosted_plugin");
        // A request without x leaves run.x at its empty initial value.
        context.params().get("x", run.x);
        // Recorded before the answer is chosen, so failing runs are counted too.
        runs_.push_back(run);
        if (answer_ == PLAIN)
            context.writeDocument(run.command, "text/plain");
        // NO_MIME_TYPE reports success here; it is the handler that turns the unset MIME type into
        // result 3.
        return answer_ != FAIL;
    }

private:
    // Not owned: the vector must outlive every command built on it.
    std::vector<CommandRun>& runs_;
    Answer answer_;
    bool* destroyed_;
};

class MagicHandlerTest : public ::testing::Test, public zarvo_test::MagicRequests
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("disableLocalDiscovery=1\nlogSetting=*.trace\n"); }

    MagicHandlerTest()
    {
        MagicCommandRegistry::cleanup();
        for (const char* path : {"/about", "/discover"})
            add(path, RecordingCommand::PLAIN);
        add("/nomime", RecordingCommand::NO_MIME_TYPE);
        add("/fails", RecordingCommand::FAIL);
    }
    // This body runs before the members are destroyed, so the registered commands go while runs_
    // still exists.
    ~MagicHandlerTest() override { MagicCommandRegistry::cleanup(); }

    void add(const std::string& path, RecordingCommand::Answer answer)
    {
        MagicCommandRegistry::instance().add(std::unique_ptr<MagicCommand>(new RecordingCommand(path, runs_, answer)));
    }

    int handle(const std::string& url, std::string& mimeType)
    {
        // Drops the previous call's document, so response() cannot show a stale one.
        slot().reset();
        MagicHandler handler(url, slot(), nullptr, session_, &controller_);
        return handler.handleRequest(mimeType);
    }

    std::vector<CommandRun> runs_;
    bool controllerDestroyed_ = false;
    // Must stay below controllerDestroyed_: members die in reverse order, and this destructor
    // still writes to that flag.
    RecordingCommand controller_{"", runs_, RecordingCommand::PLAIN, &controllerDestroyed_};
    std::shared_ptr<TestSession> session_ = TestSession::create();
    LogCapture log_;
};

TEST_F(MagicHandlerTest, UrlsGoToTheirCommandOrTheDevice)
{
    // In these rows kind 1 runs a registered command, kind 2 does the same with "_hosted_plugin"
    // set, and kind 3 goes to the supplied controller. An unknown path falls back to "/discover"
    // and keeps its parameters. Host and path are compared case-sensitively, so "SELF" is a device
    // and "/ABOUT" is unknown.
    const struct
    {
        const char* url;
        int kind;
        const char* command;
        bool hosted;
        const char* x;
        int result;
        const char* mimeType;
    } rows[] = {
        {"zarvo://self/about?x=1", 1, "/about", false, "1", 1, "text/plain"},
        {"http://127.0.0.1:8081/zarvo/hosted_plugin/about?x=2", 2, "/about", true, "2", 1, "text/plain"},
        {"zarvo://self/zarvo/hosted_plugin/about", 2, "/about", true, "", 1, "text/plain"},
        // The path loses its last "/" and is the bare prefix: the host decides.
        {"zarvo://self/zarvo/hosted_plugin/", 1, "/discover", false, "", 1, "text/plain"},
        {"http://127.0.0.1:8081/zarvo/hosted_plugin/", 3, "(controller)", false, "", 1, "text/plain"},
        {"http://127.0.0.1:8081/zarvo/hosted_plugin", 3, "(controller)", false, "", 1, "text/plain"},
        {"zarvo://self/about/", 1, "/about", false, "", 1, "text/plain"},
        {"zarvo://self", 1, "/discover", false, "", 1, "text/plain"},
        {"zarvo://self/unknown?x=3", 1, "/discover", false, "3", 1, "text/plain"},
        {"zarvo://SELF/about", 3, "(controller)", false, "", 1, "text/plain"},
        {"zarvo://self/ABOUT", 1, "/discover", false, "", 1, "text/plain"},
        {"zarvo://self/nomime", 1, "/nomime", false, "", 3, ""},
        {"zarvo://self/fails", 1, "/fails", false, "", 3, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        runs_.clear();
        std::string mimeType;
        std::shared_ptr<DataChunk> unused;
        // Classifying must not execute anything: the later check for exactly one run would count
        // it.
        EXPECT_EQ(row.kind, MagicHandler(row.url, unused, nullptr, session_).classify());
        EXPECT_EQ(row.result, handle(row.url, mimeType));
        EXPECT_EQ(row.mimeType, mimeType);
        ASSERT_EQ(1u, runs_.size());
        EXPECT_EQ(row.command, runs_[0].command);
        EXPECT_EQ(row.hosted, runs_[0].hosted);
        EXPECT_EQ(row.x, runs_[0].x);
        if (row.result == 1) {
            EXPECT_EQ(row.command, response());
        }
    }
    EXPECT_FALSE(controllerDestroyed_) << "a supplied controller stays its creator's";
    // Exactly one, from the "/nomime" row; the "/fails" row has no MIME type either but is logged
    // as a failure instead.
    EXPECT_EQ(1u, log_.linesContaining("Mimetype not set on response - rendering failed").size());
    EXPECT_TRUE(log_.contains("Magic command associated with zarvo://self/fails failed - all resources released"));
    EXPECT_TRUE(log_.contains("No command associated with magic URL zarvo://self/unknown?x=3"));
    // The document is the command's path, and "/about" has six characters.
    EXPECT_TRUE(log_.contains("Magic command associated with zarvo://self/about?x=1 generated a response of size 6"));
}

TEST_F(MagicHandlerTest, AFreshRegistryAlwaysHoldsTheDefaultPage)
{
    // The web UI's own commands include "/discover", so an unknown path always
    // has its fallback; the dispatcher's "no default page" branch guards a
    // registry that lacks it.
    MagicCommandRegistry::cleanup();
    // The cleanup also dropped the constructor's recording commands; without new ones nothing
    // would be written to runs_.
    add("/about", RecordingCommand::PLAIN);
    add("/discover", RecordingCommand::PLAIN);
    std::string mimeType = "unchanged";
    EXPECT_EQ(1, handle("zarvo://self/unknown", mimeType));
    ASSERT_EQ(1u, runs_.size());
    EXPECT_EQ("/discover", runs_[0].command);
    EXPECT_EQ(1, handle("zarvo://self/about", mimeType));
}

} // namespace
} // namespace zarvo
