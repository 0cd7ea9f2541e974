// The relay registry's renderings, checked against golden text: header
// lines, column widths and alignment, and the 32-bit cut of the JSON form.
#include "comm/fallback/fb_connection_cache.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

namespace zarvo {
namespace {

// A connection that only answers the registry's questions.
class ListedConnection : public FallbackConnection
{
public:
    ListedConnection(std::string name, ConnectionStats stats, std::string state, Endpoint local, Endpoint remote,
                     NSI nsi)
        : name_(std::move(name)), stats_(stats), state_(std::move(state)), local_(local), remote_(remote), nsi_(nsi)
    {
    }
    // The three asynchronous calls drop their handlers without calling them. That is enough here,
    // because the registry only reads names, endpoints, state and counters.
    void asyncConnect(ConnectHandler) override {}
    void asyncSendPacket(const uint8_t*, std::size_t, SendHandler) override {}
    void asyncRecvPacket(uint8_t*, std::size_t, RecvHandler) override {}
    bool stop() override { return false; }
    bool close() override { return false; }
    bool isOpen() const override { return false; }
    bool isClosed() const override { return false; }
    bool isReliable() const override { return false; }
    bool isMicroTcpFallback() const override { return false; }
    bool requiresKeepAlive() const override { return false; }
    NSI nsi() const override { return nsi_; }
    std::string name() const override { return name_; }
    // The plain endpoint is the far end, which the renderings show under remote.
    Endpoint endpoint() const override { return remote_; }
    Endpoint local() const override { return local_; }
    std::string stateString() const override { return state_; }
    ConnectionStats getConnectionStats() const override { return stats_; }

private:
    std::string name_;
    ConnectionStats stats_;
    std::string state_;
    Endpoint local_, remote_;
    NSI nsi_;
};

Endpoint tcp(const char* address, uint16_t port)
{
    return Endpoint(endpoint::TcpAddress(boost::asio::ip::make_address(address), port));
}

// The age column depends on the clock; golden lines carry 0 there.
std::string zeroAges(const std::string& text)
{
    // Compact form: the group covers the marker and the six fields up to the written bytes, and
    // the digits after it are the age. The replacement needs the two-digit $01 because "$10" would
    // mean group 10.
    std::string out = std::regex_replace(text, std::regex("(FB;[^;\\n]*;[^;]*;[^;]*;[^;]*;[^;]*;[^;]*;)[0-9]+;"), "$010;");
    // Table form: the age is the number just before the state. The replacement restores the full
    // column, a separating space and 14 right-aligned characters. It matches ages of up to three
    // digits, that is below one second.
    return std::regex_replace(out, std::regex("(\\d) +\\d{1,3} (FB_)"), "$1              0 $2");
}

class RegistryTest : public ::testing::Test
{
protected:
    // The counters are reads, bytes read, writes and bytes written. The first is 2^32 + 5, too big
    // for 32 bits, to tell the full text output from the cut JSON value. The name has 23
    // characters, which makes the Host column grow.
    ListedConnection busy_{"relay-gateway-long-name",
                           ConnectionStats{(1ULL << 32) + 5, 7, 3, 9},
                           "FB_DATA",
                           tcp("10.0.0.1", 4000),
                           tcp("192.0.2.7", 443),
                           NSI{1, 2, 3}};
    // The other extreme: no name, zero counters and default endpoints, which print as empty text.
    ListedConnection fresh_{"", ConnectionStats{}, "FB_INIT", Endpoint(), Endpoint(), NSI{}};
};

TEST_F(RegistryTest, RendersAnEmptyRegistry)
{
    // No entries give an empty array, not a null value.
    EXPECT_EQ(Json::Value(Json::arrayValue), FallbackConnectionCacheAsJson());
    std::ostringstream compact;
    FallbackConnectionPrintStats(compact, true);
    EXPECT_EQ("#FB;Host;type;#read;bytes;#write;bytes;ms;state;local;remote;stream;nsi\n", compact.str());
    std::ostringstream table;
    // Streaming this object gives the same output as FallbackConnectionPrintStats; the flag
    // selects the compact form. The table prints its count and headings even with nothing to list,
    // and the Host column is then 10 characters wide.
    table << FallbackConnectionCachePrint{false};
    EXPECT_EQ("FALLBACK CONNECTIONS: 0\n"
              "Host       type      #read          bytes     #write          bytes             ms  state local        "
              "             remote                    stream nsi\n",
              table.str());
}

TEST_F(RegistryTest, RendersEveryColumnOfEveryEntry)
{
    ASSERT_TRUE(FallbackConnectionRegister(&busy_, false));
    ASSERT_TRUE(FallbackConnectionRegister(&fresh_, false));
    // Entries are listed by the address of the connection, not by the order of registration, so
    // the expected text is put together to match.
    const bool busyFirst = &busy_ < &fresh_;

    const std::string busyLine = "relay-gateway-long-name TCP  4294967301              7          3              9   "
                                 "           0 FB_DATA Tcp:10.0.0.1:4000         Tcp:192.0.2.7:443         (1.2.3)\n";
    // The missing name and endpoints still take up their columns. The Host column is 23 wide here,
    // set by the longer name, plus one space.
    const std::string freshLine = "                        TCP           0              0          0              0  "
                                  "            0 FB_INIT                                                     (0.0.0)\n";
    std::ostringstream table;
    FallbackConnectionPrintStats(table, false);
    EXPECT_EQ("FALLBACK CONNECTIONS: 2\n"
              "Host                    type      #read          bytes     #write          bytes             ms  state "
              "local                     remote                    stream nsi\n" +
                  (busyFirst ? busyLine + freshLine : freshLine + busyLine),
              zeroAges(table.str()));

    // The compact form has no padding and prints the full 64-bit counter, 4294967301.
    const std::string busyCompact = "FB;relay-gateway-long-name;TCP;4294967301;7;3;9;0;FB_DATA;Tcp:10.0.0.1:4000;"
                                    "Tcp:192.0.2.7:443;(1.2.3)\n";
    // Empty values keep their semicolons, so the number of fields is the same in every line.
    const std::string freshCompact = "FB;;TCP;0;0;0;0;0;FB_INIT;;;(0.0.0)\n";
    std::ostringstream compact;
    compact << FallbackConnectionCachePrint{true};
    EXPECT_EQ("#FB;Host;type;#read;bytes;#write;bytes;ms;state;local;remote;stream;nsi\n" +
                  (busyFirst ? busyCompact + freshCompact : freshCompact + busyCompact),
              zeroAges(compact.str()));

    const Json::Value json = FallbackConnectionCacheAsJson();
    ASSERT_EQ(2u, json.size());
    // The JSON array follows the same address order as the text.
    const Json::Value& busy = json[busyFirst ? 0 : 1];
    EXPECT_EQ("relay-gateway-long-name", busy["name"].asString());
    EXPECT_EQ("TCP", busy["type"].asString());
    // 2^32 + 5 modulo 2^32 is 5.
    EXPECT_EQ(5u, busy["numread"].asUInt()) << "the low 32 bits";
    EXPECT_EQ(7u, busy["readbytes"].asUInt());
    EXPECT_EQ(3u, busy["numwrite"].asUInt());
    EXPECT_EQ(9u, busy["writebytes"].asUInt());
    // The age is not rewritten to 0 in the JSON form, so it is only held to a generous limit in
    // milliseconds.
    EXPECT_LT(busy["ms"].asUInt(), 10000u);
    EXPECT_EQ("FB_DATA", busy["state"].asString());
    EXPECT_EQ("Tcp:10.0.0.1:4000", busy["local"].asString());
    EXPECT_EQ("Tcp:192.0.2.7:443", busy["remote"].asString());
    EXPECT_EQ("(1.2.3)", busy["nsi"].asString());

    // The registry outlives this test and refers to the fixture's members by address, so each must
    // be taken out before the fixture is destroyed. The repeated call shows that removing an
    // absent connection does no harm.
    FallbackConnectionUnregister(&busy_);
    FallbackConnectionUnregister(&busy_);
    FallbackConnectionUnregister(&fresh_);
    EXPECT_EQ(0u, FallbackConnectionCacheAsJson().size());
}

TEST_F(RegistryTest, RegisteringAgainRestartsTheAgeAndNullIsRefused)
{
    // A null connection is refused with false, and removing null does nothing.
    EXPECT_FALSE(FallbackConnectionRegister(nullptr, false));
    FallbackConnectionUnregister(nullptr);
    ASSERT_TRUE(FallbackConnectionRegister(&busy_, false));
    // The entry is to age; its age is read from the steady clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // The limit lies a little under the 60 ms sleep, to leave room for rounding.
    EXPECT_GE(FallbackConnectionCacheAsJson()[0]["ms"].asUInt(), 50u);
    // The same address again replaces the entry and adds none: the size stays 1, the age starts
    // over, and the flag, now true, turns the type from TCP to HTTP.
    ASSERT_TRUE(FallbackConnectionRegister(&busy_, true));
    const Json::Value json = FallbackConnectionCacheAsJson();
    ASSERT_EQ(1u, json.size());
    EXPECT_LT(json[0]["ms"].asUInt(), 50u);
    EXPECT_EQ("HTTP", json[0]["type"].asString());
    FallbackConnectionUnregister(&busy_);
}

TEST_F(RegistryTest, EnumeratesUntilTheVisitorStops)
{
    struct Counter : FallbackConnectionCacheVisitorI
    {
        int seen = 0;
        int stopAt = 0;
        // Returning false stops the enumeration. Since seen is raised before the comparison, a
        // stopAt of 0 is never met, while 1 stops at the first connection.
        bool visit(FallbackConnection*) override { return ++seen != stopAt; }
    };
    // A null visitor is accepted and gives true, the same answer as an enumeration that was not
    // stopped.
    EXPECT_TRUE(FallbackConnectionsEnumerate(nullptr));
    FallbackConnectionRegister(&busy_, false);
    FallbackConnectionRegister(&fresh_, false);
    Counter all;
    EXPECT_TRUE(FallbackConnectionsEnumerate(&all));
    EXPECT_EQ(2, all.seen);
    Counter first;
    first.stopAt = 1;
    // Two connections are registered but one is seen, and false reports the early stop.
    EXPECT_FALSE(FallbackConnectionsEnumerate(&first));
    EXPECT_EQ(1, first.seen);
    FallbackConnectionUnregister(&busy_);
    FallbackConnectionUnregister(&fresh_);
}

} // namespace
} // namespace zarvo
