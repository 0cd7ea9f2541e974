#include "util/event.h"

#include "base/configuration.h"
#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>

namespace zarvo {

namespace {

struct NamedCode
{
    int code;
    const char* name;
};

#define ZARVO_EVENT_NAME(name, value) {value, #name},
// Sorted by code, as the list defines them.
const NamedCode namedCodes[] = {ZARVO_EVENT_CODES(ZARVO_EVENT_NAME)};
#undef ZARVO_EVENT_NAME

// A controller's refusal statuses, from 0x8000 on, in order.
constexpr int firstRefusalStatus = 0x8000;
const int refusalEvents[] = {
    Event::LOCAL_MICRO_CONNECT_FAILED,       // 0x8000 ERROR
    Event::UNKNOWN_SERVER,                   // 0x8001 ERROR_UNKNOWN_SERVER
    Event::CANNOT_VERIFY_SERVER_CERTIFICATE, // 0x8002 ERROR_SP_CERTIFICATE
    Event::CANNOT_VERIFY_CLIENT_CERTIFICATE, // 0x8003 ERROR_CP_CERTIFICATE
    Event::ACCESS_DENIED,                    // 0x8004 ERROR_CP_ACCESS
    Event::PROTOCOL_VERSION_CONFLICT,        // 0x8005 ERROR_PROTOCOL_VERSION
    Event::BAD_ID_IN_SERVER_CERTIFICATE,     // 0x8006 ERROR_BAD_CERT_ID
    Event::MICROSERVER_NOT_KNOWN,            // 0x8007 ERROR_UNKNOWN_MICRO
    Event::ENCRYPTION_MISMATCH,              // 0x8008 ERROR_ENCR_MISMATCH
    Event::MICROSERVER_BUSY,                 // 0x8009 ERROR_BUSY_MICRO
    Event::UNSPECIFIED_ERROR,                // 0x800A ERROR_MICRO_REQ_ERR
    Event::MICROSERVER_REATTACHING,          // 0x800B ERROR_MICRO_REATTACHING
    Event::SELF_SIGNED_NOT_ALLOWED,          // 0x800C ERROR_MICRO_SELF_SIGNED
    Event::ACCESS_DENIED_BS,                 // 0x800D ERROR_CP_ACCESS_BS
};

// Device application exception codes from 3 on, in order.
constexpr int firstExceptionCode = 3;
const char* const exceptionNames[] = {
    "ZP_E_NOT_READY",     "ZP_E_NO_ACCESS",        "ZP_E_TOO_SMALL",
    "ZP_E_TOO_LARGE",     "ZP_E_INV_QUERY_ID",     "ZP_E_RSP_TOO_LARGE",
    "ZP_E_OUT_OF_RESOURCES", "ZP_E_SYSTEM_ERROR",  "ZP_E_NO_QUERY_ID",
};

// Index of value in a table of count entries starting at first, or -1.
int tableIndex(int value, int first, size_t count)
{
    // In 64 bits, so that values near INT_MIN and INT_MAX cannot overflow.
    int64_t index = int64_t(value) - first;
    if (index < 0 || index >= int64_t(count))
        return -1;
    return static_cast<int>(index);
}

// Progress values beside an event code.
constexpr int progressCompleted = 100;
constexpr int progressRetransmission = 101;
constexpr int progressWarning = 200;
constexpr int progressAbort = 201;
constexpr int progressError = -1;

} // namespace

const char* Event::name(int code)
{
    const NamedCode* found = std::lower_bound(
        std::begin(namedCodes), std::end(namedCodes), code,
        [](const NamedCode& entry, int value) { return entry.code < value; });
    if (found != std::end(namedCodes) && found->code == code)
        return found->name;
    // Per thread, so that concurrent callers never see each other's number.
    thread_local char unknown[32];
    std::snprintf(unknown, sizeof unknown, "UNKNOWN (%i)", code);
    return unknown;
}

int Event::event(int status, int defaultCode)
{
    int index = tableIndex(status, firstRefusalStatus, std::size(refusalEvents));
    return index < 0 ? defaultCode : refusalEvents[index];
}

const char* Event::exception(int code)
{
    int index = tableIndex(code, firstExceptionCode, std::size(exceptionNames));
    return index < 0 ? "UNKNOWN" : exceptionNames[index];
}

bool ErrorInfo::showSource_ = true;

int type(int progress, int flag)
{
    if (static_cast<unsigned>(progress) < 100)
        return 1;
    switch (progress) {
    case progressCompleted:
        return flag == 0 ? 0 : 6;
    case progressRetransmission:
        return 2;
    case progressWarning:
        return 3;
    case progressAbort:
        return 4;
    case progressError:
        return 5;
    default:
        return 6;
    }
}

namespace {

void appendContext(std::ostream& os, const ErrorInfo::Context& context)
{
    if (context.empty())
        return;
    os << " [";
    for (size_t i = 0; i < context.size(); ++i)
        os << (i == 0 ? "" : " ") << context[i].get();
    os << "]";
}

void appendOutcome(std::ostream& os, int progress, int event)
{
    if (progress == progressRetransmission) {
        os << " RETRANS, no: " << event;
        return;
    }
    if (progress >= 0 && progress < progressCompleted) {
        os << " Progress: " << progress << "%";
        return;
    }
    switch (progress) {
    case progressCompleted:
        os << " COMPLETED: ";
        break;
    case progressWarning:
        os << " WARNING: ";
        break;
    case progressAbort:
        os << " ABORT: ";
        break;
    case progressError:
        os << " ERROR: ";
        break;
    default:
        os << " PROGRESS: '" << progress << "': ";
        break;
    }
    os << Event::name(event);
}

} // namespace

std::string message(int progress, int event, const ErrorInfo& info)
{
    std::ostringstream line;
    line << info.nsi;
    appendContext(line, info.context);
    appendOutcome(line, progress, event);
    if (ErrorInfo::showSource_)
        line << " (" << nameOnly(info.file) << ":" << info.line << ")";
    return line.str();
}

} // namespace zarvo
