// Sets of RPC interfaces on one manager while other threads invoke through
// it: every invocation finds a whole interface and is answered.
#include "app/client/impl/uzarvo/rpc_manager.h"

#include "app/client/impl/uzarvo/uzarvo_connection_manager.h"
#include "support/scripted_device_connection.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

const std::string interfaceXml =
    "<uzarvo_queries><query name='q' id='2'><request/><response format='json'>"
    "<parameter name='speed' type='uint32'/></response></query></uzarvo_queries>";

TEST(RpcManagerConcurrencyTest, SetsAndInvokesOnOneManager)
{
    zarvo_test::readTestConfiguration("");
    const int setters = 4;
    const int invokers = 4;
    const int rounds = 50;
    const auto session = TestSession::create();
    const auto cache = std::make_shared<UZarvoConnectionManager>();
    session->setConnectionManager(cache);
    const auto framing = boost::make_shared<ScriptedFraming>();
    // One answer for each invocation, 4 * 50 = 200 in all.
    framing->scriptExchanges(std::vector<ScriptedFraming::Exchange>(invokers * rounds, {Framing::OK, {0, 0, 0, 42}}));
    cache->addConnection("dev", scriptedDeviceConnection(framing));

    RpcManager manager(session);
    std::string error;
    // Set before any thread starts, so that "dev" has an interface from the first invocation on.
    ASSERT_TRUE(manager.setInterfaceForHost("dev", interfaceXml, error));
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < setters; ++t)
        threads.emplace_back([&manager, t] {
            std::string setError;
            for (int i = 0; i < rounds; ++i) {
                // Rounds 2, 5 and so on up to 47 send broken XML. Such a set fails and must leave
                // the earlier interface in place, or invocations in other threads would find none.
                const std::string xml = (i % 3 == 2) ? "<broken" : interfaceXml;
                // Odd setters replace the default and even ones the interface of "dev", so both
                // kinds of set run beside the invocations.
                if (t % 2)
                    manager.setDefaultInterface(xml, setError);
                else
                    manager.setInterfaceForHost("dev", xml, setError);
            }
        });
    for (int t = 0; t < invokers; ++t)
        threads.emplace_back([&manager, &answered] {
            for (int i = 0; i < rounds; ++i) {
                std::string json;
                int event = 0;
                std::string invokeError;
                if (manager.invoke("zarvo://dev/q", json, event, invokeError))
                    ++answered;
            }
        });
    for (auto& thread : threads)
        thread.join();
    // The threads only count their successes. The totals are compared after the joins, when
    // nothing changes them any more: 200 answered, and 200 requests at the device, so none was
    // sent twice.
    EXPECT_EQ(invokers * rounds, answered.load());
    EXPECT_EQ(static_cast<size_t>(invokers * rounds), framing->requests().size());
}

} // namespace
} // namespace zarvo
