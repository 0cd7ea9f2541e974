// RPC and connection types through the C API, on a session whose request
// connection cache holds scripted device connections: the interface error
// rule, invocations answered by the scripted framing with their JSON results
// and error documents, and the connection-type mapping.
#include "app/client/api/zarvo_client_api.h"

#include "app/client/api/zarvo_client_api_singleton.h"
#include "app/client/api/zarvo_client_facade.h"
#include "app/client/api/zarvo_client_facade_impl.h"
#include "app/client/impl/uzarvo/format_json.h"
#include "app/client/impl/uzarvo/rpc_manager.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager.h"
#include "support/configuration_test_dir.h"
#include "support/scripted_device_connection.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"
#include "util/detailed_message.h"
#include "util/event.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvo {
namespace {

// One query with id 2 takes a one-byte "a" and answers with a four-byte "speed". The byte arrays
// in the invocation test follow from these widths.
const char* const speedInterface =
    "<uzarvo_queries><query name='q' id='2'><request><parameter name='a' type='uint8'/></request>"
    "<response format='json'><parameter name='speed' type='uint32'/></response></query></uzarvo_queries>";
// The query element is never closed, which produces the mismatched tag message in the expected
// error document.
const char* const brokenInterface = "<uzarvo_queries><query></uzarvo_queries>";

// Takes a text the API handed out; "(null)" when none.
std::string take(char* text)
{
    // The copy is made before the text is freed, so the result does not depend on memory of the
    // API. A null becomes readable text, so a missing document shows up as a failed comparison
    // instead of a crash.
    const std::string copy = text ? text : "(null)";
    zarvoFree(text);
    return copy;
}

// A text that does not parse is recorded as a failure without ending the test; the caller goes on
// with whatever the document then holds.
Json::Value parsed(const std::string& text)
{
    Json::Value document;
    std::string error;
    EXPECT_TRUE(JsonHelper::parse(text, document, error)) << error << " in " << text;
    return document;
}

// Each test gets a started client with an injected session. Invocations pass from the C function
// through the handle to the session's connection cache, find the "dev" connection there and end in
// framing_, which plays back scripted answers and records the requests. No device or network is
// involved.
class ZarvoClientRpcTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("disableLocalDiscovery=1\n"); }

    void SetUp() override
    {
        ASSERT_EQ(ZARVO_OK, zarvoStartup(dataDir_.path().c_str()));
        session_->setConnectionManager(cache_);
        cache_->addConnection("dev", scriptedDeviceConnection(framing_));
        // The facade issues a handle for the prepared session, and the C calls then take it like
        // any other session handle. This needs the facade instance, so it follows start-up.
        handle_ = ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(false)->injectSession(session_);
    }

    void TearDown() override { EXPECT_EQ(ZARVO_OK, zarvoShutdown()); }

    // The status with the document handed out.
    std::pair<zarvo_status, std::string> invoke(const char* url)
    {
        // It starts as null so that a call which hands out no document is seen as "(null)" in the
        // returned pair.
        char* json = nullptr;
        const zarvo_status status = zarvoRpcInvoke(handle_, url, &json);
        return {status, take(json)};
    }

    // The fixture shares this framing with the cached connection, so a test can load answers and
    // read the recorded requests while the client uses it.
    boost::shared_ptr<ScriptedFraming> framing_ = boost::make_shared<ScriptedFraming>();
    std::shared_ptr<UZarvoConnectionManager> cache_ = std::make_shared<UZarvoConnectionManager>();
    std::shared_ptr<TestSession> session_ = TestSession::create();
    ConfigurationTestDir dataDir_;
    zarvo_opaque_handle handle_ = nullptr;
};

TEST_F(ZarvoClientRpcTest, AnInterfaceThatDoesNotParseGivesTheErrorDocumentOrFailed)
{
    // The whole text is pinned, with its tabs, line breaks and the order of its keys, because
    // callers receive exactly this string.
    const std::string golden = "{\n"
                               "\t\"error\" : \n"
                               "\t{\n"
                               "\t\t\"body\" : \"The following error(s) occurred: \\n   Model parse error in document : "
                               "Mismatched close tag </uzarvo_queries> under parent <query> on line 1.\\n\",\n"
                               "\t\t\"detail\" : \"\",\n"
                               "\t\t\"event\" : 2000023,\n"
                               "\t\t\"header\" : \"Could not parse interface definition\"\n"
                               "\t}\n"
                               "}";
    char* error = nullptr;
    EXPECT_EQ(ZARVO_FAILED_WITH_JSON_ERROR, zarvoRpcSetDefaultInterface(handle_, brokenInterface, &error));
    EXPECT_EQ(golden, take(error));
    // The previous text has been freed, so the pointer is cleared before it is used for the next
    // call.
    error = nullptr;
    EXPECT_EQ(ZARVO_FAILED_WITH_JSON_ERROR, zarvoRpcSetInterface(handle_, "dev", brokenInterface, &error));
    EXPECT_EQ(golden, take(error));

    // Without a place for the document, the same parse failure is reported as plain ZARVO_FAILED,
    // so a caller can tell from the status whether there is a text to free.
    EXPECT_EQ(ZARVO_FAILED, zarvoRpcSetDefaultInterface(handle_, brokenInterface, nullptr));
    EXPECT_EQ(ZARVO_FAILED, zarvoRpcSetInterface(handle_, "dev", brokenInterface, nullptr));

    // From here on the pointer must stay null: neither a success nor an unknown session hands out
    // a document.
    error = nullptr;
    EXPECT_EQ(ZARVO_OK, zarvoRpcSetDefaultInterface(handle_, speedInterface, &error));
    EXPECT_EQ(ZARVO_OK, zarvoRpcSetInterface(handle_, "dev", speedInterface, &error));
    EXPECT_EQ(nullptr, error);

    // This value was not issued as a session handle. It is only looked up, and the lookup has to
    // fail before the interface or the URL matters.
    const auto unknown = reinterpret_cast<zarvo_opaque_handle>(0x5a5a);
    EXPECT_EQ(ZARVO_SESSION_REQUIRED, zarvoRpcSetDefaultInterface(unknown, speedInterface, &error));
    EXPECT_EQ(ZARVO_SESSION_REQUIRED, zarvoRpcSetInterface(unknown, "dev", speedInterface, &error));
    EXPECT_EQ(ZARVO_SESSION_REQUIRED, zarvoRpcInvoke(unknown, "zarvo://dev/q?a=1", &error));
    EXPECT_EQ(nullptr, error);
}

// Each failure: 26 and a document with the event, the title and message of
// the event as header and body, and the failure's detail.
TEST_F(ZarvoClientRpcTest, InvocationsAnswerWithTheResultOrTheErrorDocument)
{
    // The interface is set for "dev" alone and there is no default one, which is what makes the
    // host "other" fail in the first row.
    EXPECT_EQ(ZARVO_OK, zarvoRpcSetInterface(handle_, "dev", speedInterface, nullptr));

    // The first two rows have no scripted exchange because they fail before anything is sent. In
    // the third, the bytes 0, 0, 0, 4 are the big-endian exception code 4, reported by its name.
    // In the fourth, three bytes arrive where the uint32 "speed" needs four, so decoding fails.
    const struct
    {
        const char* name;
        const char* url;
        std::vector<ScriptedFraming::Exchange> script;
        int event;
        const char* detail;
    } failures[] = {
        {"no interface for the host", "zarvo://other/q?a=1", {}, Event::RPC_INTERFACE_NOT_SET, "other"},
        {"unknown query", "zarvo://dev/r?a=1", {}, Event::QUERY_MODEL_NO_SUCH_REQUEST, "r"},
        {"device application exception", "zarvo://dev/q?a=1", {{Framing::EXCEPTION, {0, 0, 0, 4}}},
         Event::UZARVO_APPLICATION_EXCEPTION, "ZP_E_NO_ACCESS"},
        {"short response", "zarvo://dev/q?a=1", {{Framing::OK, {0, 0, 42}}},
         Event::QUERY_RESPONSE_DECODE_FAILURE, ""},
    };
    for (const auto& row : failures) {
        SCOPED_TRACE(row.name);
        // The answers have to be in place before the call, since the invocation consumes them
        // while it runs.
        framing_->scriptExchanges(row.script);
        const auto answer = invoke(row.url);
        EXPECT_EQ(ZARVO_FAILED_WITH_JSON_ERROR, answer.first);
        std::string title;
        std::string message;
        // The expected title and message come from the event table itself, with the row's detail
        // filled in, so a change of wording there does not break this test.
        detailedMessage(row.event, title, message, "", "", row.detail);
        EXPECT_EQ(ZarvoClientFacadeImpl::jsonErrorDocument(row.event, title, message, row.detail), answer.second);
        // The comparison above builds its expectation with the facade's own function. Reading the
        // event and the detail back through the parser checks them independently of that function.
        const Json::Value document = parsed(answer.second)["error"];
        EXPECT_EQ(row.event, document["event"].asInt());
        EXPECT_EQ(row.detail, document["detail"].asString());
    }

    // The four bytes are a big-endian uint32 with the value 42, which has to appear as "speed" in
    // the response part.
    framing_->scriptExchanges({{Framing::OK, {0, 0, 0, 42}}});
    const auto answer = invoke("zarvo://dev/q?a=5");
    ASSERT_EQ(ZARVO_OK, answer.first) << answer.second;
    const Json::Value document = parsed(answer.second);
    EXPECT_EQ(5, document["request"]["a"].asInt());
    EXPECT_EQ(42u, document["response"]["speed"].asUInt());
    // The request is the query id 2 as four big-endian bytes followed by the single byte for a=5.
    // The last recorded request is taken because earlier rows have sent requests through the same
    // framing.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 2, 5}), framing_->requests().back().data);
}

TEST_F(ZarvoClientRpcTest, WithoutAnyInterfaceTheDocumentNamesTheMissingInterface)
{
    // The connection to "dev" is cached, but with neither a host interface nor a default one the
    // query cannot be encoded. The call therefore has to fail without a request reaching the
    // framing.
    const auto answer = invoke("zarvo://dev/q?a=1");
    EXPECT_EQ(ZARVO_FAILED_WITH_JSON_ERROR, answer.first);
    EXPECT_EQ(Event::RPC_INTERFACE_NOT_SET, parsed(answer.second)["error"]["event"].asInt());
    EXPECT_TRUE(framing_->requests().empty());
}

TEST(ConnectionTypeTest, EveryWrapperTypeMapsToAnApiType)
{
    // Types are plain numbers here so that the table can also hold values such as -1. Both 1 and 2
    // become the general relay type, and both 3 and 4 become local; everything from 5 up, and -1,
    // becomes unknown.
    const struct
    {
        int type;
        zarvo_connection_type mapped;
    } rows[] = {
        {0, ZARVO_CONNECTION_P2P},   {1, ZARVO_CONNECTION_RELAY},   {2, ZARVO_CONNECTION_RELAY},
        {3, ZARVO_CONNECTION_LOCAL}, {4, ZARVO_CONNECTION_LOCAL},   {5, ZARVO_CONNECTION_UNKNOWN},
        {6, ZARVO_CONNECTION_UNKNOWN}, {7, ZARVO_CONNECTION_UNKNOWN}, {-1, ZARVO_CONNECTION_UNKNOWN},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.mapped, ZarvoClientFacadeImpl::toConnectionType(static_cast<ConnectionType>(row.type)))
            << row.type;
}

TEST_F(ZarvoClientRpcTest, TheConnectionTypeOfACachedDeviceConnection)
{
    // Here the type is derived in two steps, from the framing's transceiver to the wrapper type
    // and from there to the API type. A cached connection without a transceiver is still a
    // success, with the type unknown.
    const struct
    {
        const char* host;
        Framing::connect_t framing;
        zarvo_connection_type type;
    } rows[] = {
        {"p2p", Framing::UDP_P2P, ZARVO_CONNECTION_P2P},
        {"relay", Framing::FB_RELAY, ZARVO_CONNECTION_RELAY},
        {"micro-relay", Framing::FB_MICRO_RELAY, ZARVO_CONNECTION_RELAY},
        {"lan", Framing::UDP_LOCAL, ZARVO_CONNECTION_LOCAL},
        {"legacy-lan", Framing::MICRO_LOCAL, ZARVO_CONNECTION_LOCAL},
        {"none", Framing::NO_TRANSCEIVER, ZARVO_CONNECTION_UNKNOWN},
    };
    for (const auto& row : rows)
        cache_->addConnection(row.host, scriptedDeviceConnection(boost::make_shared<ScriptedFraming>(row.host, row.framing)));
    for (const auto& row : rows) {
        // No row expects this value, so a call that returned ZARVO_OK without writing the type
        // would be caught.
        zarvo_connection_type type = ZARVO_CONNECTION_RELAY_MICRO;
        EXPECT_EQ(ZARVO_OK, zarvoConnectionType(handle_, row.host, &type)) << row.host;
        EXPECT_EQ(row.type, type) << row.host;
    }
    // None of the failing calls below may write to the output, whether the host is not cached, the
    // session is unknown or the client is stopped.
    zarvo_connection_type untouched = ZARVO_CONNECTION_RELAY_MICRO;
    EXPECT_EQ(ZARVO_FAILED, zarvoConnectionType(handle_, "never-requested", &untouched));
    EXPECT_EQ(ZARVO_SESSION_REQUIRED,
              zarvoConnectionType(reinterpret_cast<zarvo_opaque_handle>(0x5a5a), "p2p", &untouched));
    EXPECT_EQ(ZARVO_CONNECTION_RELAY_MICRO, untouched);
    // TearDown shuts down a second time after this and expects ZARVO_OK again, so a repeated
    // shutdown has to succeed.
    ASSERT_EQ(ZARVO_OK, zarvoShutdown());
    EXPECT_EQ(ZARVO_NOT_STARTED, zarvoConnectionType(handle_, "p2p", &untouched));
    char* json = nullptr;
    // The handle is from before the shutdown, yet the answer is ZARVO_NOT_STARTED and not
    // ZARVO_SESSION_REQUIRED: the started state is checked before the handle.
    EXPECT_EQ(ZARVO_NOT_STARTED, zarvoRpcInvoke(handle_, "zarvo://dev/q?a=1", &json));
    EXPECT_EQ(ZARVO_NOT_STARTED, zarvoRpcSetDefaultInterface(handle_, speedInterface, nullptr));
    EXPECT_EQ(nullptr, json);
}

} // namespace
} // namespace zarvo
