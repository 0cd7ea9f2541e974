// A device that never answers: the client sends each request 5 times, a second
// apart, and then gives up. Slow by nature (about 5 s), so a program of its own.
#include "app/client/impl/firmware/tftp_client.h"

#include "private_network.h"
#include "scripted_tftp_device.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace test {
namespace {

class FailureRecorder : public IProgressReporter
{
public:
    void reportProgress(int32_t phase, int32_t value, int32_t total) override
    {
        if (phase == 4)
            failure = {value, total};
    }
    std::pair<int32_t, int32_t> failure{0, 0};
};

TEST(TftpClientSilenceTest, ARequestIsSentFiveTimesASecondApartThenTheReadFails)
{
    const std::string reason = enterPrivateNetwork();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    const std::vector<TftpStep> silence(5, TftpStep{tftpRrq("system.bin"), {}});
    ScriptedTftpDevice device(silence);
    boost::asio::io_context io;
    TftpClient client(io, boost::asio::ip::make_address_v4("127.0.0.1"));
    const auto reporter = std::make_shared<FailureRecorder>();
    client.setProgressReportCallback(reporter);

    std::vector<uint8_t> buffer(1024);
    uint32_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.get("system.bin", buffer.data(), uint32_t(buffer.size()), received));
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(reporter->failure, std::make_pair(2, -1));
    EXPECT_EQ(device.finish(), expectedDatagrams(silence));
}

} // namespace
} // namespace test
} // namespace zarvo
