// The client peer: the threads and io services it brings up and takes down,
// its stop order, its pre-shared keys, and its debug service asked by curl.
#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/cp_root_automata.h"
#include "app/clientpeer/debug_http_server.h"
#include "base/log.h"
#include "base/zarvothreadcache.h"
#include "comm/fallback/fb_connection_context.h"
#include "framework/automatalist.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/startup_external_peer.h"
#include "support/threads_test_util.h"
#include "util/zarvo_io_cache.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace zarvo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// SetUp puts this number into the configuration and the lifecycle test compares it with the
// automata list's own count, so one constant serves both sides.
const int WORKERS = 3;

// How many registry entries carry each name.
std::map<std::string, int> namesIn(const Json::Value& registry)
{
    std::map<std::string, int> names;
    // A name seen for the first time starts at zero, so entries that share a name add up: two
    // "WebsocketClient" entries give 2.
    for (const Json::Value& entry : registry)
        ++names[entry["name"].asString()];
    return names;
}

// Walks only the names in now. A count that fell shows as a negative number, but a name that is
// gone altogether is not reported: before {A:1, B:2} and now {B:1, C:2} give {B:-1, C:2}.
std::map<std::string, int> added(const std::map<std::string, int>& now, const std::map<std::string, int>& before)
{
    std::map<std::string, int> difference;
    for (const auto& entry : now) {
        const auto old = before.find(entry.first);
        const int more = entry.second - (old == before.end() ? 0 : old->second);
        if (more != 0)
            difference[entry.first] = more;
    }
    return difference;
}

std::map<std::string, int> ioServices() { return namesIn(ZarvoIoCache_DumpCacheAsJson()); }
std::map<std::string, int> threads() { return namesIn(ZarvoThreadCache_DumpCacheAsJson()); }

// Threads enter and leave their registry from their own side: the
// difference from the snapshot once it is as expected, or as it stands after
// a bounded wait. Two threads of one name that start together may show as
// one, since the registry takes start requests by name.
std::map<std::string, int> settledThreads(const std::map<std::string, int>& before,
                                          const std::map<std::string, int>& expected)
{
    // Takes the difference by value, since it raises counts in its own copy before comparing. With
    // 2 expected, a count of 1 is raised to 2 and passes, while 3 stays 3 and fails. An unexpected
    // or absent name fails as well.
    const auto matches = [&expected](std::map<std::string, int> difference) {
        for (auto& entry : difference) {
            const auto wanted = expected.find(entry.first);
            if (wanted != expected.end() && entry.second >= 1 && entry.second <= wanted->second)
                entry.second = wanted->second;
        }
        return difference == expected;
    };
    const auto end = Clock::now() + 3s;
    // The first look comes before any sleep, so a registry that has already settled costs no wait.
    std::map<std::string, int> difference = added(threads(), before);
    while (!matches(difference) && Clock::now() < end) {
        std::this_thread::sleep_for(10ms);
        difference = added(threads(), before);
    }
    // A match hands back expected itself, because a tolerated count of 1 for 2 would fail the
    // caller's exact comparison. Otherwise the raw difference is returned, so that the failure
    // message shows what was there.
    return matches(difference) ? expected : difference;
}

class ClientPeerTest : public ::testing::Test
{
protected:
    // Runs before each test, but the function-local static registers the main thread only once in
    // the process.
    void SetUp() override
    {
        // The thread registry exists once a main thread is registered, as the program does at start.
        static const int registered = ZarvoThreadCache_RegisterMainThread("ClientPeerTestMain");
        (void)registered;
        // Port 0 here, together with port 0 as the argument, means no debug service. The short
        // clean-up interval lets the collection run well within the tests' bounded waits.
        framework_test::configure({"clientPeerWorkers=" + std::to_string(WORKERS), "clientWebServicePort=0",
                                   "automataCleanUpInterval=100"});
        Log::enableEnum(Log::CONNECTION, LogMask::info | LogMask::error, __FILE__, __LINE__);
    }

    // Initialises before running, the order each started peer in these tests goes through. The
    // checks are EXPECT because ASSERT needs a function returning void, so a failed start is
    // reported and the peer is still returned.
    static std::shared_ptr<ClientPeer> started(int port = 0)
    {
        auto clientPeer = ClientPeer::create("clientpeer-test", nullptr, nullptr, port);
        int reason = 0;
        EXPECT_TRUE(clientPeer->initialise(reason)) << reason;
        EXPECT_TRUE(clientPeer->run());
        return clientPeer;
    }

    // Members are built in this order before SetUp and destroyed in reverse, so log_ already
    // exists when a test creates its peer and goes before saved_.
    LogSetting saved_{true};
    LogCapture log_;
};

TEST_F(ClientPeerTest, LifecycleBringsUpAndTakesDownItsThreads)
{
    // The two websocket services share one name and therefore count as 2. No web service is
    // listed, since both ports are 0.
    const std::map<std::string, int> expectedServices = {{"TimerChannel io service", 1}, {"udpchannel", 1},
                                                         {"StatisticsAutomataClient", 1}, {"CP_FB", 1},
                                                         {"WebsocketClient", 2}};
    // Each service has one worker, named after the service with "_io_worker_0" added. The
    // websocket pair is the case where settledThreads accepts 1 for 2.
    const std::map<std::string, int> expectedThreads = {
        {"TimerChannel io service_io_worker_0", 1}, {"udpchannel_io_worker_0", 1},
        {"StatisticsAutomataClient_io_worker_0", 1}, {"CP_FB_io_worker_0", 1}, {"WebsocketClient_io_worker_0", 2}};
    // Later rounds check that a peer can be brought up again in a process where an earlier one was
    // taken down.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Fresh snapshots in each round keep entries that already exist out of the comparison.
        const auto servicesBefore = ioServices();
        const auto threadsBefore = threads();
        {
            auto clientPeer = started();
            // Compared without waiting: the services must be registered by the time started()
            // returns, unlike the threads.
            EXPECT_EQ(expectedServices, added(ioServices(), servicesBefore));
            EXPECT_EQ(expectedThreads, settledThreads(threadsBefore, expectedThreads));
            AutomataList& list = *clientPeer->getAutomataList();
            EXPECT_EQ(size_t(WORKERS), list.workerThreads());
            EXPECT_TRUE(list.findAutomata(AutomataId('C', 0, 0)));
            EXPECT_TRUE(list.findAutomata(AutomataId('d', 1, 0)));
            EXPECT_FALSE(clientPeer->webServer());

            // The garbage-collection tick runs: an idle child goes.
            auto child = boost::make_shared<framework_test::RecordingAutomata>(clientPeer.get(), AutomataId('x', 9, 0));
            // The tiny idle limit makes the child due almost at once. If the collection never ran,
            // the loop's deadline would end the wait and the count below would fail instead of the
            // test hanging.
            child->setMaxIdleTime(1);
            clientPeer->addAutomata(child);
            const auto end = Clock::now() + 5s;
            while (child->closes.load() == 0 && Clock::now() < end)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(1, child->closes.load());

            clientPeer->stop(false);
            // A second stop must do no harm, and the destructor still follows at the end of the
            // block.
            clientPeer->stop(false);
            // The list was obtained from the peer, so it is read before the peer is released. The
            // workers must be gone after stop itself, not only after destruction.
            EXPECT_EQ(0u, list.workerThreads());
        }
        EXPECT_TRUE(added(ioServices(), servicesBefore).empty());
        // With nothing expected, any thread name still in the difference uses up the full wait and
        // is then reported.
        EXPECT_TRUE(settledThreads(threadsBefore, {}).empty());
    }
}

TEST_F(ClientPeerTest, StatisticsAutomatonOutlivesTheIdleLimit)
{
    // Set before the peer is created, so that it starts under the short limit.
    framework_test::configure({"maxAutomataIdleTime=500"});
    auto clientPeer = started();
    // An idle child with the same limit, added later: once the collection
    // has closed it, the statistics automaton has been idle past the limit too.
    auto child = boost::make_shared<framework_test::RecordingAutomata>(clientPeer.get(), AutomataId('x', 10, 0));
    child->setMaxIdleTime(500);
    clientPeer->addAutomata(child);
    ASSERT_TRUE(zarvo::test::waitUntil([&] { return child->closes.load() == 1; }));
    EXPECT_TRUE(clientPeer->getAutomataList()->findAutomata(AutomataId('d', 1, 0)));
    // The peer is released before the longer limit is configured, so its whole life falls under
    // the short one.
    clientPeer.reset();
    framework_test::configure({"maxAutomataIdleTime=30000"});
}

TEST_F(ClientPeerTest, StopWithoutInitialiseThenDestroy)
{
    const auto servicesBefore = ioServices();
    {
        // Neither initialise nor run is called, so stop and the destructor must both cope with a
        // peer that was only created.
        auto clientPeer = ClientPeer::create("clientpeer-test", nullptr, nullptr, 0);
        clientPeer->stop(false);
    }
    EXPECT_TRUE(added(ioServices(), servicesBefore).empty());
}

TEST_F(ClientPeerTest, InitPostNamesTheUserAndControllers)
{
    auto clientPeer = started();
    const auto lines = log_.linesContaining("ClientPeer '' running using controller(s):");
    ASSERT_EQ(1u, lines.size());
    std::string names;
    clientPeer->ctrlNames(names);
    // The search text joins the colon directly to the names, so the log line must carry exactly
    // the list that ctrlNames gives, with nothing in between.
    EXPECT_NE(std::string::npos, lines[0].find("controller(s):" + names));
    EXPECT_TRUE(log_.contains("Create new ClientPeerRootAutomata"));
}

// Fills the id with one byte and the key with the next: keyOf(1) has an id of 1s and a key of 2s.
// The first id byte thus tells which call made it.
LocalConnectionPsk keyOf(uint8_t fill)
{
    LocalConnectionPsk key;
    key.keyId.fill(fill);
    key.key.fill(static_cast<uint8_t>(fill + 1));
    return key;
}

bool sameKey(const LocalConnectionPsk& a, const LocalConnectionPsk& b) { return a.keyId == b.keyId && a.key == b.key; }

TEST_F(ClientPeerTest, SharedKeysMatchTheExactIdAndOverwrite)
{
    auto clientPeer = ClientPeer::create("clientpeer-test", nullptr, nullptr, 0);
    EXPECT_FALSE(clientPeer->getSharedKey("device"));
    clientPeer->setSharedKey("device", keyOf(1));
    const std::array<uint8_t, 16> id{}, secret{};
    // Written between the two writes to "device". A lookup that ignored case would return keyOf(3)
    // for "Device" below and would find something for "DEVICE".
    clientPeer->setSharedKey("Device", id.data(), secret.data());
    clientPeer->setSharedKey("device", keyOf(3));
    ASSERT_TRUE(clientPeer->getSharedKey("device"));
    EXPECT_TRUE(sameKey(keyOf(3), *clientPeer->getSharedKey("device")));
    EXPECT_TRUE(sameKey(LocalConnectionPsk(), *clientPeer->getSharedKey("Device")));
    EXPECT_FALSE(clientPeer->getSharedKey("DEVICE"));

    // Null pointers are refused, storing nothing.
    clientPeer->setSharedKey("other", nullptr, secret.data());
    clientPeer->setSharedKey("other", id.data(), nullptr);
    EXPECT_FALSE(clientPeer->getSharedKey("other"));
    // One line for each refused call: the missing id and the missing secret.
    EXPECT_EQ(2u, log_.linesContaining("Refusing a pre-shared key for other").size());
}

TEST_F(ClientPeerTest, KeysAndPairsAcrossThreads)
{
    auto clientPeer = ClientPeer::create("clientpeer-test", nullptr, nullptr, 0);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        // The bound stays below 256, which an eight-bit counter needs for the loop to end.
        for (uint8_t i = 0; i < 200; ++i) {
            const std::array<uint8_t, 16> id = keyOf(i).keyId, secret = keyOf(i).key;
            // Even numbers go to "dev" and odd ones to "Dev", so a key read under "dev" must have
            // an even first id byte. An odd one means that the reader got the other entry's key.
            clientPeer->setSharedKey(i % 2 ? "Dev" : "dev", id.data(), secret.data());
            // Both pairs use the same name and both must be kept. The reader may therefore see no
            // pairs, before the first write, or two, but never one.
            clientPeer->setBasestationAuth({{"k", std::to_string(i)}, {"k", "second"}});
        }
        writing = false;
    });
    // Touched by the reading thread alone, so it needs no atomic; the writer shares only the flag
    // and the peer.
    int mismatches = 0;
    while (writing) {
        if (const auto key = clientPeer->getSharedKey("dev"))
            mismatches += key->keyId[0] % 2 != 0;
        const auto pairs = clientPeer->basestationAuth();
        mismatches += !pairs.empty() && pairs.size() != 2;
    }
    writer.join();
    EXPECT_EQ(0, mismatches);
}

// Asks the debug service with curl; the status code, and the body in body.
int curlStatus(uint16_t port, const std::string& path, std::string& body, const std::string& options = "")
{
    // The -w option makes curl print a newline and the status after the body, and -m limits the
    // request to ten seconds. The options reach the shell as they stand, so callers quote them
    // where needed.
    const std::string command = "curl -s -m 10 " + options + " -w '\\n%{http_code}' http://127.0.0.1:" +
                                std::to_string(port) + path;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::string out;
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        out.append(chunk.data(), n);
    pclose(pipe);
    // The last newline is the one curl added, since the body may hold others. For "null\n200" cut
    // is 4, which gives the body "null" and the status 200.
    const size_t cut = out.rfind('\n');
    if (cut == std::string::npos)
        return -1;
    body = out.substr(0, cut);
    // Without an HTTP response curl prints 000, which becomes 0; -1 is kept for a command that
    // could not be opened or gave no status line.
    return std::atoi(out.c_str() + cut + 1);
}

Json::Value parsed(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

TEST_F(ClientPeerTest, DebugServiceAnswersTheSixResources)
{
    if (ExternalPeer::findProgram("curl").empty())
        GTEST_SKIP() << "curl is not installed";
    const uint16_t port = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    auto clientPeer = started(port);
    ASSERT_TRUE(clientPeer->webServer());
    EXPECT_EQ(port, clientPeer->webServer()->port());

    GatewayConnectionId gwId;
    gwId.generateId();
    const boost::asio::ip::tcp::endpoint gateway(boost::asio::ip::make_address("127.0.0.1"), 9);
    // Gives the fallbacks resource one known entry, whose count and gateway address are checked
    // further down.
    const auto relay = clientPeer->fallbackManager().createFallbackConnectionTCP(
        FallbackConnectionContext::createTcpContext(NSI{5, 6, 7}, gwId, gateway, FB_PEER_CLIENT, nullptr));
    ASSERT_TRUE(relay);

    std::string body;
    EXPECT_EQ(200, curlStatus(port, "/api/1/stats", body));
    EXPECT_TRUE(parsed(body).isNull()) << body;

    // A row without a name is checked only for status 200 and a JSON value other than null.
    struct Row
    {
        const char* path;
        const char* name;
    };
    const Row rows[] = {{"/api/1/threads", "ClientPeerWebService_io_worker_0"},
                        {"/api/1/ioservices", "ClientPeerWebService"},
                        {"/api/1/cq", nullptr},
                        {"/api/1/automatas", nullptr},
                        {"/api/1/client/fallbacks", nullptr}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ASSERT_EQ(200, curlStatus(port, row.path, body));
        const Json::Value value = parsed(body);
        EXPECT_FALSE(value.isNull()) << body;
        if (row.name) {
            // Indexing the map gives 0 for a missing name, so a missing entry and a doubled one
            // both fail.
            EXPECT_EQ(1, namesIn(value)[row.name]) << body;
        }
    }
    EXPECT_EQ(200, curlStatus(port, "/api/1/automatas", body));
    EXPECT_NE(std::string::npos, body.find("C:0:0")) << body;
    EXPECT_EQ(200, curlStatus(port, "/api/1/client/fallbacks", body));
    EXPECT_EQ(1u, parsed(body).size()) << body;
    EXPECT_NE(std::string::npos, body.find("127.0.0.1")) << body;

    EXPECT_EQ(404, curlStatus(port, "/api/1/unknown", body));
    // A POST with a body gets the same answer as the plain request. Only the first four characters
    // are compared, so text after "null", such as a line end, is allowed.
    EXPECT_EQ(200, curlStatus(port, "/api/1/stats", body, "-X POST -d x=1"));
    EXPECT_EQ("null", body.substr(0, 4));
    // A header over the parser's limit closes that connection; the service goes on.
    EXPECT_EQ(0, curlStatus(port, "/api/1/stats", body, "-H 'X-Big: " + std::string(20000, 'a') + "'"));
    EXPECT_EQ(200, curlStatus(port, "/api/1/stats", body));
}

TEST_F(ClientPeerTest, DebugServicePortChoice)
{
    const uint16_t configured = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    framework_test::configure({"clientWebServicePort=" + std::to_string(configured)});
    {
        // Must stay alive while the second peer is created, because it holds the port that the
        // second one fails to get. The service is there straight after create, before initialise.
        auto fromConfiguration = ClientPeer::create("clientpeer-test", nullptr, nullptr, 0);
        ASSERT_TRUE(fromConfiguration->webServer());
        EXPECT_EQ(configured, fromConfiguration->webServer()->port());

        // The argument wins; a port in use gives an error line and no service.
        auto fromArgument = ClientPeer::create("clientpeer-test", nullptr, nullptr, configured);
        EXPECT_FALSE(fromArgument->webServer());
        EXPECT_TRUE(log_.contains("Could not start the debug web service on port " + std::to_string(configured)));
        int reason = 0;
        // Losing the debug service must not stop the peer itself from starting.
        EXPECT_TRUE(fromArgument->initialise(reason));
        EXPECT_TRUE(fromArgument->run());
    }
    // With the configured port back at 0 and 0 as the argument, no service is made, and later
    // tests start from that state.
    framework_test::configure({"clientWebServicePort=0"});
    EXPECT_FALSE(ClientPeer::create("clientpeer-test", nullptr, nullptr, 0)->webServer());
}

} // namespace
} // namespace zarvo
