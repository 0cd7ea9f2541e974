// Whole updates through the service against a scripted device on a private
// network: the announcement, the header read, the image written, and the
// states that another thread reads meanwhile; aborts and failures.
#include "app/client/impl/firmware/firmware_updater_service.h"

#include "app/client/impl/firmware/firmware_updater.h"

#include "firmware_headers.h"
#include "private_network.h"
#include "scripted_tftp_device.h"
#include "support/configuration_test_dir.h"
#include "support/test_util.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace zarvo {
namespace test {
namespace {

using Service = FirmwareUpdaterService;

// Reads state, done and total from its own thread, as the web UI does, and
// keeps every change of state it saw.
class StateSampler
{
public:
    // Returns once the first look has been taken.
    explicit StateSampler(Service& service) : service_(service), thread_([this] { run(); })
    {
        EXPECT_TRUE(waitUntil([this] { return looked_.load(); }));
    }
    ~StateSampler() { stop(); }

    // The states seen from the first STARTING or WAITING_FOR_DEVICE on.
    std::vector<int> stop()
    {
        stopped_ = true;
        if (thread_.joinable())
            thread_.join();
        const auto first = std::find_if(seen_.begin(), seen_.end(), [](int s) {
            return s == Service::STARTING || s == Service::WAITING_FOR_DEVICE;
        });
        return std::vector<int>(first, seen_.end());
    }

private:
    // One more look after the stop, so that a state that came just before it counts.
    void run()
    {
        for (bool last = false; !last;) {
            last = stopped_;
            const int state = service_.state();
            // done and total are read too, as the web UI reads them.
            EXPECT_GE(service_.done(), 0);
            EXPECT_GE(service_.total(), 0);
            if (seen_.empty() || seen_.back() != state)
                seen_.push_back(state);
            looked_ = true;
            // Looks as often as a brief state can be caught without spinning.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    Service& service_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> looked_{false};
    std::vector<int> seen_;
    std::thread thread_;
};

// True when every element of part appears in whole, in the same order.
bool inOrderWithin(const std::vector<int>& part, const std::vector<int>& whole)
{
    auto at = whole.begin();
    for (const int element : part) {
        at = std::find(at, whole.end(), element);
        if (at == whole.end())
            return false;
        ++at;
    }
    return true;
}

bool waitForState(const Service& service, int state)
{
    return waitUntil([&service, state] { return service.state() == state; });
}

Bytes imagePattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 13 + i / 256);
    return bytes;
}

std::string text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The image a device must receive: the file's bytes from the offset, 0xFF
// after its end, and the little-endian word at the checksum position set so
// that the words add up to 0 (the word is 0 in the file).
Bytes expectedImage(const Bytes& firmware, uint32_t offset, uint32_t size, uint32_t checksum)
{
    Bytes image(size, 0xFF);
    std::copy(firmware.begin() + offset, firmware.begin() + std::min<size_t>(firmware.size(), offset + size),
              image.begin());
    uint32_t sum = 0;
    for (size_t at = 0; at < size; at += 4)
        sum += uint32_t(image[at]) | uint32_t(image[at + 1]) << 8 | uint32_t(image[at + 2]) << 16 |
               uint32_t(image[at + 3]) << 24;
    put32(image, checksum - offset, 0u - sum, false);
    return image;
}

class FirmwareUpdaterServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string reason = enterPrivateNetwork();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        announcer_.open(boost::asio::ip::udp::v4());
        announcer_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    }
    void TearDown() override { service_.abort(); }

    std::string firmwareFile(const Bytes& bytes)
    {
        const std::string path = dir_.path() + "/firmware.bin";
        writeFile(path, text(bytes));
        return path;
    }

    // Announces the device until the worker has heard it (it reports its
    // wait just before it binds the port, so the first one may come too early).
    void announceUntil(const std::function<bool()>& heard)
    {
        for (int tries = 0; tries < 100; ++tries) {
            announcer_.send_to(boost::asio::buffer(std::string("device")),
                               {boost::asio::ip::make_address_v4("127.0.0.1"), 22022});
            for (int polls = 0; polls < 50; ++polls) {
                if (heard())
                    return;
                // Gives the worker this announcement's time before the next.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ADD_FAILURE() << "the announcement was not heard";
    }
    void announce()
    {
        ASSERT_TRUE(waitForState(service_, Service::WAITING_FOR_DEVICE));
        announceUntil([this] { return service_.state() != Service::WAITING_FOR_DEVICE; });
    }

    Service& service_ = *Service::instance();
    ConfigurationTestDir dir_;
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket announcer_{io_};
};

TEST_F(FirmwareUpdaterServiceTest, AFullUpdateWritesTheImageAndPassesThroughEveryState)
{
    const uint32_t offset = 64, size = 1200, checksum = offset + 100;
    Bytes firmware = imagePattern(offset + 1100); // ends inside the image
    std::fill(firmware.begin() + checksum, firmware.begin() + checksum + 4, 0);
    const Bytes image = expectedImage(firmware, offset, size, checksum);
    // Longer than a block, so that the header read takes two round trips.
    Bytes header = systemBin(0xFF, 0x00, false, {0x10000, offset - 4, 4, size, checksum}, 600);
    std::vector<TftpStep> script = deviceRead("system.bin", text(header));
    const std::vector<TftpStep> write = deviceWrite("app.bin", text(image));
    script.insert(script.end(), write.begin(), write.end());
    // Every state but the first lasts at least one reply delay, long enough
    // for the sampler to see it also on a busy machine.
    ScriptedTftpDevice device(script, std::chrono::milliseconds(50));

    StateSampler sampler(service_);
    ASSERT_TRUE(service_.startUpdate(firmwareFile(firmware), "00:11:22:33:44:55"));
    // The device takes as long to announce itself as to answer.
    ASSERT_TRUE(waitForState(service_, Service::WAITING_FOR_DEVICE));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    announce();
    ASSERT_TRUE(waitForState(service_, Service::DONE));
    const std::vector<int> states = sampler.stop();

    EXPECT_EQ(device.finish(), expectedDatagrams(script));
    const std::vector<int> full{9, 1, 2, 4, 3, 4, 5};
    EXPECT_TRUE(states == full || states == std::vector<int>(full.begin() + 1, full.end()))
        << ::testing::PrintToString(states);
    EXPECT_EQ(service_.done(), int32_t(size));
    EXPECT_EQ(service_.total(), int32_t(size));
}

struct OutcomeCase
{
    const char* name;
    std::vector<TftpStep> script;
    size_t firmwareLength;
    int state;
    int32_t done;
};

TEST_F(FirmwareUpdaterServiceTest, HeadersAndDevicesThatEndTheUpdate)
{
    const Fields fields{1000, 100, 0, 64, 100};
    const std::string good = text(systemBin(0xFF, 0, false, fields));
    const std::string bootData = text(bootDataBin({0, 0, 0, 0}, false, {0x8000, 0x6000, 0, 64, 0}));
    const auto readThenWrite = [](std::vector<TftpStep> read, const Bytes& firmware, uint32_t offset,
                                  uint32_t checksum) {
        const std::vector<TftpStep> write =
            deviceWrite("app.bin", text(expectedImage(firmware, offset, 64, checksum)));
        read.insert(read.end(), write.begin(), write.end());
        return read;
    };
    std::vector<TftpStep> noSystemBin{{tftpRrq("system.bin"), {{tftpError(1, "File not found")}}}};
    std::vector<TftpStep> viaBootData = noSystemBin;
    for (const TftpStep& step : deviceRead("bootdata.bin", bootData))
        viaBootData.push_back(step);
    std::vector<TftpStep> noHeader = noSystemBin;
    noHeader.push_back({tftpRrq("bootdata.bin"), {{tftpError(1, "File not found")}}});
    // DATA carries at most 512 bytes: a longer block is no header, and
    // nothing may be written on the strength of it.
    std::vector<TftpStep> overlongBlock{
        {tftpRrq("system.bin"), {{tftpData(1, text(systemBin(0xFF, 0, false, fields, 1036)))}}},
        {tftpRrq("bootdata.bin"), {{tftpError(1, "File not found")}}}};
    std::vector<TftpStep> writeRefused = deviceRead("system.bin", good);
    writeRefused.push_back({tftpWrq("app.bin"), {{tftpError(2, "Access violation")}}});

    const OutcomeCase cases[] = {
        {"no header file", noHeader, 200, Service::FAILED, noHeaderFile},
        {"a header with an image size of 6",
         deviceRead("system.bin", text(systemBin(0xFF, 0, false, {1000, 100, 0, 6, 100}))), 200,
         Service::FAILED, noHeaderFile},
        {"a header whose checksum lies past the image",
         deviceRead("system.bin", text(systemBin(0xFF, 0, false, {1000, 100, 0, 64, 161}))), 200,
         Service::FAILED, noHeaderFile},
        {"a header in one DATA block longer than 512 bytes", overlongBlock, 200, Service::FAILED, noHeaderFile},
        {"a firmware file longer than the capacity", deviceRead("system.bin", good), 1001, Service::FAILED,
         firmwareLongerThanCapacity},
        {"a firmware file shorter than the offset", deviceRead("system.bin", good), 99, Service::FAILED,
         firmwareShorterThanOffset},
        {"a device that refuses the write", writeRefused, 200, Service::FAILED, imageNotWritten},
        {"a firmware file of exactly the capacity", readThenWrite(deviceRead("system.bin", good), imagePattern(1000), 100, 100),
         1000, Service::DONE, 64},
        {"the boot data header after a failed system header", readThenWrite(viaBootData, imagePattern(0x6100), 0x6000, 0x6028),
         0x6100, Service::DONE, 64},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTftpDevice device(c.script);
        ASSERT_TRUE(service_.startUpdate(firmwareFile(imagePattern(c.firmwareLength)), ""));
        announce();
        const int end = c.state == Service::DONE ? Service::DONE : Service::FAILED;
        EXPECT_TRUE(waitForState(service_, end)) << "state " << service_.state();
        EXPECT_EQ(service_.done(), c.done);
        EXPECT_EQ(device.finish(), expectedDatagrams(c.script));
        service_.abort();
    }
}

TEST_F(FirmwareUpdaterServiceTest, AnUpdaterThatFoundADeviceIsFreedOnceDropped)
{
    ScriptedTftpDevice device({{tftpRrq("system.bin"), {{tftpError(1, "File not found")}}},
                               {tftpRrq("bootdata.bin"), {{tftpError(1, "File not found")}}}});
    const Bytes firmware = imagePattern(100);
    std::shared_ptr<FirmwareUpdater> updater = FirmwareUpdater::createUpdater();
    ASSERT_TRUE(updater->doUpdate(firmware.data(), uint32_t(firmware.size()), ""));
    announceUntil([&] {
        int32_t phase, value, total;
        updater->getProgressReport(phase, value, total);
        return phase != Service::WAITING_FOR_DEVICE && phase != -1;
    });
    ASSERT_TRUE(waitUntil([&updater] { return !updater->isActive(); }));
    updater->abortUpdate(); // only waits for the worker's very end now
    int32_t phase, value, total;
    updater->getProgressReport(phase, value, total);
    EXPECT_EQ(std::make_pair(phase, value), std::make_pair(int32_t(Service::FAILED), int32_t(noHeaderFile)));

    const std::weak_ptr<FirmwareUpdater> dropped = updater;
    updater.reset();
    EXPECT_TRUE(dropped.expired());
}

TEST_F(FirmwareUpdaterServiceTest, AnAbortWhileWaitingEndsPromptly)
{
    ASSERT_TRUE(service_.startUpdate(firmwareFile(imagePattern(100)), ""));
    ASSERT_TRUE(waitForState(service_, Service::WAITING_FOR_DEVICE));
    const auto start = std::chrono::steady_clock::now();
    service_.abort();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(service_.state(), Service::ABORTED);
}

TEST_F(FirmwareUpdaterServiceTest, ASecondStartAbortsTheWaitingUpdate)
{
    // Large enough that reading it keeps the ended update's state in view for
    // a while: the file is read after the abort.
    const std::string firmware = firmwareFile(imagePattern(1024 * 1024));
    ASSERT_TRUE(service_.startUpdate(firmware, ""));
    ASSERT_TRUE(waitForState(service_, Service::WAITING_FOR_DEVICE));
    StateSampler sampler(service_);
    ASSERT_TRUE(service_.startUpdate(firmware, ""));
    ASSERT_TRUE(waitForState(service_, Service::WAITING_FOR_DEVICE));
    // 9 lasts until the first worker has seen the abort (at most its 10 ms
    // poll), 7 while the file is read: a sampler that is held up by a busy
    // machine may miss one of them, never their order.
    const std::vector<int> states = sampler.stop();
    const std::vector<int> sequence{1, 9, 7, 1};
    EXPECT_TRUE(states.size() >= 3 && states.front() == 1 && states.back() == 1 && inOrderWithin(states, sequence))
        << ::testing::PrintToString(states);
}

TEST_F(FirmwareUpdaterServiceTest, AMissingFirmwareFileStartsNothing)
{
    EXPECT_FALSE(service_.startUpdate(dir_.path() + "/missing.bin", ""));
    EXPECT_EQ(service_.state(), Service::NO_FIRMWARE);
    EXPECT_EQ(service_.done(), 0);
    EXPECT_EQ(service_.total(), 0);
}

TEST_F(FirmwareUpdaterServiceTest, AnAnnouncementPortInUseFailsWithANetworkError)
{
    boost::asio::ip::udp::socket squatter(io_, {boost::asio::ip::udp::v4(), 22022});
    ASSERT_TRUE(service_.startUpdate(firmwareFile(imagePattern(100)), ""));
    EXPECT_TRUE(waitForState(service_, Service::FAILED));
    EXPECT_EQ(service_.done(), networkError);
}

} // namespace
} // namespace test
} // namespace zarvo
