// The LAN firmware update through the C API, as the web UI runs it: the page
// asks for "/perform_firmware_update" with the device's current version, the
// firmware file of the device's driver bundle is newer, and the page then
// polls "/poll_update_status_jsonp" until the update ends. The device is a
// real TFTP server, tftpd-hpa, that answers from port 69 as the devices do
// (an nftables rule rewrites its replies' source port), and a datagram to
// port 22022 from the server's address announces it. Runs only in the
// loopback-only namespace of netns_run.sh: ports 69 and 22022 are fixed and
// the rules are the namespace's own.
#include "app/client/api/zarvo_client_api.h"

#include "base/configuration.h"
#include "support/configuration_test_dir.h"
#include "support/netns_guard.h"
#include "support/port69_tftp_server.h"
#include "support/test_util.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

using Clock = std::chrono::steady_clock;

// The device's header: the image is the 2048 bytes from offset 200 + 56 of
// the firmware file, with its checksum word 1000 bytes into the image. The
// firmware file ends before the image does, so the image's tail is filler.
const uint32_t imageOffset = 256;
const uint32_t imageSize = 2048;
const uint32_t checksumAt = 1000;
const uint32_t firmwareLength = 2000;

const int waitingForDevice = 1;
const int done = 5;

// A successful update's states: starting, waiting for the device, device
// found, header read, upload started, image write, done.
const std::vector<int> successfulPath = {9, 1, 2, 4, 3, 4, 5};

// Whether the polls saw the states in an order that path allows; a poll
// between two others may miss some.
bool followsTheSuccessfulPath(const std::vector<int>& seen)
{
    auto next = successfulPath.begin();
    for (const int state : seen) {
        next = std::find(next, successfulPath.end(), state);
        if (next == successfulPath.end())
            return false;
        ++next;
    }
    return true;
}

// Done, failed, aborted, no firmware, up to date: the update is over; so is
// the wait when the poll has no state to show.
bool ended(int state)
{
    return state == -1 || state == done || state == 6 || state == 7 || state == 8 || state == 10;
}

void putLittleEndian(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = char((value >> (8 * i)) & 0xFF);
}

uint32_t littleEndianAt(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | uint8_t(bytes[at + size_t(i)]);
    return value;
}

std::string systemHeader()
{
    std::string header(46, '\0');
    header[0] = char(0xFF);
    putLittleEndian(header, 14, 4096);
    putLittleEndian(header, 26, 200);
    putLittleEndian(header, 30, imageOffset - 200);
    putLittleEndian(header, 34, imageSize);
    putLittleEndian(header, 42, imageOffset + checksumAt);
    return header;
}

// The firmware file. Its word at the checksum position is 0, as a build
// leaves it, so that the image's words add up to 0 once the checksum is in.
std::string firmware()
{
    std::string bytes(firmwareLength, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 31 + 7) & 0xFF);
    putLittleEndian(bytes, imageOffset + checksumAt, 0);
    return bytes;
}

class FirmwareScenarioTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
        const std::string notRunning = device_.start();
        if (!notRunning.empty())
            GTEST_SKIP() << notRunning;
        writeFile(root() + "/system.bin", systemHeader());
        chmod((root() + "/system.bin").c_str(), 0644);
        // The web UI's skin is installed into each new data directory, also
        // when an earlier start in this process (a repeated run) installed it
        // into another one a moment ago.
        std::ofstream(home_.file(Configuration::defaultConfigFileName()))
            << "deviceDriverInstallation=always\nclientWebServicePort=0\nstunServerDNS=127.0.0.1\n"
               "urlPortalHost=127.0.0.1\n";
        ASSERT_EQ(ZARVO_OK, zarvoStartup(home_.path().c_str()));
        started_ = true;
        ASSERT_EQ(ZARVO_OK, zarvoInstallDefaultStaticResources(nullptr));
        ASSERT_EQ(ZARVO_OK, zarvoOpenSession(&session_, "guest", ""));
        // The driver bundle comes after start-up: a first start counts as an
        // upgrade and removes the installed drivers.
        writeFile(home_.file("html_dd/cam/firmware/version.txt"), "2.0");
        writeFile(home_.file("html_dd/cam/firmware/firmware.bin"), firmware());
    }

    void TearDown() override
    {
        if (session_) {
            EXPECT_EQ(ZARVO_OK, zarvoCloseSession(session_));
        }
        if (started_) {
            EXPECT_EQ(ZARVO_OK, zarvoShutdown());
        }
    }

    std::string root() const { return device_.root(); }

    std::string fetch(const std::string& url)
    {
        char* result = nullptr;
        uint64_t length = 0;
        char* mimeType = nullptr;
        EXPECT_EQ(ZARVO_OK, zarvoFetchUrl(session_, url.c_str(), &result, &length, &mimeType)) << url;
        std::string body = result ? std::string(result, length) : std::string();
        zarvoFree(result);
        zarvoFree(mimeType);
        return body;
    }

    // One of the poll's numbers, -1 when the answer lacks it.
    static int field(const std::string& answer, const std::string& name)
    {
        std::smatch match;
        if (!std::regex_search(answer, match, std::regex("\"" + name + "\": (-?[0-9]+)")))
            return -1;
        return std::stoi(match[1]);
    }

    // The device announces itself from its TFTP server's address.
    void announce()
    {
        boost::asio::ip::udp::socket socket(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        socket.send_to(boost::asio::buffer(std::string("device")),
                       {boost::asio::ip::make_address_v4("127.0.0.1"), 22022});
    }

    // Polls as the page does, announcing the device while the update waits
    // for it, until the update ends or 60 s have passed; the last answer.
    std::string pollToTheEnd(std::vector<int>& states)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        std::string answer;
        while (Clock::now() < deadline) {
            answer = fetch("zarvo://self/poll_update_status_jsonp?callback=cb");
            const int state = field(answer, "state");
            if (states.empty() || states.back() != state)
                states.push_back(state);
            if (ended(state))
                break;
            if (state == waitingForDevice)
                announce();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return answer;
    }

    ConfigurationTestDir home_;
    Port69TftpServer device_;
    boost::asio::io_context io_;
    zarvo_opaque_handle session_ = nullptr;
    bool started_ = false;
};

TEST_F(FirmwareScenarioTest, TheWebUiWritesTheBundlesImageIntoTheAnnouncedDevice)
{
    const std::string page =
        fetch("zarvo://self/perform_firmware_update?host=cam&currentVersion=1.0&macAddr=00:11:22:33:44:55");
    EXPECT_NE(std::string::npos, page.find("The firmware update has been requested. 2.0")) << page;

    std::vector<int> states;
    const std::string last = pollToTheEnd(states);
    ASSERT_EQ(done, field(last, "state")) << last << "\n" << readFile(device_.log());
    EXPECT_TRUE(followsTheSuccessfulPath(states)) << ::testing::PrintToString(states);
    EXPECT_NE(states.end(), std::find(states.begin(), states.end(), waitingForDevice)) << "announced while waiting";
    EXPECT_NE(std::string::npos, last.find("\"update_active\": true")) << last;
    EXPECT_EQ(int(imageSize), field(last, "max")) << last;

    // The server acknowledges the last block before it closes the file.
    const std::string written = root() + "/app.bin";
    for (int tries = 0; tries < 100 && readFile(written).size() < imageSize; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string image = readFile(written);
    ASSERT_EQ(imageSize, image.size());
    std::string expected = firmware().substr(imageOffset) + std::string(imageSize - (firmwareLength - imageOffset), '\xFF');
    uint32_t sum = 0;
    for (uint32_t at = 0; at < imageSize; at += 4)
        sum += littleEndianAt(image, at);
    EXPECT_EQ(0u, sum) << "the checksum word makes the image's words add up to zero";
    putLittleEndian(expected, checksumAt, littleEndianAt(image, checksumAt));
    EXPECT_EQ(expected, image) << "all but the checksum word come from the firmware file";
}

} // namespace
} // namespace zarvo
