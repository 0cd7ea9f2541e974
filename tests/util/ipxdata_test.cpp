/*
 * Checks how a pair of endpoints and its NAT byte are set, printed and turned into JSON. The byte
 * packs a type in its low four bits and flags above them, so the tests look at it both as a raw
 * number and as text. Printing goes through a string stream so that whole lines can be compared.
 */
#include "util/ipxdata.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace zarvo;
using boost::asio::ip::make_address;
using Endpoint = IPXdata::Endpoint;

namespace {

std::string print(const IPXdata& data)
{
    std::ostringstream os;
    os << data;
    return os.str();
}

TEST(IPXdata, PrintsEndpointsNatTypeAndFlags)
{
    EXPECT_EQ("private/global: 0.0.0.0:0/0.0.0.0:0/Unknown", print(IPXdata()));

    Endpoint privateEndpoint(make_address("192.168.1.2"), 5000);
    Endpoint globalEndpoint(make_address("2001:db8::1"), 6000);
    // 0xA4 is 0x80 + 0x20 + 4: no rendez-vous, async, and type 4, ConeNAT.
    IPXdata data(privateEndpoint, globalEndpoint, 0xA4);
    EXPECT_EQ(0xA4, data.typeNAT());
    EXPECT_EQ("private/global: 192.168.1.2:5000/[2001:db8::1]:6000/ConeNAT no-rendez-vous cp-async",
              print(data));

    const char* names[] = {"Unknown", "Failure", "Open", "Blocked", "ConeNAT", "RstrcNAT",
                           "PortRNAT", "SymNAT", "Firewall", "?", "?", "?", "?", "?", "?", "?"};
    for (int type = 0; type < 16; ++type) {
        // The 0x50 sets upper bits that must not affect the name.
        data.setType(static_cast<uint8_t>(0x50 | type));
        EXPECT_STREQ(names[type], data.natTypeAsString()) << type;
    }
}

TEST(IPXdata, FlagSettersKeepOrReplaceTheOtherBits)
{
    IPXdata data;
    data.setType(3);
    data.setAsync();
    EXPECT_EQ(0x23, data.typeNAT());
    data.setNoRendezvous();
    EXPECT_EQ(0xA3, data.typeNAT());
    // setType replaces the whole byte, so both flags go, whereas the two setters above only add a
    // bit: 3 becomes 0x23, then 0xA3.
    data.setType(3);
    EXPECT_EQ(3, data.typeNAT());

    Endpoint global(make_address("10.0.0.1"), 7);
    data.updateGlobalEndpoint(global);
    EXPECT_EQ(global, data.Global());
    EXPECT_EQ(Endpoint(make_address("0.0.0.0"), 0), data.Private());
}

TEST(IPXdata, JsonHoldsBothEndpointsWithoutFlags)
{
    IPXdata data(Endpoint(make_address("10.1.2.3"), 4000), Endpoint(make_address("::1"), 80), 0xA4);
    Json::Value json = data.toJson();
    EXPECT_EQ("10.1.2.3", json["private"]["addr"].asString());
    EXPECT_EQ(4000, json["private"]["port"].asInt());
    EXPECT_EQ("::1", json["global"]["addr"].asString());
    EXPECT_EQ(80, json["global"]["port"].asInt());
    EXPECT_EQ(2u, json.size());
}

} // namespace
