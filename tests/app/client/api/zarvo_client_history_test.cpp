// The web UI's connect history hears of every connect from the client's
// start-up on, also when no page has been shown yet. A program of its own:
// once made, the history lives as long as the process.
#include "app/client/api/zarvo_client_api.h"

#include "app/client/impl/magic/magic_history.h"
#include "support/configuration_test_dir.h"
#include "support/threads_test_util.h"
#include "support/topic_counter.h"
#include "util/topic/zarvo_topic_service.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <string>

namespace zarvo {
namespace {

bool historyHolds(const std::string& host)
{
    std::list<std::string> hosts;
    MagicHistory::accessInstance()->allHosts(hosts);
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

TEST(ZarvoClientHistory, AConnectBeforeAnyPageIsRecorded)
{
    ConfigurationTestDir home;
    ConfigurationTestDir dataDir;
    ::setenv("HOME", home.path().c_str(), 1);
    ASSERT_EQ(ZARVO_OK, zarvoStartup(dataDir.path().c_str()));

    ZarvoTopicService& topics = *Singleton<ZarvoTopicService>::accessInstance(false);
    const auto delivered = boost::make_shared<TopicCounter>();
    topics.subscribe(TOPIC_CONNECTED_TO_REMOTE, delivered);
    topics.notify(TOPIC_CONNECTED_TO_REMOTE, "lan-device");
    // Notifications reach every listener in publication order: once the
    // second one is here, the first one has been handed to the history.
    topics.notify(TOPIC_CONNECTED_TO_REMOTE, "delivered");
    EXPECT_TRUE(test::waitUntil([&] { return delivered->data().size() == 2; }));
    topics.unsubscribe(TOPIC_CONNECTED_TO_REMOTE, delivered);

    EXPECT_TRUE(historyHolds("lan-device"));
    EXPECT_EQ(ZARVO_OK, zarvoShutdown());
}

} // namespace
} // namespace zarvo
