// Event codes: the numeric outcome of connects, logins, requests and web-UI
// commands shared by the whole system, their names, the mapping of a device's
// refusal status to a code, and the status line that request callbacks log.
#pragma once

#include "comm/packet/nsi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Every named code, once: X(name, value).
#define ZARVO_EVENT_CODES(X)                                                                      \
    X(OK, 0)                                                                                      \
    X(IN_PROGRESS, 7000)                                                                          \
    X(STUN_WARNING, 7001)                                                                         \
    X(UDT_SOCKET_CREATION_WARNING, 7002)                                                          \
    X(USER_ABORT, 7003)                                                                           \
    X(UNSPECIFIED_ERROR, 1000000)                                                                 \
    X(PROGRAM_VERSION_CONFLICT, 1000001)                                                          \
    X(PROTOCOL_VERSION_CONFLICT, 1000002)                                                         \
    X(UDP_SOCKET_CREATION_ERROR, 1000003)                                                         \
    X(RESOLVER_ERROR, 1000004)                                                                    \
    X(STUN_ERROR, 1000005)                                                                        \
    X(UDT_SOCKET_CREATION_ERROR, 1000006)                                                         \
    X(UDT_CONNECTION_ERROR, 1000007)                                                              \
    X(FALLBACK_CONNECTION_ERROR, 1000008)                                                         \
    X(CONNECTION_ERROR, 1000009)                                                                  \
    X(UNKNOWN_SERVER, 1000010)                                                                    \
    X(ACCESS_DENIED, 1000011)                                                                     \
    X(CANNOT_VERIFY_CLIENT_CERTIFICATE, 1000012)                                                  \
    X(BAD_ID_IN_SERVER_CERTIFICATE, 1000013)                                                      \
    X(CANNOT_VERIFY_SERVER_CERTIFICATE, 1000014)                                                  \
    X(MICROSERVER_NOT_KNOWN, 1000015)                                                             \
    X(CONNECTION_PROBLEM, 1000016)                                                                \
    X(ATTACH_LOST, 1000017)                                                                       \
    X(RESSOURCE_PROBLEM, 1000018)                                                                 \
    X(SYSTEM_ERROR, 1000019)                                                                      \
    X(ENCRYPTION_MISMATCH, 1000020)                                                               \
    X(MICROSERVER_BUSY, 1000021)                                                                  \
    X(MICROSERVER_ADDR_MISMATCH, 1000022)                                                         \
    X(NO_RSP_FROM_CONTROLLER, 1000023)                                                            \
    X(MICROSERVER_REATTACHING, 1000024)                                                           \
    X(NO_RSP_FROM_SERVERPEER, 1000025)                                                            \
    X(CONNECT_TIMEOUT, 1000026)                                                                   \
    X(SELF_SIGNED_NOT_ALLOWED, 1000027)                                                           \
    X(ACCESS_DENIED_BS, 1000028)                                                                  \
    X(CERT_ID_NOT_FOUND, 1000100)                                                                 \
    X(CERT_FILE_NOT_FOUND, 1000101)                                                               \
    X(CERT_FILE_INVALID, 1000102)                                                                 \
    X(CERT_INVALID_PSW, 1000103)                                                                  \
    X(CERT_KEY_FILE_MISSING, 1000104)                                                             \
    X(UNSPECIFIED_APL_ERROR, 2000000)                                                             \
    X(HTTP_SERVER_UNAVAILABLE, 2000001)                                                           \
    X(MISSING_PARAMETERS, 2000002)                                                                \
    X(PASSWORD_TOO_SHORT, 2000003)                                                                \
    X(DATA_DIR_ACCESS_ERROR, 2000004)                                                             \
    X(CERT_CREATION_ERROR, 2000005)                                                               \
    X(CERT_SIGNING_ERROR, 2000006)                                                                \
    X(CERT_SAVING_ERROR, 2000007)                                                                 \
    X(HTML_TEMPLATE_RENDERING_ERROR, 2000008)                                                     \
    X(PORTAL_LOGIN_FAILURE, 2000009)                                                              \
    X(PROXY_COULD_NOT_START, 2000010)                                                             \
    X(NETWORK_PROBED, 2000011)                                                                    \
    X(POST_DATA_RETRIEVAL_FAILED, 2000012)                                                        \
    X(POST_DATA_SUBMISSION_FAILED, 2000013)                                                       \
    X(NOT_LOGGED_IN, 2000014)                                                                     \
    X(TIME_OUT, 2000015)                                                                          \
    X(INVALID_PORT_NUMBER, 2000016)                                                               \
    X(TUNNEL_COULD_NOT_START, 2000017)                                                            \
    X(PORT_ALREADY_IN_USE, 2000018)                                                               \
    X(TUNNEL_DESTRUCTION_ERROR, 2000019)                                                          \
    X(DEVICE_REGISTRATION_FAILED, 2000020)                                                        \
    X(COULD_NOT_UNLOCK_DEVICE_KEY, 2000021)                                                       \
    X(COULD_NOT_STOP_CLIENT, 2000022)                                                             \
    X(QUERY_MODEL_PARSE_ERROR, 2000023)                                                           \
    X(INITIALIZATION_ERROR, 2000024)                                                              \
    X(INTERNAL_ERROR, 2000025)                                                                    \
    X(QUERY_MODEL_INVALID_ID, 2000026)                                                            \
    X(QUERY_MODEL_NO_SUCH_REQUEST, 2000027)                                                       \
    X(QUERY_MODEL_NO_SUCH_PARAMETER, 2000028)                                                     \
    X(QUERY_MODEL_PARAMETER_PARSE_ERROR, 2000029)                                                 \
    X(QUERY_MODEL_MISSING_PARAMETER, 2000030)                                                     \
    X(GUIREP_DOWNLOAD_FAIL, 2000031)                                                              \
    X(QUERY_SEND_FAILURE, 2000032)                                                                \
    X(QUERY_RESPONSE_RECV_FAILURE, 2000033)                                                       \
    X(QUERY_RESPONSE_DECODE_FAILURE, 2000034)                                                     \
    X(NO_ACTIVE_REQUEST, 2000035)                                                                 \
    X(UNEXPECTED_RESPONSE_SIZE, 2000036)                                                          \
    X(GUIREP_INSTALL_FAILED, 2000037)                                                             \
    X(GUIREP_BAD_STRUCTURE, 2000038)                                                              \
    X(FILE_NOT_FOUND, 2000039)                                                                    \
    X(INSTALLATION_FILE_MISSING, 2000040)                                                         \
    X(PORTAL_AND_KEY_PASSWORD_MISMATCH, 2000041)                                                  \
    X(INVALID_URL, 2000042)                                                                       \
    X(OTHER_TASK_ACTIVE, 2000043)                                                                 \
    X(UNSUPPORTED_OBJECT_TYPE, 2000044)                                                           \
    X(TCP_SOCKET_PROBLEM, 2000045)                                                                \
    X(ROOT_CERT_MISSING, 2000046)                                                                 \
    X(CONNECTION_RESET_BY_PEER, 2000047)                                                          \
    X(NO_NETWORK, 2000048)                                                                        \
    X(NO_INTERNET_ACCESS, 2000049)                                                                \
    X(LOCAL_MICRO_CONNECT_FAILED, 2000050)                                                        \
    X(INVALID_EMAIL_ADDRESS, 2000051)                                                             \
    X(EMAIL_ADDRESS_IN_USE, 2000052)                                                              \
    X(DEVICE_ERR_UNKNOWN_QUERY_ID, 2000053)                                                       \
    X(BUFFER_TOO_SMALL, 2000054)                                                                  \
    X(INVALID_BUFFER, 2000055)                                                                    \
    X(INVALID_ENDPOINT, 2000056)                                                                  \
    X(NO_DATA_AVAILABLE, 2000057)                                                                 \
    X(DATA_TRANSMISSION_PROBLEM, 2000058)                                                         \
    X(SESSION_KEY_MISSING, 2000059)                                                               \
    X(SESSION_KEY_INVALID, 2000060)                                                               \
    X(MANIFEST_PARSE_ERROR, 2000061)                                                              \
    X(GENERIC_LOGIN_FAIL, 2000062)                                                                \
    X(QUERY_JSON_PARSE_ERROR, 2000063)                                                            \
    X(EMPTY_PARAMETER, 2000064)                                                                   \
    X(UZARVO_APPLICATION_EXCEPTION, 2000065)                                                      \
    X(QUERY_MODEL_MISSING, 2000066)                                                               \
    X(RPC_INTERFACE_NOT_SET, 2000067)                                                             \
    X(MISSING_PREPARE, 2000068)                                                                   \
    X(CONFIGURATION_ERROR, 3000000)

namespace zarvo {

// Groups the code values with the lookups over them; there is no per-object state, as the three
// functions are static. Each lookup takes a plain int and has a fallback, so unlisted input is
// never an error. For example, event(0x8009, d) takes entry 9 of the refusal table and gives
// MICROSERVER_BUSY, 1000021, while 0x800E gives d. Likewise exception(5) takes entry 2 and gives
// "ZP_E_TOO_SMALL". The refusal table names these enumerators directly, so removing one breaks its
// build.
class Event
{
public:
// Turns each X(name, value) of the list into one enumerator, so X(USER_ABORT, 7003) becomes
// "USER_ABORT = 7003,". The name lookup expands the same list into its table, which keeps enum and
// names in step. The helper is undefined right after use because macros ignore class and namespace
// scope and would reach every includer.
#define ZARVO_EVENT_ENUMERATOR(name, value) name = value,
    // Keep the list ascending: name() runs a binary search over a table in list order. If 1500000
    // were appended after 3000000, the search would stop at 2000000, see a different code and
    // return "UNKNOWN (1500000)". The values are explicit, so inserting an entry does not renumber
    // the others. The enum is unscoped, so its values convert to int without a cast, as the
    // functions here expect. The compiler accepts a number used twice, and name() would then
    // return the name listed first.
    enum event_t : int { ZARVO_EVENT_CODES(ZARVO_EVENT_ENUMERATOR) };
#undef ZARVO_EVENT_ENUMERATOR

    // The LAN connect's failures. They have no name of their own: name()
    // gives them the unknown-code text.
    enum lan_event_t : int {
        // These values fill the gap in the main list between ACCESS_DENIED_BS, 1000028, and
        // CERT_ID_NOT_FOUND, 1000100. The compiler does not reject the same number in both enums,
        // so a new entry in the main list must stay clear of 1000029 to 1000034; otherwise name()
        // would give that entry's name to a LAN failure. As it stands, name(1000029) stops at
        // 1000100, finds no match and returns "UNKNOWN (1000029)".
        LAN_BAD_KEY_ID = 1000029,
        // lan_event_t and event_t are separate types that both convert to int. A LAN value
        // therefore goes wherever these functions take an int, but needs a cast where an event_t
        // is asked for. In a status line with progress -1 this one reads "ERROR: UNKNOWN
        // (1000030)".
        LAN_CLIENT_LACKS_CAPABILITIES = 1000030,
        // Shares the per-thread text buffer of name() with the other LAN codes. A caller that
        // keeps the pointer for 1000030 and then asks for 1000031 holds two pointers to the same
        // text, "UNKNOWN (1000031)".
        LAN_DEVICE_LACKS_CAPABILITIES = 1000031,
        // The refusal table contains no LAN code, so event() can return this value, or another of
        // this enum, only when the caller passes it as defaultCode.
        LAN_NO_PSK_CONNECT = 1000032,
        // A different number from USER_ABORT, 7003, so code that tests for one does not catch the
        // other. The value alone does not make a status line an abort either: type() and message()
        // choose the kind from the progress value, and only progress 201 gives "ABORT: UNKNOWN
        // (1000033)".
        LAN_ABORTED = 1000033,
        // The last LAN value; 1000035 to 1000099 are still unused by both enums. Since name() has
        // no text for these codes, only the number in a log line tells this one from
        // LAN_BAD_KEY_ID, 1000029.
        LAN_BAD_KEY = 1000034,
    };

    // The code's name, or "UNKNOWN (n)" for any other value. That text lives
    // in a per-thread buffer until this thread's next unknown code: copy or
    // stream it at once.
    static const char* name(int code);
    // The event code of a controller's refusal status 0x8000 to 0x800D;
    // defaultCode for any other status.
    static int event(int status, int defaultCode);
    // The name of a device application's exception code 3 to 11, else "UNKNOWN".
    static const char* exception(int code);
};

// The context of a request callback: the connection's session id, labels of
// the request's steps, and the reporting source position.
struct ErrorInfo
{
    using Context = std::vector<std::reference_wrapper<const std::string>>;

    // Takes the label list by value and moves it in, so a caller's temporary vector is not copied
    // again. The session id is only bound and the file pointer only stored, so both must outlive
    // this object; a temporary NSI would be gone at the end of the full expression that created
    // it. Inside the constructor, context names the moved-from parameter and not the member, which
    // matters to code added to the body.
    ErrorInfo(const NSI& nsi, Context context, const char* file, int32_t line)
        : nsi(nsi), context(std::move(context)), file(file), line(line)
    {
    }

    // A reference, so the struct can be copied but not assigned, and a copy refers to the same
    // NSI. Copying an ErrorInfo to use it later does not keep the session id alive. message()
    // reads it when the line is built, and so shows its value at that moment.
    const NSI& nsi;
    // A vector cannot hold plain references, hence the wrappers. Copying the list copies the
    // wrappers and not the strings, so each label must live as long as any copy is used. message()
    // joins the labels in order: "connect" and "query" come out as " [connect query]", and an
    // empty list adds nothing, not even the brackets.
    Context context;
    // Borrowed and never freed here. A __FILE__ literal suits it, because string literals live as
    // long as the program. message() passes it through nameOnly() before printing, and reads it
    // only while showSource_ is true.
    const char* file;
    // Printed after the file name and a colon, as the 7 in "(task:7)". It is not checked or used
    // for anything else, and like the file it is left out when showSource_ is false.
    int32_t line;

    // Adds the source position to status lines.
    static bool showSource_;
};

// Classifies a progress value: 1 a percentage (0 to 99), 0 completed (100 with
// flag 0), 2 a retransmission, 3 a warning, 4 an abort, 5 an error, 6 other.
int type(int progress, int flag);

// The status line of a request callback, such as "(1.2.3) [query] COMPLETED: OK (task:7)".
std::string message(int progress, int event, const ErrorInfo& info);

} // namespace zarvo
