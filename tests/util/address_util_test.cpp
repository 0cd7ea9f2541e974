/*
 * Checks the addresses found by getActiveInterfaces against the output of the ip command, and the
 * reading of STUN server addresses against a table. In that table an empty expected text marks
 * input that must give the zero address and a log message.
 */
#include "util/address_util.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

namespace {

// The IPv4 addresses as iproute2 lists them, or false when it cannot run.
bool addressesFromIp(std::set<std::string>& addresses)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("ip -4 -o addr show 2>/dev/null", "r"), pclose);
    if (!pipe)
        return false;
    char line[1024];
    // popen starts a shell, so it succeeds even when ip is missing. Finding no address is what
    // shows that, and the test is then skipped.
    bool any = false;
    while (fgets(line, sizeof(line), pipe.get())) {
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            if (word != "inet")
                continue;
            words >> word;
            addresses.insert(word.substr(0, word.find('/')));
            any = true;
        }
    }
    return any;
}

TEST(AddressUtil, MatchesIproute2AndKeepsExistingEntries)
{
    std::set<std::string> expected;
    if (!addressesFromIp(expected))
        GTEST_SKIP() << "the ip command of iproute2 is not available";
    ASSERT_TRUE(expected.count("127.0.0.1"));

    std::set<std::string> found{"already.there"};
    ASSERT_TRUE(zarvo::getActiveInterfaces(found));
    expected.insert("already.there");
    EXPECT_EQ(expected, found);

    // A second call adds nothing new.
    ASSERT_TRUE(zarvo::getActiveInterfaces(found));
    EXPECT_EQ(expected, found);
}

TEST(AddressUtil, StunServerReadsAddressLiteralsOnly)
{
    struct Row
    {
        const char* text;
        const char* expected;
    };
    // An IPv6 address needs brackets, as its own colons could not be told from the one before the
    // port. Without a port, 3478 is filled in.
    const Row rows[] = {
        {"192.0.2.1", "192.0.2.1:3478"},
        {"192.0.2.1:5000", "192.0.2.1:5000"},
        {"192.0.2.1:65535", "192.0.2.1:65535"},
        {"[2001:db8::1]:5000", "[2001:db8::1]:5000"},
        {"[2001:db8::1]", "[2001:db8::1]:3478"},
        {"", ""},
        {"stun.example.com", ""},
        {"stun.example.com:3478", ""},
        {"2001:db8::1", ""},
        {"[192.0.2.1]", ""},
        {"[2001:db8::1", ""},
        {"[2001:db8::1]5000", ""},
        {"192.0.2.1:", ""},
        {"192.0.2.1:0", ""},
        {"192.0.2.1:65536", ""},
        {"192.0.2.1:50x", ""},
        {"192.0.2.1:-1", ""},
        {"192.0.2", ""},
    };
    for (const Row& row : rows) {
        // A new capture for each row keeps the message of an earlier row from counting; legal rows
        // must log none.
        zarvo::LogCapture log;
        std::ostringstream os;
        os << zarvo::stunServer(row.text);
        const bool illegal = *row.expected == 0;
        EXPECT_EQ(illegal ? "0.0.0.0:0" : row.expected, os.str()) << row.text;
        EXPECT_EQ(illegal, log.contains(std::string("Illegal STUN server ") + row.text)) << row.text;
    }
}

} // namespace
