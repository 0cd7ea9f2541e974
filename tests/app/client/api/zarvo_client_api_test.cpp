// The C API's own answers, its life cycle from start-up to shutdown and back,
// its options, its NULL rules, sessions by handle and profiles and lists.
#include "app/client/api/zarvo_client_api.h"

#include "app/client/api/zarvo_client_api_singleton.h"
#include "app/client/api/zarvo_client_facade.h"
#include "app/client/api/zarvo_client_facade_impl.h"
#include "app/clientpeer/clientpeer.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/version.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/test_session.h"
#include "support/threads_test_util.h"
#include "util/event.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Asks the singleton on each call instead of keeping the pointer, since a shutdown puts a fresh
// back end in its place.
std::shared_ptr<ZarvoClientFacade> facade() { return ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(false); }

// The C API's string arrays: the entries, and a check of the closing NULL.
std::vector<std::string> takeArray(char** array, int count)
{
    // Takes over the array: the entries are copied and freed one by one, then the array itself, so
    // an array can be passed here just once.
    std::vector<std::string> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back(array[i]);
        zarvoFree(array[i]);
    }
    // The array has count + 1 slots. An empty list is therefore still an array, with NULL in slot
    // 0.
    EXPECT_EQ(nullptr, array[count]);
    zarvoFree(array);
    return entries;
}

// Every test starts and ends without a started client, with HOME in a
// temporary directory: some calls use the default data directory.
class ZarvoClientApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("HOME", home_.path().c_str(), 1);
        // Shutting down answers ZARVO_OK whether or not a client was started, so this also clears
        // up what an earlier test left running.
        ASSERT_EQ(ZARVO_OK, zarvoShutdown());
    }
    void TearDown() override { EXPECT_EQ(ZARVO_OK, zarvoShutdown()); }

    // Started on the test's data directory, with every line of the API's
    // modules enabled.
    void startUp()
    {
        // A failed ASSERT leaves this helper alone and the test goes on, so its later expectations
        // would then fail as well.
        ASSERT_EQ(ZARVO_OK, zarvoStartup(dataDir_.path().c_str()));
        for (Log::module_t module : {Log::API, Log::APP})
            Log::enableEnum(module, LogMask::all, __FILE__, __LINE__);
    }

    // The log file opens with its first line, written on the log thread.
    bool logFileAppears(const std::string& name)
    {
        // The name is unknown on purpose: the refusal writes a log line, and that line makes the
        // file appear. The status doesn't matter here. The file is polled for, because the log
        // thread writes it at a time of its own.
        zarvoSetOption("aLineForTheLogFile", "1");
        return test::waitUntil([&] { return fs::is_regular_file(dataDir_.file("logs/" + name)); });
    }

    // Kept apart from dataDir_, so a call that falls back on the default directory under HOME
    // can't touch the one the test has started on.
    ConfigurationTestDir home_;
    ConfigurationTestDir dataDir_;
};

TEST_F(ZarvoClientApiTest, StatusTextsAndVersion)
{
    EXPECT_STREQ("operation successful", zarvoStatusStr(ZARVO_OK));
    EXPECT_STREQ("zarvoStartup() was not invoked successfully as the first api function",
                 zarvoStatusStr(ZARVO_NOT_STARTED));
    // The blank at the end is part of the text.
    EXPECT_STREQ("portal failed when signing certificate request ", zarvoStatusStr(ZARVO_PORTAL_SIGNING_FAILED));
    EXPECT_STREQ("invalid Stream option argument", zarvoStatusStr(ZARVO_BAD_STREAM_OPTION_ARGUMENT));
    EXPECT_STREQ("the operation failed with a detailed json error message",
                 zarvoStatusStr(ZARVO_FAILED_WITH_JSON_ERROR));
    // The known codes run from 0 to 26 without a gap. The codes tried outside them give an empty
    // text and not a null pointer; -1 becomes the largest value of the unsigned type.
    for (zarvo_status status = 0; status <= 26; ++status)
        EXPECT_STRNE("", zarvoStatusStr(status)) << status;
    for (zarvo_status status : {27u, static_cast<zarvo_status>(-1), 1000u})
        EXPECT_STREQ("", zarvoStatusStr(status)) << status;

    int major = 0, minor = 0;
    // Version calls need no start-up; SetUp has just made sure that no client is running.
    EXPECT_EQ(ZARVO_OK, zarvoVersion(&major, &minor));
    EXPECT_EQ(4, major);
    EXPECT_EQ(3, minor);
    char* version = nullptr;
    ASSERT_EQ(ZARVO_OK, zarvoVersionString(&version));
    EXPECT_STREQ(Version().versionString().c_str(), version);
    // Compares the first five characters, so the version may carry a suffix.
    EXPECT_EQ(0, std::strncmp("4.3.0", version, 5));
    EXPECT_EQ(ZARVO_OK, zarvoFree(version));
    EXPECT_EQ(ZARVO_OK, zarvoFree(nullptr));
    EXPECT_EQ(ZARVO_FAILED, zarvoRegisterForProgressEvent(ZARVO_PROGRESS_CONNECT, nullptr));
}

// A callback that does nothing, for the places where the API wants a real one and refuses null.
void ignoreLine(const char*, size_t) {}

TEST_F(ZarvoClientApiTest, CallsAnswerByTheirStateFromStartUpToShutdownAndBack)
{
    // Makes the same eight calls in the client's current state and returns their statuses. The
    // entries of a braced list are evaluated from left to right, so the session is opened first
    // and the positions match those of the expected vectors.
    const auto calls = [] {
        zarvo_opaque_handle session = nullptr;
        char** array = nullptr;
        int count = 0;
        std::vector<zarvo_status> statuses = {
            zarvoOpenSessionBare(&session),
            zarvoOpenSession(&session, "nobody", "x"),
            zarvoSetOption("clientWebServicePort", "0"),
            zarvoSetOption("dnsHints", "localhost"),
            zarvoSetOption("noSuchOption", "1"),
            zarvoRegisterLogCallback(ignoreLine),
            zarvoGetCertificates(&array, &count),
        };
        // The tunnel handle 1 was not issued by any call, so a started client refuses it with 19,
        // and an unstarted one with 3 before looking at it.
        int32_t state = 0;
        statuses.push_back(zarvoTunnelInfo(reinterpret_cast<zarvo_opaque_tunnel>(1), ZARVO_TUNNEL_INFO_STATE,
                                           sizeof state, &state));
        // Entry 6 is zarvoGetCertificates; the array is set and has to be freed only if that call
        // succeeded.
        if (statuses[6] == ZARVO_OK)
            takeArray(array, count);
        if (statuses.front() == ZARVO_OK) {
            // The failed login that came after zarvoOpenSessionBare must not have changed the
            // handle, or this close would fail.
            EXPECT_EQ(ZARVO_OK, zarvoCloseSession(session));
        }
        return statuses;
    };
    // Here 0 is ZARVO_OK, 3 is ZARVO_NOT_STARTED, 5 is ZARVO_CERT_OR_KEY_UNREADABLE and 20 is
    // ZARVO_ILLEGAL_PARAMETER. The port option can be set ahead of start-up, dnsHints can't, and
    // an unknown name is reported as such only once the client runs.
    const std::vector<zarvo_status> before = {3, 3, 0, 3, 3, 3, 3, 3};
    const std::vector<zarvo_status> started = {0, 5, 0, 0, 20, 0, 0, 19};
    EXPECT_EQ(before, calls());
    startUp();
    EXPECT_TRUE(fs::is_regular_file(dataDir_.file("zarvo_config.ini")));
    EXPECT_TRUE(logFileAppears("zarvo-api-log.txt"));
    EXPECT_EQ(started, calls());
    ASSERT_EQ(ZARVO_OK, zarvoShutdown());
    // A shutdown has to bring back the state before the first start-up exactly, and a second
    // start-up the started one.
    EXPECT_EQ(before, calls());
    startUp();
    EXPECT_EQ(started, calls());
}

TEST_F(ZarvoClientApiTest, ASecondStartUpChangesNothing)
{
    startUp();
    LogCapture log;
    ConfigurationTestDir other;
    // The call succeeds but ignores its argument: the second directory gets no configuration file,
    // and the client stays on the first.
    EXPECT_EQ(ZARVO_OK, zarvoStartup(other.path().c_str()));
    EXPECT_TRUE(log.contains("Zarvo client api was already initialized, doing nothing."));
    EXPECT_FALSE(fs::exists(other.file("zarvo_config.ini")));
}

// Failures are structural (a file where a directory must be): the tests
// may run as root.
TEST_F(ZarvoClientApiTest, StartUpFailuresLeaveTheClientUnstarted)
{
    // Spells out where start-up looks when it is given no directory: under HOME, with a dot in
    // front of the lower-case name. It depends on the HOME that SetUp has set.
    const std::string defaultDataDir = home_.file("." + to_lowercase(Configuration::instance->dataDir(false)));
    const std::string dataDir = dataDir_.file("home");
    // The file named by inTheWay is created where start-up needs a directory. In the first row it
    // replaces the data directory itself, in the second the "logs" directory inside one that is
    // otherwise usable.
    const struct
    {
        const char* name;
        const char* dataDir;
        std::string inTheWay;
        zarvo_status status;
        const char* line;
    } cases[] = {
        {"default data directory is a file", nullptr, defaultDataDir, ZARVO_FAILED, "Could not get the user data dir."},
        {"log directory is a file", dataDir.c_str(), dataDir + "/logs", ZARVO_CONFIG_READ_FAILED,
         "Reading of the configuration failed."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Environment::accessInstance()->setZarvoUserDataDir("");
        // Only the parent may be made as a directory. For the second row this creates "home", so
        // that "home/logs" can then be written as a plain file.
        fs::create_directories(fs::path(row.inTheWay).parent_path());
        std::ofstream(row.inTheWay) << "in the way";
        LogHandle::start();
        LogCapture log;
        EXPECT_EQ(row.status, zarvoStartup(row.dataDir));
        EXPECT_TRUE(log.contains(row.line));
        zarvo_opaque_handle session = nullptr;
        // A start-up that failed halfway must not count as started.
        EXPECT_EQ(ZARVO_NOT_STARTED, zarvoOpenSessionBare(&session));
    }
}

TEST_F(ZarvoClientApiTest, OptionsByNameValueAndState)
{
    // The last two columns are the statuses before and after start-up: 0 accepted, 3 not started,
    // 20 illegal. Numbers may carry a sign but no blank and no trailing letter, and 2147483648 is
    // one more than a signed 32-bit integer holds. Names are case-sensitive: "Language" is unknown
    // although "language" is accepted in both states.
    const struct
    {
        const char* name;
        const char* value;
        zarvo_status before;
        zarvo_status started;
    } cases[] = {
        {"language", "de", 0, 0},
        {"backupConfig", "TRUE", 0, 0},
        {"cleanupConfig", "yes", 0, 0},
        {"configFileName", "zarvo_config.ini", 0, 0},
        {"clientWebServicePort", "", 20, 20},
        {"clientWebServicePort", "+0", 0, 0},
        {"clientWebServicePort", "-0", 0, 0},
        {"clientWebServicePort", " 1", 20, 20},
        {"clientWebServicePort", "1x", 20, 20},
        {"clientWebServicePort", "2147483648", 20, 20},
        {"sessionCleanupThreads", "word", 20, 20},
        {"sessionCleanupThreads", "1", 0, 0},
        {"urlPortalHostName", "127.0", 3, 0},
        {"urlPortalDomain", "0.1", 3, 0},
        {"dnsHints", "", 3, 0},
        {"Language", "de", 3, 20},
    };
    // The unstarted pass has to come first, as startUp() holds for the rest of the test.
    for (bool started : {false, true}) {
        if (started)
            startUp();
        for (const auto& row : cases)
            EXPECT_EQ(started ? row.started : row.before, zarvoSetOption(row.name, row.value))
                << row.name << "=" << row.value << (started ? " started" : " before start-up");
    }
    EXPECT_EQ("127.0.0.1", Configuration::instance->urlPortalHost(false));

    LogCapture log;
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoSetOption("sessionCleanupThreads", "word"));
    EXPECT_TRUE(log.contains("Bad value 'word' for sessionCleanupThreads: "));
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoSetOption("Language", "de"));
    EXPECT_TRUE(log.contains("Illegal option name: Language (value de ignored)"));
}

TEST_F(ZarvoClientApiTest, TheApplicationNameNamesTheLogFile)
{
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoSetApplicationName(""));
    // Set ahead of startUp(), so that the log file opens under this name from the first line. The
    // empty name refused above has no effect on it.
    EXPECT_EQ(ZARVO_OK, zarvoSetApplicationName("tester"));
    startUp();
    EXPECT_TRUE(logFileAppears("tester-log.txt"));
    // Checked after the other file has appeared; earlier, the absence would prove nothing.
    EXPECT_FALSE(fs::exists(dataDir_.file("logs/zarvo-api-log.txt")));
}

// Lines that reached each of two callbacks, on the log thread.
struct CallbackLines
{
    // Guards both vectors, which the log thread fills while the test reads them.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> first, second;

    // Waits up to five seconds for a line that contains the part. The condition is tested before
    // the first wait, so a line that came earlier is found too. Pass one of this object's own
    // vectors, because its mutex is the one held.
    bool waitFor(std::vector<std::string>& lines, const std::string& part)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, 5s, [&] {
            for (const std::string& line : lines)
                if (line.find(part) != std::string::npos)
                    return true;
            return false;
        });
    }
} callbackLines;

void collect(std::vector<std::string>& lines, const char* text, size_t length)
{
    {
        std::lock_guard<std::mutex> lock(callbackLines.mutex);
        // Built from the pointer and the length, so the text needs no closing NUL.
        lines.emplace_back(text, length);
    }
    // Notifies after the lock is released, so the woken test can take the mutex at once.
    callbackLines.arrived.notify_all();
}
// The C callback has no argument for user data, so each function reaches its vector through the
// global object.
void firstCallback(const char* text, size_t length) { collect(callbackLines.first, text, length); }
void secondCallback(const char* text, size_t length) { collect(callbackLines.second, text, length); }

TEST_F(ZarvoClientApiTest, ALogCallbackGetsEveryLaterLineAndASecondReplacesIt)
{
    startUp();
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoRegisterLogCallback(nullptr));
    ASSERT_EQ(ZARVO_OK, zarvoRegisterLogCallback(firstCallback));
    zarvoSetOption("toTheFirst", "1");
    // Waits for the line before the callback is replaced; otherwise it might still be under way
    // and go to the second callback.
    EXPECT_TRUE(callbackLines.waitFor(callbackLines.first, "Illegal option name: toTheFirst"));
    ASSERT_EQ(ZARVO_OK, zarvoRegisterLogCallback(secondCallback));
    zarvoSetOption("toTheSecond", "1");
    EXPECT_TRUE(callbackLines.waitFor(callbackLines.second, "Illegal option name: toTheSecond"));
    // The log thread may still be adding lines, so the lock is needed for reading as well.
    std::lock_guard<std::mutex> lock(callbackLines.mutex);
    for (const std::string& line : callbackLines.first)
        EXPECT_EQ(std::string::npos, line.find("toTheSecond")) << line;
}

// The argument check comes before the others: the answer is the same without a started client, and
// the null session does not lead to ZARVO_SESSION_REQUIRED.
TEST_F(ZarvoClientApiTest, NullArgumentsAreIllegalBeforeAndAfterStartUp)
{
    // Stays null throughout, since each zarvoOpenSession call below is refused for another
    // argument.
    zarvo_opaque_handle session = nullptr;
    char** array = nullptr;
    int count = 0;
    char buffer[64];
    size_t length = 0;
    int number = 0;
    uint8_t bytes[16] = {};
    zarvo_connection_type type = ZARVO_CONNECTION_UNKNOWN;
    zarvo_opaque_tunnel tunnel = nullptr;
    char* text = nullptr;
    for (bool started : {false, true}) {
        if (started)
            startUp();
        // The calls run while the array is filled, once for each state. A failure prints the
        // index, so "row 0" is the first call in this list.
        const zarvo_status statuses[] = {
            zarvoOpenSession(nullptr, "guest", ""),
            zarvoOpenSession(&session, nullptr, ""),
            zarvoOpenSession(&session, "guest", nullptr),
            zarvoOpenSessionBare(nullptr),
            zarvoSetLocalConnectionPsk(session, nullptr, bytes, bytes),
            zarvoSetLocalConnectionPsk(session, "dev1", nullptr, bytes),
            zarvoSetLocalConnectionPsk(session, "dev1", bytes, nullptr),
            zarvoGetSessionToken(session, nullptr, sizeof buffer, &length),
            zarvoGetSessionToken(session, buffer, sizeof buffer, nullptr),
            zarvoVersion(nullptr, &number),
            zarvoVersion(&number, nullptr),
            zarvoVersionString(nullptr),
            zarvoSetApplicationName(nullptr),
            zarvoSetOption(nullptr, "1"),
            zarvoSetOption("language", nullptr),
            zarvoLookupExistingProfile(nullptr),
            zarvoCreateSelfSignedProfile(nullptr, "x"),
            zarvoCreateSelfSignedProfile("x", nullptr),
            zarvoRemoveProfile(nullptr),
            zarvoGetFingerprint(nullptr, bytes),
            zarvoGetFingerprint("x", nullptr),
            zarvoRegisterLogCallback(nullptr),
            zarvoGetProtocolPrefixes(nullptr, &count),
            zarvoGetProtocolPrefixes(&array, nullptr),
            zarvoGetCertificates(nullptr, &count),
            zarvoGetCertificates(&array, nullptr),
            zarvoGetLocalDevices(nullptr, &count),
            zarvoGetLocalDevices(&array, nullptr),
            zarvoRpcSetDefaultInterface(session, nullptr, nullptr),
            zarvoRpcSetInterface(session, nullptr, "<x/>", nullptr),
            zarvoRpcSetInterface(session, "dev1", nullptr, nullptr),
            zarvoRpcInvoke(session, nullptr, &text),
            zarvoRpcInvoke(session, "zarvo://dev1/q", nullptr),
            zarvoConnectionType(session, nullptr, &type),
            zarvoConnectionType(session, "dev1", nullptr),
            zarvoTunnelOpenTcp(nullptr, session, 0, "dev1", nullptr, 22),
            zarvoTunnelOpenTcp(&tunnel, session, 0, nullptr, nullptr, 22),
        };
        for (size_t i = 0; i < sizeof statuses / sizeof statuses[0]; ++i)
            EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, statuses[i]) << "row " << i << (started ? " started" : "");
    }
}

TEST_F(ZarvoClientApiTest, SessionHandlesAndTokens)
{
    startUp();
    zarvo_opaque_handle session = nullptr;
    ASSERT_EQ(ZARVO_OK, zarvoOpenSessionBare(&session));
    // A token is 44 characters long. The buffer of 43 below is one too small.
    std::string token(44, '\0');
    size_t length = 0;
    std::string small(43, '#');
    size_t untouched = 99;
    EXPECT_EQ(ZARVO_FAILED, zarvoGetSessionToken(session, &small[0], small.size(), &untouched));
    // A buffer that is too small gets no part of the token, and the length is not set either.
    EXPECT_EQ(std::string(43, '#'), small);
    EXPECT_EQ(99u, untouched);
    // Adds a guard at index 44, behind the 44 bytes the call is told about. It is still '#'
    // afterwards, so no closing NUL is written, and a caller has to go by the length.
    token.push_back('#');
    ASSERT_EQ(ZARVO_OK, zarvoGetSessionToken(session, &token[0], 44, &length));
    EXPECT_EQ(44u, length);
    EXPECT_EQ('~', token[43]);
    EXPECT_EQ('#', token[44]);
    std::shared_ptr<SessionInterface> found;
    ASSERT_EQ(ZARVO_OK, facade()->lookupSession(session, found));
    // Cuts off the guard before comparing with the key the session holds.
    EXPECT_EQ(found->getSessionKey(), token.substr(0, 44));

    // A bare session has not logged in, so it takes neither basestation pairs nor a key. The same
    // null JSON is accepted for the guest session in LoginsThroughTheApi.
    EXPECT_EQ(ZARVO_FAILED, zarvoSetBasestationAuthJson(session, nullptr));
    const uint8_t key[16] = {};
    EXPECT_EQ(ZARVO_FAILED, zarvoSetLocalConnectionPsk(session, "dev1", key, key));
    // After the close the handle is unknown, so a second close and any other use give
    // ZARVO_SESSION_REQUIRED, not the ZARVO_FAILED from before.
    EXPECT_EQ(ZARVO_OK, zarvoCloseSession(session));
    EXPECT_EQ(ZARVO_SESSION_REQUIRED, zarvoCloseSession(session));
    EXPECT_EQ(ZARVO_SESSION_REQUIRED, zarvoGetSessionToken(session, &token[0], 44, &length));
    EXPECT_EQ(ZARVO_SESSION_REQUIRED, zarvoSetBasestationAuthJson(session, nullptr));
}

TEST_F(ZarvoClientApiTest, WithoutCleanupThreadsAClosedHandleStillGoesAtOnce)
{
    // Set ahead of startUp(), because a session container is given its number of threads when it
    // is created.
    ASSERT_EQ(ZARVO_OK, zarvoSetOption("sessionCleanupThreads", "0"));
    startUp();
    const auto session = TestSession::create();
    facade()->injectSession(session);
    zarvo_opaque_handle bare = nullptr;
    ASSERT_EQ(ZARVO_OK, zarvoOpenSessionBare(&bare));
    EXPECT_EQ(ZARVO_OK, zarvoCloseSession(bare));
    // The handle has left the table even though no thread is there to close the session behind it.
    EXPECT_EQ(ZARVO_SESSION_REQUIRED, zarvoCloseSession(bare));
    ASSERT_EQ(ZARVO_OK, zarvoShutdown());
    // Closing is the work of the clean-up threads, so with none of them the injected session is
    // dropped without a close. The container's own test with 0 threads shows the same.
    EXPECT_EQ(0, session->closeCalls());
}

TEST_F(ZarvoClientApiTest, ShutdownClosesEveryOpenSessionOnce)
{
    startUp();
    std::vector<std::shared_ptr<TestSession>> sessions;
    for (int i = 0; i < 5; ++i) {
        sessions.push_back(TestSession::create());
        facade()->injectSession(sessions.back());
    }
    ASSERT_EQ(ZARVO_OK, zarvoShutdown());
    // Read straight after the shutdown without waiting, so zarvoShutdown has to return only when
    // the clean-up threads are done.
    for (const auto& session : sessions)
        EXPECT_EQ(1, session->closeCalls());
}

TEST_F(ZarvoClientApiTest, LoginsThroughTheApi)
{
    startUp();
    ASSERT_EQ(ZARVO_OK, zarvoInstallDefaultStaticResources(nullptr));
    ASSERT_EQ(ZARVO_OK, zarvoCreateSelfSignedProfile("alice", "pw"));
    LogCapture log;
    zarvo_opaque_handle session = nullptr;
    EXPECT_EQ(ZARVO_CERT_OR_KEY_UNREADABLE, zarvoOpenSession(&session, "nobody", "x"));
    EXPECT_TRUE(log.contains("The certificate nobody could not be found"));
    // Has to be checked before the wrong password is tried, since that attempt adds the "Login
    // failed" line to the same capture.
    EXPECT_FALSE(log.contains("Login failed"));
    EXPECT_EQ(ZARVO_KEY_DECRYPT_FAILED, zarvoOpenSession(&session, "alice", "wrong"));
    EXPECT_TRUE(log.contains("Login failed, errorCode: 1000103"));
    // Neither failed login may write a handle.
    EXPECT_EQ(nullptr, session);

    // "guest" needs no stored profile, and the password it is given here does not have to match
    // anything.
    ASSERT_EQ(ZARVO_OK, zarvoOpenSession(&session, "guest", "ignored"));
    EXPECT_TRUE(log.contains("Created new session, handle="));
    std::shared_ptr<SessionInterface> found;
    ASSERT_EQ(ZARVO_OK, facade()->lookupSession(session, found));
    const std::shared_ptr<ClientPeer> clientPeer = found->getClientPeer();
    ASSERT_TRUE(clientPeer);

    // The first bytes differ, 1 for the id and 2 for the key, so the check below would notice if
    // the two were swapped.
    const uint8_t keyId[16] = {1}, key[16] = {2};
    ASSERT_EQ(ZARVO_OK, zarvoSetLocalConnectionPsk(session, "dev1", keyId, key));
    // These lines carry another name than the C function that was called, which matters when
    // searching a log.
    EXPECT_TRUE(log.contains("Entering zarvoSetLocalSharedSecret"));
    EXPECT_TRUE(log.contains("Exiting zarvoSetLocalSharedSecret"));
    ASSERT_TRUE(clientPeer->getSharedKey("dev1"));
    EXPECT_EQ(2, clientPeer->getSharedKey("dev1")->key[0]);

    // A flat object is turned into pairs of strings: 2 becomes "2", true becomes "true" and null
    // becomes an empty string. A null pointer and the JSON text null both clear the pairs. Broken
    // JSON, an array, a bare string or a nested value gives 18, ZARVO_FAILED.
    const struct
    {
        const char* json;
        zarvo_status status;
        ClientPeer::BasestationAuth pairs;
    } cases[] = {
        {R"({"b": 2, "a": "x", "c": true, "d": null})", 0, {{"a", "x"}, {"b", "2"}, {"c", "true"}, {"d", ""}}},
        {nullptr, 0, {}},
        {"null", 0, {}},
        {"not json", 18, {}},
        {"[1, 2]", 18, {}},
        {R"("text")", 18, {}},
        {R"({"a": {"b": 1}})", 18, {}},
        {R"({"a": [1]})", 18, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.json ? row.json : "NULL");
        // Puts in a known pair before each row, so that clearing can be told from leaving alone:
        // "null" has to remove the pair, "[1, 2]" has to keep it.
        clientPeer->setBasestationAuth({{"old", "pair"}});
        EXPECT_EQ(row.status, zarvoSetBasestationAuthJson(session, row.json));
        const ClientPeer::BasestationAuth expected = row.status == 0 ? row.pairs : ClientPeer::BasestationAuth{{"old", "pair"}};
        EXPECT_EQ(expected, clientPeer->basestationAuth());
    }
}

TEST_F(ZarvoClientApiTest, EventCodesMapToStatuses)
{
    startUp();
    LogCapture log;
    // Several certificate events share status 5, so the status does not tell a missing certificate
    // from an invalid one. Codes without a status of their own become 18, and so does Event::OK,
    // because the function maps errors and merely logs that it was given a success.
    const std::pair<int, zarvo_status> cases[] = {
        {Event::CERT_ID_NOT_FOUND, 5},     {Event::CERT_FILE_NOT_FOUND, 5},   {Event::CERT_FILE_INVALID, 5},
        {Event::CERT_INVALID_PSW, 6},      {Event::CERT_KEY_FILE_MISSING, 5}, {Event::CERT_CREATION_ERROR, 5},
        {Event::CERT_SIGNING_ERROR, 8},    {Event::CERT_SAVING_ERROR, 9},     {Event::PORTAL_LOGIN_FAILURE, 7},
        {Event::INVALID_EMAIL_ADDRESS, 11}, {Event::EMAIL_ADDRESS_IN_USE, 10}, {Event::INTERNAL_ERROR, 18},
        {Event::CANNOT_VERIFY_CLIENT_CERTIFICATE, 18}, {Event::OK, 18},
    };
    for (const auto& row : cases)
        EXPECT_EQ(row.second, ZarvoClientFacadeImpl::mapErrorCodeToZarvoStatus(row.first)) << row.first;
    EXPECT_TRUE(log.contains("Received OPERATION_OK, We only map error codes"));
    EXPECT_TRUE(log.contains("Event 1000012 mapped to generic ZARVO_FAILED (18)"));
}

// A file that can't be opened gives an empty vector, which the size check in the caller then
// reports.
std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST_F(ZarvoClientApiTest, ProfilesAreListedCreatedFingerprintedAndRemoved)
{
    startUp();
    char** array = nullptr;
    int count = -1;
    char* first = nullptr;
    EXPECT_EQ(ZARVO_NO_PROFILE_FOUND, zarvoLookupExistingProfile(&first));
    ASSERT_EQ(ZARVO_OK, zarvoGetCertificates(&array, &count));
    EXPECT_TRUE(takeArray(array, count).empty());

    // An empty password is refused, and no profile "a" is left behind: the next call can create
    // it.
    EXPECT_EQ(ZARVO_CERT_OR_KEY_UNREADABLE, zarvoCreateSelfSignedProfile("a", ""));
    ASSERT_EQ(ZARVO_OK, zarvoCreateSelfSignedProfile("a", "pw"));
    ASSERT_EQ(ZARVO_OK, zarvoCreateSelfSignedProfile("B", "pw"));
    ASSERT_EQ(ZARVO_OK, zarvoGetCertificates(&array, &count));
    // The order is that of the bytes and not of creation: "a" was made first, but upper case sorts
    // before lower case. The lookup of an existing profile returns the first of this list.
    EXPECT_EQ((std::vector<std::string>{"B", "a"}), takeArray(array, count));
    ASSERT_EQ(ZARVO_OK, zarvoLookupExistingProfile(&first));
    EXPECT_STREQ("B", first);
    zarvoFree(first);

    // The digest of the DER RSAPublicKey, computed outside the code under test.
    const std::string digest = dataDir_.file("digest");
    // Runs the openssl command-line tool, so it has to be installed where the tests run. It
    // extracts the public key from the profile's certificate, writes it as DER and hashes that.
    const std::string command = "openssl x509 -in " + dataDir_.file("users/B.crt") +
                                " -pubkey -noout | openssl rsa -pubin -RSAPublicKey_out -outform DER 2>/dev/null"
                                " | openssl dgst -sha256 -binary > " + digest;
    ASSERT_EQ(0, std::system(command.c_str()));
    const std::vector<uint8_t> expected = readBytes(digest);
    // A SHA-256 digest has 32 bytes. The check also keeps the comparison below within the vector.
    ASSERT_EQ(32u, expected.size());
    std::array<uint8_t, 16> fingerprint{};
    ASSERT_EQ(ZARVO_OK, zarvoGetFingerprint("B", fingerprint.data()));
    // The fingerprint is the first half of the digest: 16 of its 32 bytes are compared.
    EXPECT_TRUE(std::equal(fingerprint.begin(), fingerprint.end(), expected.begin()));
    // Profile names are case-sensitive, so "b" does not find "B".
    EXPECT_EQ(ZARVO_CERT_OR_KEY_UNREADABLE, zarvoGetFingerprint("b", fingerprint.data()));

    EXPECT_EQ(ZARVO_CERT_OR_KEY_UNREADABLE, zarvoRemoveProfile("nobody"));
    EXPECT_EQ(ZARVO_OK, zarvoRemoveProfile("B"));
    ASSERT_EQ(ZARVO_OK, zarvoGetCertificates(&array, &count));
    EXPECT_EQ((std::vector<std::string>{"a"}), takeArray(array, count));
}

TEST_F(ZarvoClientApiTest, ProtocolPrefixesAreTheInstalledSkins)
{
    startUp();
    fs::create_directories(dataDir_.file("skins/zarvo"));
    // A plain file and not a directory, and yet it is expected in the list next to "zarvo".
    std::ofstream(dataDir_.file("skins/other")) << "";
    char** array = nullptr;
    int count = 0;
    ASSERT_EQ(ZARVO_OK, zarvoGetProtocolPrefixes(&array, &count));
    std::vector<std::string> names = takeArray(array, count);
    // Guards the begin() + 2 below. The two installed names have to be among the first two
    // entries, in either order, and further entries may follow them.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(1, std::count(names.begin(), names.begin() + 2, "zarvo"));
    EXPECT_EQ(1, std::count(names.begin(), names.begin() + 2, "other"));
}

TEST_F(ZarvoClientApiTest, LocalDevicesWithDiscoveryOff)
{
    startUp();
    Configuration::instance->updateItems({"disableLocalDiscovery=1"});
    char** array = nullptr;
    // Starts at -1, so the call has to write the 0 itself.
    int count = -1;
    ASSERT_EQ(ZARVO_OK, zarvoGetLocalDevices(&array, &count));
    EXPECT_TRUE(takeArray(array, count).empty());
}

TEST_F(ZarvoClientApiTest, ProbingTheNetwork)
{
    startUp();
    // A probe service answers with a byte; the closed port's number is taken and given back.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, so test runs side by side don't collide.
    boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::address_v4::loopback(), 0});
    boost::asio::ip::tcp::socket peer(io);
    // Accepts a single connection, which is enough: of the three probes below just one is meant to
    // reach this port.
    listening.async_accept(peer, [&peer](const boost::system::error_code& error) {
        if (!error)
            boost::asio::async_write(peer, boost::asio::buffer("x", 1), [](const boost::system::error_code&, size_t) {});
    });
    // Bounded to ten seconds, so a probe that fails to come can't hold the thread for good.
    std::thread service([&io] { io.run_for(10s); });
    boost::asio::ip::tcp::acceptor closing(io, {boost::asio::ip::address_v4::loopback(), 0});
    // The number has to be read before the close. Nothing listens there afterwards, so a
    // connection to it is refused.
    const uint16_t closed = closing.local_endpoint().port();
    closing.close();

    Configuration::instance->updateItems({"probeServicePort=" + std::to_string(closed), "disableReachabilityProbe=0"});
    EXPECT_EQ(ZARVO_NETWORK_UNAVAILABLE, zarvoProbeNetwork(5000, "127.0.0.1"));
    // Changes the port alone; the probe stays enabled from the update before.
    Configuration::instance->updateItems({"probeServicePort=" + std::to_string(listening.local_endpoint().port())});
    EXPECT_EQ(ZARVO_OK, zarvoProbeNetwork(5000, "127.0.0.1"));
    // With the probe disabled the closed port no longer matters, and neither do the extreme
    // time-out and the null host.
    Configuration::instance->updateItems({"probeServicePort=" + std::to_string(closed), "disableReachabilityProbe=1"});
    EXPECT_EQ(ZARVO_OK, zarvoProbeNetwork(UINT64_MAX, nullptr));
    // Ends the loop if the accept is still pending, so the join doesn't have to wait out the ten
    // seconds.
    io.stop();
    service.join();
}

// A probe service that accepts and never answers: a probe of it waits its
// whole time-out, which keeps an API call in flight.
class SilentService
{
public:
    SilentService() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}), accepted_(io_)
    {
        // Queued before the thread starts, because run() returns at once when it has no work. The
        // accepted socket stays open as a member, so the other side sees a connection on which
        // nothing arrives.
        acceptor_.async_accept(accepted_, [this](const boost::system::error_code& error) { connected_ = !error; });
        runner_ = std::thread([this] { io_.run(); });
    }
    ~SilentService()
    {
        // The thread uses the members, so it is stopped and joined before they are destroyed.
        io_.stop();
        runner_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // A probe has connected: the call that runs it is inside the API.
    bool connected() const { return connected_; }

private:
    // Declared first, because the acceptor and the socket are built on it and have to be destroyed
    // before it.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket accepted_;
    // Atomic because the service's thread sets it while the test's thread polls it.
    std::atomic<bool> connected_{false};
    std::thread runner_;
};

// A call that arrives while shutdown waits for the calls in flight waits
// for the shutdown too: it meets the fresh, unstarted back ends, and a
// steady stream of such calls can't keep shutdown from its lock.
TEST_F(ZarvoClientApiTest, ShutdownWaitsForTheCallsInFlightAndNewCallsWaitForIt)
{
    startUp();
    SilentService silent;
    Configuration::instance->updateItems({"probeServicePort=" + std::to_string(silent.port()), "disableReachabilityProbe=0"});
    const auto probeTimeOut = 1500ms;
    // Taken before the thread exists, so the measured time covers the whole call.
    const auto callStarted = std::chrono::steady_clock::now();
    std::thread call([&] {
        EXPECT_EQ(ZARVO_NETWORK_UNAVAILABLE, zarvoProbeNetwork(probeTimeOut.count(), "127.0.0.1"));
    });
    // The shutdown may start only when the probe is inside the API; otherwise it could finish
    // first and there would be nothing to wait for.
    ASSERT_TRUE(test::waitUntil([&] { return silent.connected(); }));
    std::atomic<bool> shutDown{false};
    // Once the call has left the API, its thread may note that only after
    // the shutdown has ended: the call's time-out tells instead that the
    // shutdown waited for it. The probe measures its time-out on the wall
    // clock in whole milliseconds, so the bound leaves it some room.
    const auto waitedForTheCall = probeTimeOut - 500ms;
    std::chrono::steady_clock::duration shutdownEndedAfter{};
    std::thread shutdown([&] {
        EXPECT_EQ(ZARVO_OK, zarvoShutdown());
        // Not atomic, so it is read only after this thread has been joined.
        shutdownEndedAfter = std::chrono::steady_clock::now() - callStarted;
        shutDown = true;
    });
    // Gives the shutdown thread time to begin waiting. The probe still has more than a second to
    // go then, so the flag must not be set yet.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(shutDown);
    // Answers while the shutdown is pending: looking up a text does not wait for it.
    EXPECT_STREQ("invalid tunnel", zarvoStatusStr(ZARVO_BAD_TUNNEL_HANDLE));
    zarvo_opaque_handle session = nullptr;
    // Blocks until the shutdown has ended and then finds an unstarted client. Had the call been
    // let in earlier, it would have opened a session and returned ZARVO_OK.
    EXPECT_EQ(ZARVO_NOT_STARTED, zarvoOpenSessionBare(&session));
    // The call is let in as the shutdown ends, maybe before its thread notes the end.
    EXPECT_TRUE(test::waitUntil([&] { return shutDown.load(); }));
    shutdown.join();
    call.join();
    EXPECT_GE(shutdownEndedAfter, waitedForTheCall);
}

// Threads keep calling while the client is shut down and started again:
// every call answers with a status of its state, nothing hangs or crashes.
TEST_F(ZarvoClientApiTest, CallsRaceShutdownAndStartUp)
{
    startUp();
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    // Each of the 16 threads uses its session in five ways between opening and closing it, so a
    // shutdown can fall between any two calls. The limit of 2000 rounds ends a thread even if the
    // flag is not set.
    for (int i = 0; i < 16; ++i) {
        callers.emplace_back([&stop] {
            for (int round = 0; round < 2000 && !stop; ++round) {
                zarvo_opaque_handle session = nullptr;
                const zarvo_status opened = zarvoOpenSessionBare(&session);
                // The two possible states of the client give the two statuses; anything else means
                // that a call saw it half started.
                EXPECT_TRUE(opened == ZARVO_OK || opened == ZARVO_NOT_STARTED) << opened;
                if (opened != ZARVO_OK)
                    continue;
                char token[44];
                size_t length = 0;
                // ZARVO_NOT_STARTED comes from a shutdown since the open. ZARVO_SESSION_REQUIRED
                // comes from a shutdown followed by a new start-up, after which the old handle is
                // unknown. The calls below allow the same two next to their usual answer.
                const zarvo_status got = zarvoGetSessionToken(session, token, sizeof token, &length);
                EXPECT_TRUE(got == ZARVO_OK || got == ZARVO_SESSION_REQUIRED || got == ZARVO_NOT_STARTED) << got;
                // No interface: an error document. Not logged in: no tunnel.
                char* json = nullptr;
                const zarvo_status invoked = zarvoRpcInvoke(session, "zarvo://dev1/q?a=1", &json);
                EXPECT_TRUE(invoked == ZARVO_FAILED_WITH_JSON_ERROR || invoked == ZARVO_SESSION_REQUIRED ||
                            invoked == ZARVO_NOT_STARTED)
                    << invoked;
                // The document belongs to the caller. The pointer is still null if the call set
                // none, which zarvoFree accepts.
                zarvoFree(json);
                zarvo_opaque_tunnel tunnel = nullptr;
                const zarvo_status tunnelled = zarvoTunnelOpenTcp(&tunnel, session, 0, "dev1", "localhost", 22);
                EXPECT_TRUE(tunnelled == ZARVO_FAILED || tunnelled == ZARVO_SESSION_REQUIRED ||
                            tunnelled == ZARVO_NOT_STARTED)
                    << tunnelled;
                zarvo_opaque_stream stream = nullptr;
                const zarvo_status streamed = zarvoStreamOpen(&stream, session, "dev1");
                EXPECT_TRUE(streamed == ZARVO_HOST_CONNECT_FAILED || streamed == ZARVO_SESSION_REQUIRED ||
                            streamed == ZARVO_NOT_STARTED)
                    << streamed;
                // The shutdown may already have closed the session, so a handle that is no longer
                // known is a proper answer here too.
                const zarvo_status closed = zarvoCloseSession(session);
                EXPECT_TRUE(closed == ZARVO_OK || closed == ZARVO_SESSION_REQUIRED || closed == ZARVO_NOT_STARTED)
                    << closed;
            }
        });
    }
    for (int cycle = 0; cycle < 5; ++cycle) {
        // Lets the callers work on a started client for a while before each shutdown, so that
        // calls are likely to be in flight when it comes.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(ZARVO_OK, zarvoShutdown());
        EXPECT_EQ(ZARVO_OK, zarvoStartup(dataDir_.path().c_str()));
    }
    // The threads hold a reference to this flag, so they are all joined before it goes out of
    // scope. The last cycle leaves the client started, and TearDown shuts it down.
    stop = true;
    for (std::thread& caller : callers)
        caller.join();
}

} // namespace
} // namespace zarvo
