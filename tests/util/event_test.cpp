/*
 * Checks how numeric codes become text: event names, refusal statuses mapped to events, exception
 * names, progress classes and the finished status line. Most tests walk a table of inputs and
 * expected results, with values just outside the known ranges to pin the fallback. The status line
 * tests combine the other parts, since a line holds the NSI, the context strings, an outcome
 * chosen by the progress value and the source position. ErrorInfo::showSource_ is static state
 * shared by all lines, so the test that clears it has to set it again.
 */
#include "util/event.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>

using namespace zarvo;

namespace {

struct NamedCode
{
    int code;
    const char* name;
};

// Every named code, transcribed independently of the implementation's list.
const NamedCode namedCodes[] = {
    {0, "OK"}, {7000, "IN_PROGRESS"}, {7001, "STUN_WARNING"},
    {7002, "UDT_SOCKET_CREATION_WARNING"}, {7003, "USER_ABORT"}, {1000000, "UNSPECIFIED_ERROR"},
    {1000001, "PROGRAM_VERSION_CONFLICT"}, {1000002, "PROTOCOL_VERSION_CONFLICT"},
    {1000003, "UDP_SOCKET_CREATION_ERROR"}, {1000004, "RESOLVER_ERROR"}, {1000005, "STUN_ERROR"},
    {1000006, "UDT_SOCKET_CREATION_ERROR"}, {1000007, "UDT_CONNECTION_ERROR"},
    {1000008, "FALLBACK_CONNECTION_ERROR"}, {1000009, "CONNECTION_ERROR"},
    {1000010, "UNKNOWN_SERVER"}, {1000011, "ACCESS_DENIED"},
    {1000012, "CANNOT_VERIFY_CLIENT_CERTIFICATE"}, {1000013, "BAD_ID_IN_SERVER_CERTIFICATE"},
    {1000014, "CANNOT_VERIFY_SERVER_CERTIFICATE"}, {1000015, "MICROSERVER_NOT_KNOWN"},
    {1000016, "CONNECTION_PROBLEM"}, {1000017, "ATTACH_LOST"}, {1000018, "RESSOURCE_PROBLEM"},
    {1000019, "SYSTEM_ERROR"}, {1000020, "ENCRYPTION_MISMATCH"}, {1000021, "MICROSERVER_BUSY"},
    {1000022, "MICROSERVER_ADDR_MISMATCH"}, {1000023, "NO_RSP_FROM_CONTROLLER"},
    {1000024, "MICROSERVER_REATTACHING"}, {1000025, "NO_RSP_FROM_SERVERPEER"},
    {1000026, "CONNECT_TIMEOUT"}, {1000027, "SELF_SIGNED_NOT_ALLOWED"},
    {1000028, "ACCESS_DENIED_BS"}, {1000100, "CERT_ID_NOT_FOUND"},
    {1000101, "CERT_FILE_NOT_FOUND"}, {1000102, "CERT_FILE_INVALID"},
    {1000103, "CERT_INVALID_PSW"}, {1000104, "CERT_KEY_FILE_MISSING"},
    {2000000, "UNSPECIFIED_APL_ERROR"}, {2000001, "HTTP_SERVER_UNAVAILABLE"},
    {2000002, "MISSING_PARAMETERS"}, {2000003, "PASSWORD_TOO_SHORT"},
    {2000004, "DATA_DIR_ACCESS_ERROR"}, {2000005, "CERT_CREATION_ERROR"},
    {2000006, "CERT_SIGNING_ERROR"}, {2000007, "CERT_SAVING_ERROR"},
    {2000008, "HTML_TEMPLATE_RENDERING_ERROR"}, {2000009, "PORTAL_LOGIN_FAILURE"},
    {2000010, "PROXY_COULD_NOT_START"}, {2000011, "NETWORK_PROBED"},
    {2000012, "POST_DATA_RETRIEVAL_FAILED"}, {2000013, "POST_DATA_SUBMISSION_FAILED"},
    {2000014, "NOT_LOGGED_IN"}, {2000015, "TIME_OUT"}, {2000016, "INVALID_PORT_NUMBER"},
    {2000017, "TUNNEL_COULD_NOT_START"}, {2000018, "PORT_ALREADY_IN_USE"},
    {2000019, "TUNNEL_DESTRUCTION_ERROR"}, {2000020, "DEVICE_REGISTRATION_FAILED"},
    {2000021, "COULD_NOT_UNLOCK_DEVICE_KEY"}, {2000022, "COULD_NOT_STOP_CLIENT"},
    {2000023, "QUERY_MODEL_PARSE_ERROR"}, {2000024, "INITIALIZATION_ERROR"},
    {2000025, "INTERNAL_ERROR"}, {2000026, "QUERY_MODEL_INVALID_ID"},
    {2000027, "QUERY_MODEL_NO_SUCH_REQUEST"}, {2000028, "QUERY_MODEL_NO_SUCH_PARAMETER"},
    {2000029, "QUERY_MODEL_PARAMETER_PARSE_ERROR"}, {2000030, "QUERY_MODEL_MISSING_PARAMETER"},
    {2000031, "GUIREP_DOWNLOAD_FAIL"}, {2000032, "QUERY_SEND_FAILURE"},
    {2000033, "QUERY_RESPONSE_RECV_FAILURE"}, {2000034, "QUERY_RESPONSE_DECODE_FAILURE"},
    {2000035, "NO_ACTIVE_REQUEST"}, {2000036, "UNEXPECTED_RESPONSE_SIZE"},
    {2000037, "GUIREP_INSTALL_FAILED"}, {2000038, "GUIREP_BAD_STRUCTURE"},
    {2000039, "FILE_NOT_FOUND"}, {2000040, "INSTALLATION_FILE_MISSING"},
    {2000041, "PORTAL_AND_KEY_PASSWORD_MISMATCH"}, {2000042, "INVALID_URL"},
    {2000043, "OTHER_TASK_ACTIVE"}, {2000044, "UNSUPPORTED_OBJECT_TYPE"},
    {2000045, "TCP_SOCKET_PROBLEM"}, {2000046, "ROOT_CERT_MISSING"},
    {2000047, "CONNECTION_RESET_BY_PEER"}, {2000048, "NO_NETWORK"},
    {2000049, "NO_INTERNET_ACCESS"}, {2000050, "LOCAL_MICRO_CONNECT_FAILED"},
    {2000051, "INVALID_EMAIL_ADDRESS"}, {2000052, "EMAIL_ADDRESS_IN_USE"},
    {2000053, "DEVICE_ERR_UNKNOWN_QUERY_ID"}, {2000054, "BUFFER_TOO_SMALL"},
    {2000055, "INVALID_BUFFER"}, {2000056, "INVALID_ENDPOINT"}, {2000057, "NO_DATA_AVAILABLE"},
    {2000058, "DATA_TRANSMISSION_PROBLEM"}, {2000059, "SESSION_KEY_MISSING"},
    {2000060, "SESSION_KEY_INVALID"}, {2000061, "MANIFEST_PARSE_ERROR"},
    {2000062, "GENERIC_LOGIN_FAIL"}, {2000063, "QUERY_JSON_PARSE_ERROR"},
    {2000064, "EMPTY_PARAMETER"}, {2000065, "UZARVO_APPLICATION_EXCEPTION"},
    {2000066, "QUERY_MODEL_MISSING"}, {2000067, "RPC_INTERFACE_NOT_SET"},
    {2000068, "MISSING_PREPARE"}, {3000000, "CONFIGURATION_ERROR"},
};

TEST(EventName, NamesEveryCode)
{
    // Fixes the table's size, so a row lost by accident fails here instead of silently narrowing
    // the loop below.
    EXPECT_EQ(109u, sizeof namedCodes / sizeof namedCodes[0]);
    for (const NamedCode& entry : namedCodes)
        EXPECT_STREQ(entry.name, Event::name(entry.code)) << entry.code;
    // Two spot checks that the constants themselves carry these numbers, which the table cannot
    // show because it uses plain integers.
    EXPECT_EQ(1000018, Event::RESSOURCE_PROBLEM);
    EXPECT_EQ(2000068, Event::MISSING_PREPARE);
}

TEST(EventName, UnknownCodesCarryTheirNumber)
{
    // Most values sit right beside a named range: 6999 and 7004 around 7000 to 7003, 1000029 and
    // 1000099 at the edges of the gap before 1000100. A lookup by range instead of by exact code
    // would fail on them.
    const int unknown[] = {1, 6999, 7004, 999999, 1000029, 1000034, 1000099, 1000105,
                           2000069, 3000001, -1, INT_MIN, INT_MAX};
    for (int code : unknown)
        EXPECT_EQ("UNKNOWN (" + std::to_string(code) + ")", Event::name(code));
    // The longest text an int code can give: 21 characters, or 22 bytes with the NUL.
    EXPECT_STREQ("UNKNOWN (-2147483648)", Event::name(INT_MIN));
}

TEST(EventName, ThreadsNamingUnknownCodesSeeTheirOwnNumbers)
{
    // Compares right after the call, while the other thread names a different code. If the text
    // lived in storage shared by both threads, one would sooner or later read the other's number.
    // The flag only goes from true to false, so a single mix-up in the run is kept.
    auto nameRepeatedly = [](int code, bool& allOwn) {
        std::string expected = "UNKNOWN (" + std::to_string(code) + ")";
        allOwn = true;
        for (int i = 0; i < 20000; ++i) {
            if (expected != Event::name(code))
                allOwn = false;
        }
    };
    bool firstOwn = false, secondOwn = false;
    // std::thread copies its arguments, so the flag has to be wrapped in std::ref for the lambda
    // to write to the test's own variable.
    std::thread first(nameRepeatedly, 1000031, std::ref(firstOwn));
    std::thread second(nameRepeatedly, -77, std::ref(secondOwn));
    // Both joins must come before the flags are read; until then the threads may still be writing
    // them.
    first.join();
    second.join();
    EXPECT_TRUE(firstOwn);
    EXPECT_TRUE(secondOwn);
}

TEST(EventEvent, MapsRefusalStatusesAndDefaultsTheRest)
{
    // Indexed by status minus 0x8000, so 0x8000 gives 2000050 and 0x800D gives 1000028. Status
    // 0x800A has 1000000 as its own mapping, which differs from the default passed in.
    const int expected[] = {2000050, 1000010, 1000014, 1000012, 1000011, 1000002, 1000013,
                            1000015, 1000020, 1000021, 1000000, 1000024, 1000027, 1000028};
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(expected[i], Event::event(0x8000 + i, 7)) << std::hex << 0x8000 + i;
    // 0x7FFF and 0x800E lie just outside the mapped range. Any status outside it hands back the
    // second argument, here 7.
    for (int status : {0x7FFF, 0x800E, 0, -1, INT_MIN, INT_MAX})
        EXPECT_EQ(7, Event::event(status, 7)) << status;
}

TEST(EventException, NamesCodesThreeToEleven)
{
    const char* names[] = {"ZP_E_NOT_READY",    "ZP_E_NO_ACCESS",        "ZP_E_TOO_SMALL",
                           "ZP_E_TOO_LARGE",    "ZP_E_INV_QUERY_ID",     "ZP_E_RSP_TOO_LARGE",
                           "ZP_E_OUT_OF_RESOURCES", "ZP_E_SYSTEM_ERROR", "ZP_E_NO_QUERY_ID"};
    // The first name belongs to code 3, hence the offset: code 11 reads names[8], the last entry.
    for (int code = 3; code <= 11; ++code)
        EXPECT_STREQ(names[code - 3], Event::exception(code));
    // Unlike Event::name, the fallback text here does not include the number.
    for (int code : {2, 12, 0, -1, INT_MIN, INT_MAX})
        EXPECT_STREQ("UNKNOWN", Event::exception(code)) << code;
}

TEST(ProgressType, ClassifiesProgressValues)
{
    struct Row
    {
        int progress, flag, type;
    };
    // The columns are progress, flag and expected type. The flag matters at 100, where 0 gives
    // type 0 and 1 gives type 6, but not at 99, which stays type 1. Values without a meaning of
    // their own, such as 150 or -2, fall to type 6.
    const Row rows[] = {
        {0, 0, 1},   {99, 1, 1},   {100, 0, 0},  {100, 1, 6},     {101, 0, 2},     {200, 0, 3},
        {201, 0, 4}, {-1, 0, 5},   {-2, 0, 6},   {150, 0, 6},     {INT_MIN, 0, 6}, {INT_MAX, 0, 6},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.type, type(row.progress, row.flag)) << row.progress << "/" << row.flag;
}

TEST(StatusLine, BuildsNsiContextOutcomeAndSource)
{
    NSI nsi{1, 2, 3};
    // std::cref stores only a reference, so these strings are named locals that outlive the
    // ErrorInfo objects below.
    const std::string query = "query", step = "step";
    // The directories in the source path are dropped when the line is built: "a/b/task" with 7
    // prints as (task:7).
    ErrorInfo none(nsi, {}, "a/b/task", 7);
    ErrorInfo one(nsi, {std::cref(query)}, "a/b/task", 7);
    ErrorInfo two(nsi, {std::cref(query), std::cref(step)}, "task.cpp", 42);

    struct Row
    {
        int progress, event;
        const ErrorInfo& info;
        const char* line;
    };
    // Progress picks the wording and decides how the event is used. At 101 the event is printed as
    // a plain count (no: 3), at 50 it is ignored even though 1000026 has a name, and at -1 the
    // same code is printed as CONNECT_TIMEOUT. Progress values without a wording of their own are
    // quoted, followed by the event's name.
    const Row rows[] = {
        {100, 0, one, "(1.2.3) [query] COMPLETED: OK (task:7)"},
        {101, 3, none, "(1.2.3) RETRANS, no: 3 (task:7)"},
        {50, 1000026, none, "(1.2.3) Progress: 50% (task:7)"},
        {0, 0, none, "(1.2.3) Progress: 0% (task:7)"},
        {200, 7001, none, "(1.2.3) WARNING: STUN_WARNING (task:7)"},
        {201, 7003, two, "(1.2.3) [query step] ABORT: USER_ABORT (task.cpp:42)"},
        {-1, 1000026, none, "(1.2.3) ERROR: CONNECT_TIMEOUT (task:7)"},
        {150, 0, none, "(1.2.3) PROGRESS: '150': OK (task:7)"},
        {-5, 1000029, none, "(1.2.3) PROGRESS: '-5': UNKNOWN (1000029) (task:7)"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.line, message(row.progress, row.event, row.info));

    // The check between the two assignments is an EXPECT, which does not leave the test on
    // failure, so the flag is set back either way.
    ErrorInfo::showSource_ = false;
    EXPECT_EQ("(1.2.3) [query] COMPLETED: OK", message(100, 0, one));
    ErrorInfo::showSource_ = true;
}

} // namespace
