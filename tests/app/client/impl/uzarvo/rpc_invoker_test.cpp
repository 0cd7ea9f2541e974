// One RPC over the session's cached device connection (a scripted framing)
// or over a connection from a scripted factory: the request bytes, the
// answer, which failures keep the cached connection and which drop it, and
// the event code of every failure.
#include "app/client/impl/uzarvo/rpc_invoker.h"

#include "app/client/impl/uzarvo/uzarvo_connection_manager.h"
#include "base/configuration.h"
#include "comm/framing/framingpacket.h"
#include "rpc_model_fixture.h"
#include "support/answering_device.h"
#include "support/bare_connection.h"
#include "support/device_peer.h"
#include "support/log_capture.h"
#include "support/scripted_connection_factory.h"
#include "support/scripted_device_connection.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"
#include "support/threads_test_util.h"
#include "util/event.h"

#include <gtest/gtest.h>

#include <boost/thread/exceptions.hpp>

#include <stdexcept>

namespace zarvo {
namespace {

// A uint32 travels as four bytes, high byte first, so these decode to speed = 42.
const std::vector<uint8_t> speed42 = {0, 0, 0, 42};

// Every test gets a new fixture object, with a session whose cache already holds an open
// connection to "dev". What that device answers is scripted on framing_, and what a new connect
// yields is scripted on factory_. A test that wants a connect must therefore first empty the cache
// or make the cached connection unusable.
class RpcInvokerTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, so a configuration item changed by one test stays changed for
    // the next unless that test puts it back.
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("logSetting=*.all\n"); }

    RpcInvokerTest()
    {
        session_->setConnectionManager(cache_);
        cache_->addConnection("dev", scriptedDeviceConnection(framing_));
    }

    // The invoker is kept in invoker_ after the call because the event code, error text and
    // application exception are read from it afterwards. The next call replaces it.
    QueryInstancePtr invoke(const std::string& url = "zarvo://dev/q?a=7")
    {
        invoker_.reset(new RpcInvoker(session_, model_, url, factory_));
        return invoker_->invoke();
    }

    // The value of the response's first parameter, or the failure.
    std::string outcome(const std::string& url = "zarvo://dev/q?a=7")
    {
        const QueryInstancePtr result = invoke(url);
        // A failure reads as event code, blank, error text. With an empty text the blank stays at
        // the end, which is why expected strings such as "2000025 " end in one.
        if (!result)
            return std::to_string(invoker_->eventCode()) + " " + invoker_->errorText();
        return result->response().values().at(0)->toString();
    }

    // The framing is also stored in framings_, so that a test can still close it or look at its
    // requests once the adapter has been handed out. The flag true marks the peer as a device;
    // ConnectFailures passes false to get the opposite.
    std::shared_ptr<FramingConnectionAdapter> deviceAnswering(const std::vector<ScriptedFraming::Exchange>& script)
    {
        const auto framing = boost::make_shared<ScriptedFraming>("fresh");
        framing->scriptExchanges(script);
        framings_.push_back(framing);
        return std::make_shared<FramingConnectionAdapter>(framing, true);
    }

    QueryModelPtr model_ = rpcModel(parameter("a", "uint32"), parameter("speed", "uint32"));
    std::shared_ptr<TestSession> session_ = TestSession::create();
    std::shared_ptr<UZarvoConnectionManager> cache_ = std::make_shared<UZarvoConnectionManager>();
    std::shared_ptr<ScriptedConnectionFactory> factory_ = std::make_shared<ScriptedConnectionFactory>();
    boost::shared_ptr<ScriptedFraming> framing_ = boost::make_shared<ScriptedFraming>();
    std::vector<boost::shared_ptr<ScriptedFraming>> framings_;
    std::unique_ptr<RpcInvoker> invoker_;
    LogCapture log_;
};

TEST_F(RpcInvokerTest, AnswersOverTheCachedConnection)
{
    framing_->scriptExchanges({{Framing::OK, speed42}});
    EXPECT_EQ("42", outcome());
    const auto requests = framing_->requests();
    ASSERT_EQ(1u, requests.size());
    // The query id 2 takes four bytes and the uint32 a=7 another four, which makes the 8 bytes
    // sent that the log line reports.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, 7}), requests[0].data);
    EXPECT_EQ(5000, requests[0].msecWait);
    EXPECT_EQ(1000, requests[0].msecXmit);
    // No host was asked of the factory, so the cached connection alone served the call.
    EXPECT_TRUE(factory_->hosts().empty());
    EXPECT_TRUE(log_.contains("Successfully sent 8 and received 4 bytes"));
    EXPECT_TRUE(log_.contains("Successfully decoded response into model instance"));
}

TEST_F(RpcInvokerTest, ReadsTheTimeOutsAtEachCall)
{
    framing_->scriptExchanges({{Framing::OK, speed42}, {Framing::OK, speed42}});
    EXPECT_EQ("42", outcome());
    Configuration::instance->updateItems({"timeoutRemoteMicroComplete=700", "timeoutRemoteMicroXmit=70"});
    EXPECT_EQ("42", outcome());
    // The former values go back before the ASSERT below, which could leave the test early and let
    // 700 and 70 reach the tests that follow.
    Configuration::instance->updateItems({"timeoutRemoteMicroComplete=5000", "timeoutRemoteMicroXmit=1000"});
    const auto requests = framing_->requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(700, requests[1].msecWait);
    EXPECT_EQ(70, requests[1].msecXmit);
}

TEST_F(RpcInvokerTest, ApplicationExceptionKeepsTheConnection)
{
    const auto cached = cache_->getConnection("dev");
    // The exception's payload is a four-byte number, here 4, which becomes the text
    // ZP_E_NO_ACCESS. The exchange itself worked, so the connection stays cached and the second
    // scripted answer comes over the same framing.
    framing_->scriptExchanges({{Framing::EXCEPTION, {0, 0, 0, 4}}, {Framing::OK, speed42}});
    EXPECT_EQ("2000065 ZP_E_NO_ACCESS", outcome());
    EXPECT_EQ(4, invoker_->applicationException());
    EXPECT_TRUE(log_.contains("Communication with device ok, but device application threw exception 4"));
    EXPECT_EQ(cached, cache_->getConnection("dev"));

    EXPECT_EQ("42", outcome());
    EXPECT_EQ(2u, framing_->requests().size());
    EXPECT_TRUE(factory_->hosts().empty());
}

TEST_F(RpcInvokerTest, OtherExchangeFailuresDropTheConnection)
{
    struct Case
    {
        const char* name;
        Framing::result_t result;
        std::vector<uint8_t> reply;
        int event;
    };
    // The last row is an exception whose payload has two bytes instead of four. No exception
    // number can be read from it, so it counts as a transmission problem and drops the connection,
    // unlike a readable exception.
    const std::vector<Case> cases = {
        {"time-out", Framing::NONE_AVAIL, {}, Event::DATA_TRANSMISSION_PROBLEM},
        {"send failure", Framing::SEND_FAIL, {}, Event::QUERY_SEND_FAILURE},
        {"receive failure", Framing::RECV_FAIL, {}, Event::QUERY_RESPONSE_RECV_FAILURE},
        {"closed", Framing::CLOSED, {}, Event::DATA_TRANSMISSION_PROBLEM},
        {"unreadable exception", Framing::EXCEPTION, {0, 4}, Event::DATA_TRANSMISSION_PROBLEM},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Several rows expect the same event code, so without clearing, a line logged by an
        // earlier row could satisfy a later one.
        log_.clear();
        const auto framing = boost::make_shared<ScriptedFraming>();
        framing->scriptExchanges({{row.result, row.reply}});
        // The row before dropped its connection, so each row puts a new one under "dev".
        cache_->addConnection("dev", scriptedDeviceConnection(framing));
        EXPECT_EQ(std::to_string(row.event) + " ", outcome());
        EXPECT_EQ(nullptr, cache_->getConnection("dev"));
        // Dropping means more than leaving the cache: the framing is closed as well.
        EXPECT_TRUE(framing->isClosed());
        const std::string ec = "ec=" + std::to_string(row.event);
        EXPECT_TRUE(log_.contains("Communication with device failed, removing connection from cache - " + ec));
        EXPECT_TRUE(log_.contains("Communication with host dev failed, " + ec));
    }

    // The next call connects anew and caches the new connection.
    const auto fresh = deviceAnswering({{Framing::OK, speed42}});
    // The loop left nothing cached for "dev", so this call has to ask the factory.
    factory_->handOut(fresh);
    EXPECT_EQ("42", outcome());
    EXPECT_EQ(std::vector<std::string>{"dev"}, factory_->hosts());
    EXPECT_EQ(fresh, cache_->getConnection("dev")->getConnection());
}

// Another request dropped the failing connection and connected anew while
// this exchange waited: the new connection is not this failure's to drop.
TEST_F(RpcInvokerTest, AFailedExchangeLeavesAConnectionCachedSince)
{
    const auto since = scriptedDeviceConnection(boost::make_shared<ScriptedFraming>());
    // The third member of the exchange runs while the exchange is in progress. It puts another
    // connection under "dev" before the time-out is reported, so the invoker finds a cached
    // connection that is not the one it used.
    framing_->scriptExchanges({{Framing::NONE_AVAIL, {}, [this, &since] { cache_->addConnection("dev", since); }}});
    EXPECT_EQ(std::to_string(Event::DATA_TRANSMISSION_PROBLEM) + " ", outcome());
    EXPECT_EQ(since, cache_->getConnection("dev"));
    EXPECT_TRUE(since->isOpen());
    EXPECT_TRUE(log_.contains("Keeping micro connection to dev: not the one that failed"));
}

TEST_F(RpcInvokerTest, ClosedCachedConnectionIsNotUsed)
{
    framing_->scriptExchanges({{Framing::OK, speed42}});
    // The closed connection is still in the cache and still has an answer of 42 scripted. The
    // outcome 9 and the empty request list prove that it was passed over and its place taken by
    // the new one.
    framing_->markClosed();
    const auto fresh = deviceAnswering({{Framing::OK, {0, 0, 0, 9}}});
    factory_->handOut(fresh);
    EXPECT_EQ("9", outcome());
    EXPECT_TRUE(framing_->requests().empty());
    EXPECT_EQ(fresh, cache_->getConnection("dev")->getConnection());
}

TEST_F(RpcInvokerTest, NewConnectionIsCachedForTheNextCall)
{
    cache_->clear();
    // One connection carries both answers, so the second call can get 43 only if the first call
    // cached it.
    factory_->handOut(deviceAnswering({{Framing::OK, speed42}, {Framing::OK, {0, 0, 0, 43}}}));
    EXPECT_EQ("42", outcome());
    EXPECT_EQ("43", outcome());
    EXPECT_EQ(1u, factory_->hosts().size());
}

// A second connect could end the first one's session on the device.
TEST_F(RpcInvokerTest, CallsWhileTheDeviceConnectsShareTheConnect)
{
    const size_t callers = 4;
    cache_->clear();
    // A single connection is handed out, with one answer scripted for each of the four callers.
    factory_->handOut(deviceAnswering(std::vector<ScriptedFraming::Exchange>(callers, {Framing::OK, speed42})));
    std::vector<std::string> outcomes(callers);
    EXPECT_TRUE(runCallsDuringOneConnect(*factory_, log_, "dev", callers, [this, &outcomes](size_t i) {
        // Each caller has an invoker of its own, since invoke() of the fixture would replace the
        // shared invoker_ under the other threads. Each also writes to its own element of
        // outcomes, so the vector needs no lock.
        RpcInvoker invoker(session_, model_, "zarvo://dev/q?a=7", factory_);
        const QueryInstancePtr result = invoker.invoke();
        outcomes[i] = result ? result->response().values().at(0)->toString() : "failed";
    }));
    EXPECT_EQ(std::vector<std::string>(callers, "42"), outcomes);
    EXPECT_EQ(std::vector<std::string>{"dev"}, factory_->hosts());
}

TEST_F(RpcInvokerTest, ConnectFailures)
{
    struct Case
    {
        const char* name;
        std::function<void(ScriptedConnectionFactory&)> script;
        std::string outcome;
        const char* logLine;
    };
    // In the first two rows the error text names the host, while in the last two it is empty. The
    // connection that is not open has a good answer scripted, so an invoker that skipped the check
    // would return 42 here.
    const std::vector<Case> cases = {
        {"refused", [](ScriptedConnectionFactory& f) { f.refuse(Event::NOT_LOGGED_IN); }, "2000014 dev",
         "Communication with host dev failed, ec=2000014"},
        {"peer is not a device",
         [](ScriptedConnectionFactory& f) {
             f.handOut(std::make_shared<FramingConnectionAdapter>(boost::make_shared<ScriptedFraming>(), false));
         },
         "2000025 dev", "Never here - all other peers are micro devices nowadays"},
        {"connection not open",
         [this](ScriptedConnectionFactory& f) {
             const auto connection = deviceAnswering({{Framing::OK, speed42}});
             // back() is the framing that deviceAnswering() has just stored.
             framings_.back()->markClosed();
             f.handOut(connection);
         },
         "2000058 ", "Communication with host dev failed, ec=2000058"},
        {"connection without framing",
         [](ScriptedConnectionFactory& f) { f.handOut(std::make_shared<BareConnection>()); }, "2000058 ",
         "Framing pointer not available"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        log_.clear();
        cache_->clear();
        row.script(*factory_);
        EXPECT_EQ(row.outcome, outcome());
        EXPECT_TRUE(log_.contains(row.logLine));
        // A connection that could not be used must not be cached, or the next call would find it
        // there.
        EXPECT_EQ(nullptr, cache_->getConnection("dev"));
    }
    for (const auto& framing : framings_)
        EXPECT_TRUE(framing->requests().empty());
}

TEST_F(RpcInvokerTest, SessionsOwnFactoryRefusesWhileLoggedOut)
{
    cache_->clear();
    // Without a factory argument the invoker uses the session's own. This session has not logged
    // in, so the connect is refused and the host becomes the error text.
    RpcInvoker invoker(session_, model_, "zarvo://dev/q?a=7");
    EXPECT_EQ(nullptr, invoker.invoke());
    EXPECT_EQ(Event::NOT_LOGGED_IN, invoker.eventCode());
    EXPECT_EQ("dev", invoker.errorText());
    EXPECT_EQ(nullptr, cache_->getConnection("dev"));
}

TEST_F(RpcInvokerTest, RequestMustFitTheBuffer)
{
    model_ = rpcModel(parameter("a", "raw"), parameter("speed", "uint32"));
    framing_->scriptExchanges({{Framing::OK, speed42}});
    // Id and length field take six of the 1500 bytes.
    EXPECT_EQ("42", outcome("zarvo://dev/q?a=" + std::string(1494, 'x')));
    ASSERT_EQ(1u, framing_->requests().size());
    EXPECT_EQ(1500u, framing_->requests()[0].data.size());

    // One more byte makes 4 + 2 + 1495 = 1501, which fails while encoding. The count of requests
    // stays at 1 because nothing is sent.
    EXPECT_EQ("2000032 ", outcome("zarvo://dev/q?a=" + std::string(1495, 'x')));
    EXPECT_TRUE(log_.contains("executeRequest (encoding) failed"));
    EXPECT_EQ(1u, framing_->requests().size());
}

TEST_F(RpcInvokerTest, RequestFailuresBeforeAnyExchange)
{
    // A colon without a port makes the URL invalid, and the whole URL is given back as the error
    // text.
    EXPECT_EQ("2000042 zarvo://dev:/q?a=1", outcome("zarvo://dev:/q?a=1"));
    const QueryInstancePtr missing = invoke("zarvo://dev/q");
    EXPECT_EQ(nullptr, missing);
    EXPECT_EQ(Event::QUERY_MODEL_MISSING_PARAMETER, invoker_->eventCode());
    EXPECT_TRUE(framing_->requests().empty());
}

TEST_F(RpcInvokerTest, ShortResponseFailsToDecodeAndKeepsTheConnection)
{
    const auto cached = cache_->getConnection("dev");
    // Three bytes cannot fill the uint32 "speed". Decoding fails only after the exchange has
    // succeeded, so the connection is kept, as with an application exception.
    framing_->scriptExchanges({{Framing::OK, {0, 0, 42}}});
    EXPECT_EQ("2000034 ", outcome());
    EXPECT_TRUE(log_.contains("executeRequest (decode) failed"));
    EXPECT_EQ(cached, cache_->getConnection("dev"));
}

// A device behind a real packet framing. The value of "a" is the last byte
// of a request: a=1 gets 64,000 bytes, more than a reply may hold, a=2 its
// answer four times, any other value its answer once.
void answerByQueryValue(LinkedDevice& device, const LinkedDevice::Received& request)
{
    // A raw value starts with its length in two bytes: 0, 2 and then the two letters.
    const std::vector<uint8_t> ok = {0, 2, 'o', 'k'};
    const size_t oversized = 64000;
    std::vector<uint8_t> large(oversized, 'x');
    // The length field leaves out its own two bytes: 64000 - 2 = 63998 is 0xF9FE, sent as 0xF9 and
    // 0xFE.
    large[0] = (oversized - 2) >> 8;
    large[1] = (oversized - 2) & 0xFF;
    const uint8_t value = request.data.back();
    const int copies = value == 2 ? 4 : 1;
    // The copies carry the sequence number of the same request, so the invoker takes one as its
    // answer and the rest have no taker.
    for (int copy = 0; copy < copies; ++copy)
        device.send(Framing::TAG_USER_DATA, value == 1 ? large : ok, &request.seq);
}

// What the device left queued (the rest of a reply that the buffer cut, the
// copies of one) is dropped, and the next query gets its answer. Three
// copies outnumber the wake-ups that one arriving answer gives. That no
// retransmission is needed for it depends on time, which the framing's own
// test controls: on real threads a loaded machine may retransmit anyway.
TEST_F(RpcInvokerTest, AQueryAfterAnOversizedOrRepeatedReplyIsAnsweredAtOnce)
{
    struct Row
    {
        const char* name;
        const char* firstQuery;
        std::string firstOutcome;
        // Frames queued for nobody once the first query has ended.
        size_t leftQueued;
    };
    // The oversized reply arrives as a single frame that is taken and cut, so 0 stay queued and
    // decoding fails. Of four copies one is taken, which leaves 3.
    const Row rows[] = {
        {"a reply of 64,000 bytes", "zarvo://linked/q?a=1", std::to_string(Event::QUERY_RESPONSE_DECODE_FAILURE) + " ",
         0},
        {"a reply sent four times", "zarvo://linked/q?a=2", "ok", 3},
    };
    model_ = rpcModel(parameter("a", "uint32"), parameter("data", "raw"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DataPhaseEnds ends = dataPhaseEnds(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
        const LinkedFraming linked = linkedFraming("linked", ends.client);
        ASSERT_TRUE(test::waitUntil([&] { return linked.framing->isUnique(); }));
        LinkedDevice device(ends.device, linked.deviceEnd);
        // Declared after the device it refers to, so it is destroyed first at the end of the
        // iteration.
        AnsweringDevice answering(device, answerByQueryValue);
        cache_->addConnection("linked", std::make_shared<UZarvoGspConnection>(
                                            std::make_shared<FramingConnectionAdapter>(linked.framing, true)));

        EXPECT_EQ(row.firstOutcome, outcome(row.firstQuery));
        EXPECT_TRUE(test::waitUntil([&] { return linked.framing->rcvdQueue()->size() == row.leftQueued; }));
        // An "ok" here means that the leftovers did not stand in the way of this query's own
        // answer.
        EXPECT_EQ("ok", outcome("zarvo://linked/q?a=7"));
        linked.framing->framingClose();
    }
}

TEST_F(RpcInvokerTest, ExceptionsDuringTheExchangeEndAsInternalError)
{
    struct Case
    {
        const char* name;
        std::function<void()> thrower;
        const char* logLine;
    };
    // thread_interrupted does not derive from std::exception and so needs a handler of its own,
    // and the int reaches a catch-all that has no message to log. All end with the same event and
    // an empty text; the log tells them apart.
    const std::vector<Case> cases = {
        {"standard", [] { throw std::runtime_error("boom"); }, "Run-away exception in device request: boom"},
        {"interruption", [] { throw boost::thread_interrupted(); }, "Device request worker thread was interrupted"},
        {"other", [] { throw 17; }, "Run-away exception in device request"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The line expected for "other" is also the start of the one logged for "standard", so the
        // log must be empty before each row.
        log_.clear();
        framing_->scriptExchanges({{Framing::OK, speed42, row.thrower}});
        EXPECT_EQ("2000025 ", outcome());
        EXPECT_TRUE(log_.contains(row.logLine));
    }
}

} // namespace
} // namespace zarvo
