// The announcement listener on port 22022 of a private network: one datagram
// per call, oldest first, empty ones included, and the prefix rule.
#include "app/client/impl/firmware/announcement_listener.h"

#include "private_network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/system/system_error.hpp>

namespace zarvo {
namespace test {
namespace {

class AnnouncementListenerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string reason = enterPrivateNetwork();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        listener_ = std::make_unique<AnnouncementListener>(io_);
        sender_.open(boost::asio::ip::udp::v4());
        sender_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    }

    void announce(const std::string& bytes)
    {
        sender_.send_to(boost::asio::buffer(bytes), {boost::asio::ip::make_address_v4("127.0.0.1"), 22022});
    }

    // Calls until one is taken, within a bounded time: the datagram may still be
    // on its way through the loopback.
    bool take(const char* prefix)
    {
        boost::asio::ip::udp::endpoint from;
        for (int tries = 0; tries < 100; ++tries) {
            if (listener_->getAnnouncement(from, prefix)) {
                EXPECT_EQ(from, sender_.local_endpoint());
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // All datagrams queued before the listener looks.
    void announceAndSettle(const std::vector<std::string>& datagrams)
    {
        for (const std::string& datagram : datagrams)
            announce(datagram);
        // Nothing signals that the listener has taken datagrams it keeps to
        // itself; on loopback they are there within milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    boost::asio::io_context io_;
    std::unique_ptr<AnnouncementListener> listener_;
    boost::asio::ip::udp::socket sender_{io_};
};

TEST_F(AnnouncementListenerTest, TakesOneDatagramPerCallAndNeverBlocks)
{
    boost::asio::ip::udp::endpoint from;
    EXPECT_FALSE(listener_->getAnnouncement(from, nullptr));
    announceAndSettle({"", "first", "second"});
    EXPECT_TRUE(take(nullptr)); // the empty one, ahead of the others
    EXPECT_TRUE(take(nullptr));
    EXPECT_TRUE(take(nullptr));
    EXPECT_FALSE(listener_->getAnnouncement(from, nullptr));
}

TEST_F(AnnouncementListenerTest, APrefixIsComparedOverTheDatagramsLength)
{
    const struct
    {
        std::string datagram;
        bool counts;
    } cases[] = {
        {std::string("ab\0", 3), true},
        {"a", true},
        {"abc", false},
        {"xy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("datagram \"" + c.datagram + "\"");
        announceAndSettle({c.datagram});
        boost::asio::ip::udp::endpoint from;
        EXPECT_EQ(listener_->getAnnouncement(from, "ab"), c.counts);
        EXPECT_FALSE(listener_->getAnnouncement(from, "ab")); // a datagram that does not count is gone
    }
}

TEST_F(AnnouncementListenerTest, APortInUseFailsTheConstruction)
{
    try {
        AnnouncementListener second(io_);
        FAIL() << "a second listener was bound";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::address_in_use);
        EXPECT_NE(std::string(error.what()).find("bind"), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace test
} // namespace zarvo
