// The TFTP client against a real server, tftpd-hpa, made to answer from port
// 69 as the devices do: an nftables rule rewrites its replies' source port,
// and conntrack sends the client's later packets to :69 back to the transfer
// socket. One client does every transfer, as the updater reads and then
// writes on one socket. Only writes of whole blocks run here: such a server
// takes a short block as the end and answers the client's closing empty
// block with the previous ACK.
#include "app/client/impl/firmware/tftp_client.h"

#include "private_network.h"
#include "support/port69_tftp_server.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace zarvo {
namespace test {
namespace {

std::string tftpdPattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 29 + 3) & 0xFF);
    return bytes;
}

class TftpdTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        skipReason_ = enterPrivateNetwork();
        if (!skipReason_.empty())
            return;
        server_ = new Port69TftpServer();
        skipReason_ = server_->start();
        root_ = server_->root();
        client_ = new TftpClient(io_, boost::asio::ip::make_address_v4("127.0.0.1"));
    }
    static void TearDownTestSuite()
    {
        delete client_;
        delete server_;
    }
    void SetUp() override
    {
        if (!skipReason_.empty())
            GTEST_SKIP() << skipReason_;
    }

    static std::string skipReason_;
    static std::string root_;
    static Port69TftpServer* server_;
    static boost::asio::io_context io_;
    static TftpClient* client_;
};

std::string TftpdTest::skipReason_;
std::string TftpdTest::root_;
Port69TftpServer* TftpdTest::server_ = nullptr;
boost::asio::io_context TftpdTest::io_;
TftpClient* TftpdTest::client_ = nullptr;

TEST_F(TftpdTest, ReadsFilesFromARealServer)
{
    for (const size_t size : {46, 32, 512, 700, 1024, 1500}) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
        const std::string name = "read" + std::to_string(size) + ".bin";
        const std::string file = tftpdPattern(size);
        writeFile(root_ + "/" + name, file);
        chmod((root_ + "/" + name).c_str(), 0644);

        std::vector<uint8_t> buffer(64 * 1024);
        uint32_t received = 0;
        EXPECT_TRUE(client_->get(name, buffer.data(), uint32_t(buffer.size()), received));
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + received), file);
    }
}

TEST_F(TftpdTest, WritesWholeBlocksToARealServer)
{
    for (const size_t size : {0, 1024, 1536}) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
        const std::string name = "write" + std::to_string(size) + ".bin";
        const std::string file = tftpdPattern(size);
        // A request right after a write may see its first reply dropped (EPERM)
        // by a clash of the rewrite with the previous transfer's conntrack
        // entry; the client's resend a second later gets through.
        EXPECT_TRUE(client_->put(reinterpret_cast<const uint8_t*>(file.data()), uint32_t(file.size()), name));
        // The server acknowledges the last block before it closes the file.
        for (int tries = 0; tries < 100 && readFile(root_ + "/" + name) != file; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(readFile(root_ + "/" + name), file);
    }
}

} // namespace
} // namespace test
} // namespace zarvo
