// The RPC interfaces of a session handle: which interface a host gets, sets
// that fail and keep the old one, the parse error texts, and invocations by
// URL answered over a cached scripted device connection.
#include "app/client/impl/uzarvo/rpc_manager.h"

#include "app/client/impl/uzarvo/format_json.h"
#include "app/client/impl/uzarvo/formatted_error_handler.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager.h"
#include "base/configuration.h"
#include "support/scripted_device_connection.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"
#include "util/detailed_message.h"
#include "util/event.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

// The query name is the part that varies, so a test can tell by the name which interface it got
// back.
std::string interfaceWith(const std::string& queryName)
{
    return "<uzarvo_queries><query name='" + queryName +
           "' id='2'><request><parameter name='a' type='uint8'/></request><response format='json'>"
           "<parameter name='speed' type='uint32'/></response></query></uzarvo_queries>";
}

// Works on one manager per test. namesFor() shows which interface a host would get without calling
// the device, while invoke() runs the whole way over the connection cached for "dev".
class RpcManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration(""); }

    RpcManagerTest()
    {
        session_->setConnectionManager(cache_);
        cache_->addConnection("dev", scriptedDeviceConnection(framing_));
    }

    // The query names of the interface the host gets.
    std::string namesFor(const std::string& host) const
    {
        const RpcInterfacePtr found = manager_.findInterface(host);
        if (!found)
            return "none";
        std::string names;
        for (const auto& entry : *found)
            names += entry.first + ";";
        return names;
    }

    // Gives the JSON document on success, and otherwise the event code, a blank and the error
    // text, so that one string comparison covers both.
    std::string invoke(const std::string& url)
    {
        std::string json;
        int event = 0;
        std::string error;
        if (manager_.invoke(url, json, event, error))
            return json;
        return std::to_string(event) + " " + error;
    }

    std::shared_ptr<TestSession> session_ = TestSession::create();
    std::shared_ptr<UZarvoConnectionManager> cache_ = std::make_shared<UZarvoConnectionManager>();
    boost::shared_ptr<ScriptedFraming> framing_ = boost::make_shared<ScriptedFraming>();
    // Must stay below session_: members are initialised in the order of their declaration, and the
    // manager is built from the session.
    RpcManager manager_{session_};
    std::string error_;
};

TEST_F(RpcManagerTest, HostInterfaceWinsOverTheDefault)
{
    EXPECT_EQ("none", namesFor("dev"));
    ASSERT_TRUE(manager_.setDefaultInterface(interfaceWith("general"), error_));
    ASSERT_TRUE(manager_.setInterfaceForHost("dev", interfaceWith("special"), error_));
    EXPECT_EQ("special;", namesFor("dev"));
    EXPECT_EQ("general;", namesFor("other"));
    // Host names are compared with regard to case, so "Dev" misses the entry for "dev" and falls
    // back to the default.
    EXPECT_EQ("general;", namesFor("Dev"));
}

TEST_F(RpcManagerTest, LaterSetsReplaceAndFailingSetsKeep)
{
    ASSERT_TRUE(manager_.setInterfaceForHost("dev", interfaceWith("first"), error_));
    ASSERT_TRUE(manager_.setInterfaceForHost("dev", interfaceWith("second"), error_));
    EXPECT_EQ("second;", namesFor("dev"));
    // This is well-formed XML but holds no query, and it is refused just like the broken text
    // further down. Both leave the interface set before in use.
    EXPECT_FALSE(manager_.setInterfaceForHost("dev", "<uzarvo_queries/>", error_));
    EXPECT_EQ("second;", namesFor("dev"));

    ASSERT_TRUE(manager_.setDefaultInterface(interfaceWith("general"), error_));
    EXPECT_FALSE(manager_.setDefaultInterface("<broken", error_));
    EXPECT_EQ("general;", namesFor("other"));
}

TEST_F(RpcManagerTest, ParseErrorTexts)
{
    std::string error;
    EXPECT_EQ(nullptr, RpcManager::parse("<uzarvo_queries><query></uzarvo_queries>", error));
    EXPECT_EQ("The following error(s) occurred: \n"
              "   Model parse error in document : Mismatched close tag </uzarvo_queries> under parent <query> on "
              "line 1.\n",
              error);

    std::string title;
    std::string message;
    // A document without queries gives the parser nothing to report, so the error is the general
    // text of the event. The test builds its expectation from detailedMessage() with the same
    // event instead of repeating the words.
    detailedMessage(Event::QUERY_MODEL_PARSE_ERROR, title, message, "",
                    Configuration::instance->urlSupport(false), "");
    EXPECT_EQ(nullptr, RpcManager::parse("<uzarvo_queries></uzarvo_queries>", error));
    EXPECT_EQ(title + ": " + message, error);
}

TEST(FormattedErrorHandlerTest, CollectsMessagesInOrder)
{
    FormattedErrorHandler handler;
    EXPECT_TRUE(handler.ok());
    handler.report("one");
    handler.report("two");
    EXPECT_FALSE(handler.ok());
    EXPECT_EQ("The following error(s) occurred: \n"
              "   Model parse error in document : one\n"
              "   Model parse error in document : two\n",
              handler.stringError());
    handler.reset();
    EXPECT_TRUE(handler.ok());
    // The heading is there even with nothing reported, so callers must ask ok() and not whether
    // the text is empty.
    EXPECT_EQ("The following error(s) occurred: \n", handler.stringError());
}

TEST_F(RpcManagerTest, InvocationFailuresBeforeTheDevice)
{
    // No interface has been set yet, so the lookup fails and names the host. Once "dev" has one,
    // an unknown query fails with its own name instead, which is empty for the bare path "/". None
    // of these calls reaches the device.
    EXPECT_EQ("2000067 dev", invoke("zarvo://dev/q?a=1"));
    ASSERT_TRUE(manager_.setInterfaceForHost("dev", interfaceWith("q"), error_));
    EXPECT_EQ("2000042 zarvo://dev:/q?a=1", invoke("zarvo://dev:/q?a=1"));
    EXPECT_EQ("2000027 r", invoke("zarvo://dev/r?a=1"));
    EXPECT_EQ("2000027 ", invoke("zarvo://dev/"));
    EXPECT_EQ("2000067 other", invoke("zarvo://other/q?a=1"));
    EXPECT_TRUE(framing_->requests().empty());
}

TEST_F(RpcManagerTest, InvocationAnswersWithTheResultDocument)
{
    ASSERT_TRUE(manager_.setInterfaceForHost("dev", interfaceWith("q"), error_));
    framing_->scriptExchanges({{Framing::OK, {0, 0, 0, 42}}, {Framing::EXCEPTION, {0, 0, 0, 4}}});

    Json::Value document;
    std::string parseError;
    ASSERT_TRUE(JsonHelper::parse(invoke("zarvo://dev/q?a=5"), document, parseError)) << parseError;
    EXPECT_EQ(5, document["request"]["a"].asInt());
    EXPECT_EQ(42u, document["response"]["speed"].asUInt());
    // "a" is a uint8 in this interface, so the four bytes of the id 2 are followed by a single
    // byte 5.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 2, 5}), framing_->requests().at(0).data);

    // Uses the second scripted exchange. An exception thrown by the device comes back as event and
    // text, with no JSON document.
    EXPECT_EQ("2000065 ZP_E_NO_ACCESS", invoke("zarvo://dev/q?a=5"));
}

} // namespace
} // namespace zarvo
