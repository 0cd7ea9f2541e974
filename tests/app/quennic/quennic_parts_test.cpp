/*
 * Checks the helper functions and the object tracker by themselves, without the stub API. Most
 * tests are tables or fixed values that pin down the edges: refused input, empty ranges, values
 * just outside a list and zero bytes inside a text. The tracker tests cover counting from several
 * threads and the exact printed form.
 */
#include "app/quennic/diagnostic_modes.h"
#include "app/quennic/object_tracker_sa.h"
#include "app/quennic/query_modes.h"
#include "app/quennic/tunnel_string.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zarvo {
namespace quennic {
namespace {

TEST(ParseTunnelString, FieldsPortsAndRefusals)
{
    struct Row
    {
        const char* text;
        bool ok;
        int localPort;
        const char* remoteHost;
        int remotePort;
        const char* deviceHost;
    };
    // Numbers have to parse and fit an int, but are not held to the port range: 70000 and -1 pass,
    // 99999999999 does not. The remote host may be empty, as in "1::2", while a remote port that
    // is begun but empty, as in "1:h:", is refused.
    const Row rows[] = {
        {"8080:localhost:80", true, 8080, "localhost", 80, "dev0"},
        {"8080", true, 8080, "", 0, "dev0"},
        {"abc:host:80", false, 0, "", 0, "dev0"},
        {":host:80", false, 0, "", 0, "dev0"},
        {"1:h:2:dev:extra", true, 1, "h", 2, "dev"},
        {"+5:h:-1", true, 5, "h", -1, "dev0"},
        {"70000:h:1", true, 70000, "h", 1, "dev0"},
        {"99999999999:h:1", false, 0, "", 0, "dev0"},
        {"1:h:", false, 1, "h", 0, "dev0"},
        {"1::2", true, 1, "", 2, "dev0"},
    };
    for (const Row& row : rows)
    {
        int localPort = 0;
        int remotePort = 0;
        std::string remoteHost;
        // Preset because the parser leaves it alone unless the string has a fourth field.
        // "1:h:2:dev:extra" replaces it with "dev" and the fifth field is ignored.
        std::string deviceHost = "dev0";
        const bool ok = parseTunnelString(row.text, localPort, remoteHost, remotePort, deviceHost);
        EXPECT_EQ(ok, row.ok) << row.text;
        // After a refusal the output values are not compared, so callers should not rely on them.
        if (!row.ok)
            continue;
        EXPECT_EQ(localPort, row.localPort) << row.text;
        EXPECT_EQ(remoteHost, row.remoteHost) << row.text;
        EXPECT_EQ(remotePort, row.remotePort) << row.text;
        EXPECT_EQ(deviceHost, row.deviceHost) << row.text;
    }
}

TEST(TunnelStateName, NamesAndOutOfRange)
{
    // The known states run from -1 to 6; the last two checks take the values just outside.
    EXPECT_STREQ(tunnelStateName(-1), "CLOSED");
    EXPECT_STREQ(tunnelStateName(0), "CONNECTING");
    EXPECT_STREQ(tunnelStateName(3), "LOCAL");
    EXPECT_STREQ(tunnelStateName(6), "REMOTE_RELAY_MICRO");
    EXPECT_STREQ(tunnelStateName(7), "?");
    EXPECT_STREQ(tunnelStateName(-2), "?");
}

TEST(Fingerprint, PaddedAndShortFormats)
{
    const unsigned char bytes[16] = {0x00, 0x0a, 0xff, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xab, 0xcd, 0x0f};
    // Two digits per byte here, while the short form drops a leading zero: 0x0a is "0a" against
    // "a", and 0x00 is "00" against "0".
    EXPECT_EQ(formatFingerprintPadded(bytes), "00:0a:ff:10:01:02:03:04:05:06:07:08:09:ab:cd:0f");
    EXPECT_EQ(formatFingerprintShort(bytes), "0:a:ff:10:1:2:3:4:5:6:7:8:9:ab:cd:f");
}

TEST(IsErrorResult, ErrorPagesAndJsonErrorDocuments)
{
    struct Row
    {
        std::string text;
        bool error;
    };
    // A JSON document counts as an error when its error field is an object and stands alone; a
    // further field such as speed makes it an ordinary result. The explicit lengths, 18 and 10,
    // keep the zero bytes, so the search has to look beyond them.
    const Row rows[] = {
        {"<html><h1>Error!</h1></html>", true},
        // What is left of a page, the error page among them, without its template.
        {"<html><body><h1>An error occurred</h1><p>Could not find template: </p>", true},
        {"{\"x\":\"error:\"}", true},
        {"{\n  \"error\" : {\n    \"event\" : 2000042,\n    \"text\" : \"bad\"\n  }\n}", true},
        // A device's RPC result may carry a field named error.
        {"{\"error\": 0, \"speed\": 3}", false},
        {"{\"error\": {\"event\": 1}, \"speed\": 3}", false},
        {std::string("ok\0<h1>Error!</h1>", 18), true},
        {std::string("fine\0bytes", 10), false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(isErrorResult(row.text), row.error) << row.text;
}

TEST(GenerateQueries, RangeExcludesItsEnd)
{
    EXPECT_EQ(generateQueries(5, 8, ".b/x"),
              (std::vector<std::string>{"zarvo://5.b/x", "zarvo://6.b/x", "zarvo://7.b/x"}));
    // Equal or reversed ends give an empty list, not an endless or descending one.
    EXPECT_TRUE(generateQueries(5, 5, ".b").empty());
    EXPECT_TRUE(generateQueries(8, 5, ".b").empty());
}

TEST(ObjectTrackerSA, ConcurrentCountsAreExact)
{
    ObjectTrackerSA tracker;
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&tracker, t] {
            for (int i = 0; i < 1000; ++i)
                tracker.incObjectCount(t % 2 ? "Odd" : "Even");
            for (int i = 0; i < 500; ++i)
                tracker.decObjectCount(t % 2 ? "Odd" : "Even");
        });
    for (auto& thread : threads)
        thread.join();
    // Each of the 8 threads leaves 1000 - 500 = 500 objects, so 4000 in total. Four threads share
    // each name, and one lost update would change the sum.
    EXPECT_EQ(tracker.countObjects(), 8 * 500);
}

TEST(ObjectTrackerSA, PrintsCountLinesOnlyAboveZero)
{
    ObjectTrackerSA tracker;
    // A count may fall below zero: Gone is -1, Live 1 and Zero 0, so the sum is 0 although an
    // object is alive.
    tracker.decObjectCount("Gone");
    tracker.incObjectCount("Live");
    tracker.incObjectCount("Zero");
    tracker.decObjectCount("Zero");
    EXPECT_EQ(tracker.countObjects(), 0);
    testing::internal::CaptureStdout();
    tracker.printObjects();
    // The heading is printed once per name, in the order Gone, Live, Zero, and only Live adds a
    // count line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Following objects is alive\n"
              "Following objects is alive\n object Live: 1\n"
              "Following objects is alive\n");
}

} // namespace
} // namespace quennic
} // namespace zarvo
