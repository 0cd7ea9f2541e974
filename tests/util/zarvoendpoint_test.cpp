/*
 * Checks an address value type that can hold a UDP address, a TCP address, a websocket connection
 * or nothing, through its equality, order, copies, conversions and printed text. The helpers at
 * the top build addresses from literals and capture the streamed form. References to channels and
 * connections come from plain int owners, so a test decides when they expire by resetting owners
 * in a set order and asking the endpoint again. The tests share no state, and none opens a socket.
 */
#include "util/zarvoendpoint.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <sstream>

namespace {

using zarvo::Endpoint;
using zarvo::WebsocketConnection;
using UdpAddress = boost::asio::ip::udp::endpoint;
using TcpAddress = boost::asio::ip::tcp::endpoint;

// Endpoints only resolve and compare their references, so a reference that
// shares the lifetime of a plain owner object stands in for a real channel
// or connection (the aliasing constructor never dereferences the pointer).
template <typename T>
boost::shared_ptr<T> standIn(const boost::shared_ptr<int>& owner)
{
    // The result shares the owner's reference count, so the target expires only when the int owner
    // and each pointer made from it are gone. Different owners give different addresses, which is
    // what the comparisons tell apart.
    return boost::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

UdpAddress udpAddress(const char* ip, unsigned short port)
{
    // make_address throws on malformed text, so a mistyped literal fails the test instead of
    // yielding another address. IPv6 literals go in without brackets.
    return UdpAddress(boost::asio::ip::make_address(ip), port);
}

TcpAddress tcpAddress(const char* ip, unsigned short port)
{
    return TcpAddress(boost::asio::ip::make_address(ip), port);
}

std::string printed(const Endpoint& endpoint)
{
    std::ostringstream os;
    os << endpoint;
    return os.str();
}

TEST(Endpoint, UdpEqualityIgnoresTheChannelAndAssignmentKeepsTheLeftOne)
{
    auto ownerA = boost::make_shared<int>(1);
    auto ownerB = boost::make_shared<int>(2);
    auto channelA = standIn<NetworkChannel>(ownerA);
    auto channelB = standIn<NetworkChannel>(ownerB);
    Endpoint left(udpAddress("10.0.0.1", 5566), channelA);
    const Endpoint right(udpAddress("10.0.0.1", 5566), channelB);

    EXPECT_TRUE(left == right);
    // Both sides compare equal, so this assignment leaves channelA in place; assigning cannot be
    // used to swap the channel alone.
    left = right;
    EXPECT_EQ(channelA, left.channel());

    const Endpoint other(udpAddress("10.0.0.2", 5566), channelB);
    // The address differs this time, so the address and the channel are both taken over.
    left = other;
    EXPECT_EQ(channelB, left.channel());
    EXPECT_EQ("10.0.0.2:5566", left.toString());
}

TEST(Endpoint, CopyKeepsAddressAndChannel)
{
    auto owner = boost::make_shared<int>(1);
    auto channel = standIn<NetworkChannel>(owner);
    const Endpoint original(udpAddress("::1", 9), channel);
    const Endpoint copy(original);
    EXPECT_TRUE(copy == original);
    EXPECT_EQ(channel, copy.channel());
    // Different base() pointers show that the copy holds an address object of its own.
    EXPECT_NE(original.base(), copy.base());
}

TEST(Endpoint, VariantsOfTheSameAddressDifferButSortAsEquivalent)
{
    const Endpoint udp(udpAddress("10.0.0.1", 80));
    const Endpoint tcp(tcpAddress("10.0.0.1", 80));
    EXPECT_FALSE(udp == tcp);
    EXPECT_FALSE(tcp == udp);
    EXPECT_FALSE(udp < tcp);
    EXPECT_FALSE(tcp < udp);
    EXPECT_TRUE(Endpoint(udpAddress("10.0.0.1", 80)) == udp);
    EXPECT_TRUE(Endpoint(tcpAddress("10.0.0.1", 80)) == tcp);
    EXPECT_FALSE(Endpoint(udpAddress("10.0.0.1", 81)) == udp);
    EXPECT_TRUE(Endpoint(udpAddress("10.0.0.1", 80)) < Endpoint(udpAddress("10.0.0.2", 80)));
    // Byte order of the texts, not numeric order: "10.0.0.1:80" < "10.0.0.1:9".
    EXPECT_TRUE(Endpoint(udpAddress("10.0.0.1", 80)) < Endpoint(udpAddress("10.0.0.1", 9)));
}

TEST(Endpoint, ConvertsBetweenUdpAndTcpAddresses)
{
    const Endpoint udp(udpAddress("10.0.0.1", 80));
    EXPECT_EQ(tcpAddress("10.0.0.1", 80), udp.endpointTcp());
    const Endpoint tcp(tcpAddress("::1", 443));
    EXPECT_EQ(udpAddress("::1", 443), tcp.endpointUdp());
    EXPECT_EQ(443, tcp.port());
    EXPECT_FALSE(tcp.channel());
}

TEST(Endpoint, PrintsAndNamesIpv4AndIpv6Addresses)
{
    struct Row
    {
        Endpoint endpoint;
        const char* text;
        const char* print;
    };
    const Row rows[] = {
        {Endpoint(udpAddress("10.0.0.1", 5566)), "10.0.0.1:5566", "Udp:10.0.0.1:5566"},
        {Endpoint(udpAddress("2001:db8::1", 5566)), "[2001:db8::1]:5566", "Udp:[2001:db8::1]:5566"},
        {Endpoint(tcpAddress("10.0.0.1", 443)), "10.0.0.1:443", "Tcp:10.0.0.1:443"},
        {Endpoint(tcpAddress("::1", 443)), "[::1]:443", "Tcp:[::1]:443"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.text, row.endpoint.toString());
        EXPECT_EQ(row.print, printed(row.endpoint));
    }
}

TEST(Endpoint, ChannelOfADestroyedChannelIsEmpty)
{
    auto owner = boost::make_shared<int>(1);
    const Endpoint endpoint(udpAddress("127.0.0.1", 1), standIn<NetworkChannel>(owner));
    EXPECT_TRUE(endpoint.channel());
    owner.reset();
    EXPECT_FALSE(endpoint.channel());
}

TEST(Endpoint, WebsocketEndpointsCompareTheObjectsTheirReferencesResolveTo)
{
    auto connectionOwner = boost::make_shared<int>(1);
    auto otherConnectionOwner = boost::make_shared<int>(2);
    auto channelOwner = boost::make_shared<int>(3);
    auto connection = standIn<WebsocketConnection>(connectionOwner);
    auto channel = standIn<NetworkChannel>(channelOwner);

    const Endpoint a(connection, channel);
    const Endpoint b(connection, channel);
    const Endpoint c(standIn<WebsocketConnection>(otherConnectionOwner), channel);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_EQ(connection, a.websocketConnection());
    EXPECT_EQ(channel, a.channel());

    connection.reset();
    connectionOwner.reset();
    otherConnectionOwner.reset();
    EXPECT_FALSE(a.websocketConnection());
    EXPECT_TRUE(a == c) << "both connections closed, same channel";

    auto liveChannelOwner = boost::make_shared<int>(4);
    const Endpoint d(boost::weak_ptr<WebsocketConnection>(), standIn<NetworkChannel>(liveChannelOwner));
    EXPECT_FALSE(a == d) << "channels differ";
    channel.reset();
    channelOwner.reset();
    liveChannelOwner.reset();
    EXPECT_TRUE(a == d) << "both connections and both channels gone";
}

TEST(Endpoint, WebsocketEndpointsHaveNoAddress)
{
    // Braces are needed here: with parentheses the line would declare a function taking two
    // functions.
    const Endpoint ws{boost::weak_ptr<WebsocketConnection>(), boost::weak_ptr<NetworkChannel>()};
    EXPECT_EQ("websocket: ", printed(ws));
    EXPECT_EQ("", ws.toString());
    EXPECT_EQ(0, ws.port());
    EXPECT_EQ(udpAddress("0.0.0.0", 0), ws.endpointUdp());
    EXPECT_EQ(tcpAddress("0.0.0.0", 0), ws.endpointTcp());
    EXPECT_FALSE(ws == Endpoint(udpAddress("0.0.0.0", 0)));
    // The text of both is empty, so neither sorts before the other.
    EXPECT_FALSE(ws < Endpoint() || Endpoint() < ws);
}

TEST(Endpoint, EmptyEndpointEqualsOnlyTheEmptyEndpoint)
{
    const Endpoint empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty == Endpoint());
    // An all-zero address is still an address, so it differs from the empty endpoint even though
    // endpointUdp() of the empty one returns that same value.
    EXPECT_FALSE(empty == Endpoint(udpAddress("0.0.0.0", 0)));
    EXPECT_FALSE(Endpoint(udpAddress("0.0.0.0", 0)) == empty);
    EXPECT_EQ(0, empty.port());
    EXPECT_EQ("", empty.toString());
    EXPECT_EQ("", printed(empty));
    EXPECT_EQ(udpAddress("0.0.0.0", 0), empty.endpointUdp());
    EXPECT_TRUE(empty.endpointUdp().address().is_v4());
    EXPECT_FALSE(empty.channel());
    EXPECT_FALSE(empty.websocketConnection());
    EXPECT_EQ(nullptr, empty.copy());
    EXPECT_EQ(nullptr, empty.base());
    EXPECT_FALSE(Endpoint(tcpAddress("::1", 1)).isEmpty());

    Endpoint filled(udpAddress("10.0.0.1", 1));
    filled = empty;
    EXPECT_TRUE(filled.isEmpty());
}

TEST(Endpoint, SetEndpointChangesOnlyUdpVariants)
{
    auto owner = boost::make_shared<int>(1);
    const auto channel = standIn<NetworkChannel>(owner);
    Endpoint udp(udpAddress("10.0.0.1", 1), channel);
    udp.setEndpoint(udpAddress("10.0.0.2", 2));
    EXPECT_EQ("10.0.0.2:2", udp.toString());
    EXPECT_EQ(channel, udp.channel());

    Endpoint tcp(tcpAddress("10.0.0.1", 1));
    // A TCP endpoint ignores the call and stays as it was, while the empty one below turns into a
    // UDP endpoint without a channel.
    tcp.setEndpoint(udpAddress("10.0.0.2", 2));
    EXPECT_EQ("Tcp:10.0.0.1:1", printed(tcp));

    Endpoint empty;
    empty.setEndpoint(udpAddress("10.0.0.2", 2));
    EXPECT_EQ("Udp:10.0.0.2:2", printed(empty));
    EXPECT_FALSE(empty.channel());
}

} // namespace
