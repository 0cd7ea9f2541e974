// The debug web service as a local web page could use it: requests naming a
// foreign Host, connections that never finish their request, more
// connections than it keeps, idle or with their heads delivered, and an
// accept that fails for want of descriptors, or a thread that cannot start.
#include "app/clientpeer/debug_http_server.h"

#include "support/descriptor_fault.h"
#include "support/log_capture.h"
#include "support/scoped_descriptor.h"
#include "support/sockets_test_config.h"
#include "support/startup_external_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Longest wait for anything the server should do at once.
constexpr auto prompt = 3s;

// A blocking client socket whose reads give up after `prompt`.
class Client
{
public:
    explicit Client(uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)), port_(port)
    {
        const timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(prompt).count(), 0};
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }

    bool connect()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    bool send(const std::string& bytes)
    {
        return ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // Everything up to the server's close; timedOut when it did not close in time.
    std::string readToClose(bool& timedOut)
    {
        std::string received;
        char chunk[4096];
        timedOut = false;
        for (;;) {
            const ssize_t got = ::recv(socket_.fd(), chunk, sizeof(chunk), 0);
            if (got > 0) {
                received.append(chunk, size_t(got));
                continue;
            }
            timedOut = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            return received;
        }
    }

    // The status code of the answer, 0 when the server closed without one,
    // -1 when it neither answered nor closed in time.
    int status()
    {
        bool timedOut = false;
        const std::string answer = readToClose(timedOut);
        if (timedOut)
            return -1;
        // "HTTP/1.1 " or "HTTP/1.0 ": the answer takes the request's version.
        const std::string prefix = "HTTP/1.";
        if (answer.compare(0, prefix.size(), prefix) != 0 || answer.size() < prefix.size() + 5)
            return 0;
        return std::atoi(answer.substr(prefix.size() + 2, 3).c_str());
    }

private:
    ScopedDescriptor socket_;
    uint16_t port_ = 0;
};

class DebugHttpServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("logSetting=*.trace\n"); }

    void start(std::chrono::milliseconds deadline = DebugHttpServer::requestDeadline)
    {
        port_ = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
        server_ = DebugHttpServer::create(port_, deadline);
        ASSERT_TRUE(server_);
        server_->addResource("/r", [] { return std::string("body"); });
    }

    static std::string request(const std::string& headers)
    {
        return "GET /r HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
    }
    int statusOf(const std::string& rawRequest)
    {
        Client client(port_);
        if (!client.connect() || !client.send(rawRequest))
            return -2;
        return client.status();
    }

    uint16_t port_ = 0;
    std::unique_ptr<DebugHttpServer> server_;
    LogCapture log_;
};

TEST_F(DebugHttpServerTest, OnlyALoopbackHostIsAnswered)
{
    start();
    const std::string port = std::to_string(port_);
    const struct
    {
        std::string headers;
        int status;
    } rows[] = {
        {"Host: 127.0.0.1\r\n", 200},
        {"Host: 127.0.0.1:" + port + "\r\n", 200},
        {"Host: localhost\r\n", 200},
        {"Host: localhost:" + port + "\r\n", 200},
        {"Host: LocalHost:8080\r\n", 200},
        {"Host: [::1]\r\n", 200},
        {"Host: [::1]:" + port + "\r\n", 200},
        {"Host: attacker.example\r\n", 403},
        {"Host: attacker.example:" + port + "\r\n", 403},
        {"", 403},
        {"Host: \r\n", 403},
        {"Host: localhost.evil\r\n", 403},
        {"Host: localhost.evil:" + port + "\r\n", 403},
        {"Host: 127.0.0.1.nip.io\r\n", 403},
        {"Host: 127.0.0.1.nip.io:" + port + "\r\n", 403},
        {"Host: 127.0.0.2\r\n", 403},
        {"Host: 127.0.0.10\r\n", 403},
        {"Host: ::1\r\n", 403},
        {"Host: [::1\r\n", 403},
        {"Host: 127.0.0.1:\r\n", 403},
        {"Host: 127.0.0.1:80x\r\n", 403},
        {"Host: 127.0.0.1:123456\r\n", 403},
        {"Host: localhost@attacker.example\r\n", 403},
        {"Host: 127.0.0.1\r\nHost: attacker.example\r\n", 403},
    };
    for (const auto& row : rows)
        EXPECT_EQ(statusOf(request(row.headers)), row.status) << row.headers;
    EXPECT_EQ(statusOf("GET /r HTTP/1.0\r\n\r\n"), 403) << "HTTP/1.0 without Host";
    EXPECT_EQ(statusOf("GET /r HTTP/1.0\r\nHost: localhost\r\n\r\n"), 200);
    EXPECT_EQ(statusOf("GET /other HTTP/1.1\r\nHost: localhost\r\n\r\n"), 404);
}

TEST_F(DebugHttpServerTest, AForbiddenRequestGetsNoResourceText)
{
    start();
    Client client(port_);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send(request("Host: attacker.example\r\n")));
    bool timedOut = false;
    const std::string answer = client.readToClose(timedOut);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    EXPECT_EQ(answer.find("body"), std::string::npos) << answer;
}

TEST_F(DebugHttpServerTest, AConnectionWithoutAWholeRequestIsClosedAtTheDeadline)
{
    const auto deadline = 300ms;
    start(deadline);
    const struct
    {
        const char* what;
        std::string sent;
    } rows[] = {
        {"nothing sent", ""},
        {"half a request line", "GET /r HT"},
        {"head without its end", "GET /r HTTP/1.1\r\nHost: localhost\r\n"},
        {"body short of its length", "POST /r HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc"},
    };
    std::vector<std::unique_ptr<Client>> clients;
    const auto begin = Clock::now();
    for (const auto& row : rows) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients.back()->connect()) << row.what;
        ASSERT_TRUE(clients.back()->send(row.sent)) << row.what;
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i]->status(), 0) << rows[i].what << ": closed without an answer";
        EXPECT_GE(Clock::now() - begin, deadline - 50ms) << rows[i].what;
    }
    EXPECT_EQ(statusOf(request("Host: localhost\r\n")), 200) << "the service goes on";
}

TEST_F(DebugHttpServerTest, ARequestTrickledPastTheDeadlineIsClosed)
{
    const auto deadline = 300ms;
    start(deadline);
    Client client(port_);
    ASSERT_TRUE(client.connect());
    const std::string head = request("Host: localhost\r\n");
    const auto begin = Clock::now();
    // A byte every 50 ms keeps the connection busy but never finishes in time.
    size_t sent = 0;
    while (sent < head.size() && Clock::now() - begin < 2 * deadline && client.send(head.substr(sent, 1))) {
        ++sent;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_LT(sent, head.size());
    EXPECT_EQ(client.status(), 0);
    EXPECT_LT(Clock::now() - begin, 2 * deadline + prompt);
}

// At the cap, the oldest connection that has not yet delivered its whole
// request head makes room for the new one: connections that only wait, as
// any local web page can open them, never starve a real client. Only when
// every connection has delivered its head is the new one closed unanswered.
TEST_F(DebugHttpServerTest, AtTheCapTheOldestConnectionWithoutAWholeHeadMakesRoom)
{
    start();
    const size_t cap = DebugHttpServer::maxConnections;
    // A whole head whose body comes later, and that body.
    const std::string head = "POST /r HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\n";
    const std::string body = "abc";
    const struct
    {
        const char* what;
        size_t heads;  // the oldest this many connections have delivered a head
        int newStatus; // of a request on one more connection
        size_t closed; // the connection closed to make room; cap: none
    } rows[] = {
        {"every connection idle", 0, 200, 0},
        {"every connection but the newest delivered its head", cap - 1, 200, cap - 1},
        {"every connection delivered its head", cap, 0, cap},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::unique_ptr<Client>> held;
        for (size_t i = 0; i < cap; ++i) {
            if (i == cap - 1) {
                // Answered only after the server has read what came before it,
                // with a place still free: every head sent so far is in.
                ASSERT_EQ(statusOf(request("Host: localhost\r\n")), 200);
            }
            held.push_back(std::make_unique<Client>(port_));
            ASSERT_TRUE(held.back()->connect()) << i;
            if (i < row.heads) {
                ASSERT_TRUE(held.back()->send(head)) << i;
            }
        }

        EXPECT_EQ(statusOf(request("Host: localhost\r\n")), row.newStatus);

        if (row.closed < cap) {
            EXPECT_EQ(held[row.closed]->status(), 0) << "connection " << row.closed << " closed unanswered";
            held[row.closed].reset();
        } else {
            // A held connection that goes frees its place.
            held.front().reset();
            int status = 0;
            const auto end = Clock::now() + prompt;
            while (status != 200 && Clock::now() < end)
                status = statusOf(request("Host: localhost\r\n"));
            EXPECT_EQ(status, 200);
        }
        for (size_t i = 0; i < held.size(); ++i) {
            if (!held[i])
                continue;
            ASSERT_TRUE(held[i]->send(i < row.heads ? body : request("Host: localhost\r\n"))) << i;
            EXPECT_EQ(held[i]->status(), 200) << "connection " << i << " is still served";
        }
    }
}

// Lowers the descriptor limit to what is open now and fills every free
// number below it, so that the next accept fails with EMFILE; undone on
// destruction.
class DescriptorsExhausted
{
public:
    DescriptorsExhausted()
    {
        ::getrlimit(RLIMIT_NOFILE, &original_);
        rlimit lowered = original_;
        lowered.rlim_cur = highestOpenDescriptor() + 1;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        const size_t enough = 4096;
        for (size_t i = 0; i < enough; ++i) {
            const int fd = ::dup(STDERR_FILENO);
            if (fd < 0)
                break;
            filled_.push_back(fd);
        }
        const int spare = ::dup(STDERR_FILENO);
        exhausted_ = spare < 0 && errno == EMFILE;
        if (spare >= 0)
            filled_.push_back(spare);
    }
    ~DescriptorsExhausted()
    {
        for (int fd : filled_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &original_);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    bool exhausted() const { return exhausted_; }

private:
    static rlim_t highestOpenDescriptor()
    {
        int highest = 0;
        DIR* dir = ::opendir("/proc/self/fd");
        if (!dir)
            return 1024;
        while (const dirent* entry = ::readdir(dir))
            highest = std::max(highest, std::atoi(entry->d_name));
        ::closedir(dir);
        return rlim_t(highest);
    }

    rlimit original_{};
    std::vector<int> filled_;
    bool exhausted_ = false;
};

double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST_F(DebugHttpServerTest, AnAcceptFailingForWantOfDescriptorsBacksOff)
{
    start();
    const std::string failure = "Debug web service could not accept a connection";
    Client client(port_);
    const auto window = 600ms;
    size_t failures = 0;
    double cpu = 0;
    {
        DescriptorsExhausted exhausted;
        ASSERT_TRUE(exhausted.exhausted());
        // Needs no descriptor of its own: it waits in the backlog, which the
        // server cannot take it from.
        ASSERT_TRUE(client.connect());
        const double cpuBefore = processCpuSeconds();
        std::this_thread::sleep_for(window);
        cpu = processCpuSeconds() - cpuBefore;
        failures = log_.linesContaining(failure).size();
    }
    const size_t retries = size_t(window / std::chrono::milliseconds(100));
    EXPECT_GE(failures, 2u) << "it tries again";
    EXPECT_LE(failures, retries + 2) << "no faster than one try per back-off";
    EXPECT_LT(cpu, 0.3 * std::chrono::duration<double>(window).count()) << "no spinning core";
    // With descriptors back, the waiting connection is taken and answered.
    ASSERT_TRUE(client.send(request("Host: localhost\r\n")));
    EXPECT_EQ(client.status(), 200);
}

// Without its thread the server would take connections into the backlog and
// never answer them. Runs as a child with the thread fault shim.
TEST(DebugHttpServerWithoutAThread, IsNotCreated)
{
    std::string output;
    const bool detectLeaks = true;
    EXPECT_EQ(0, zarvo_test::runSelfWithArmableThreadFault("DebugHttpServerWithoutAThreadChild.*",
                                                           "ZARVO_DEBUG_HTTP_CHILD", detectLeaks, output))
        << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

class DebugHttpServerWithoutAThreadChild : public DebugHttpServerTest
{
};

TEST_F(DebugHttpServerWithoutAThreadChild, RefusesConnections)
{
    if (!std::getenv("ZARVO_DEBUG_HTTP_CHILD"))
        GTEST_SKIP() << "only run as the child of DebugHttpServerWithoutAThread";
    port_ = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    zarvo_test::armThreadFault(0, true);
    server_ = DebugHttpServer::create(port_);
    zarvo_test::disarmThreadFault();
    EXPECT_FALSE(server_);
    EXPECT_TRUE(log_.contains("no thread to serve it"));
    EXPECT_FALSE(Client(port_).connect()) << "nothing listens on the port";
}

} // namespace
} // namespace zarvo
