/*
 * Translates the framing layer's result of one exchange into an event code and, for an exception
 * raised by the device application, its number. The outcome falls into four groups: success,
 * application exception, a known transport failure, and any other status. The two lookup helpers
 * serve the third group, one for the log text and one for the event. Connection types also get
 * their names for streams here.
 */
#include "app/client/impl/uzarvo/uzarvo_connection_wrapper.h"

#include "base/log.h"
#include "comm/framing/framing.h"
#include "util/buffer.h"
#include "util/event.h"

#include <ostream>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

std::ostream& operator<<(std::ostream& out, ConnectionType type)
{
    switch (type) {
    case ConnectionType::P2P: return out << "P2P";
    case ConnectionType::TCP: return out << "TCP";
    case ConnectionType::HTTP: return out << "HTTP";
    case ConnectionType::LocalLegacy: return out << "LocalLegacy";
    case ConnectionType::LocalConnection: return out << "LocalConnection";
    case ConnectionType::Framing: return out << "Framing";
    case ConnectionType::Unknown: return out << "Unknown";
    }
    // Reached only by a value outside the enumerators, which prints nothing.
    return out;
}

namespace {

const char* failureName(int framingResult)
{
    switch (framingResult) {
    case Framing::NONE_AVAIL: return "NONE_AVAIL";
    case Framing::RECV_FAIL: return "RECV_FAIL";
    case Framing::SEND_FAIL: return "SEND_FAIL";
    case Framing::CLOSED: return "CLOSED";
    case Framing::ERR: return "ERR";
    case Framing::INV_OP: return "INV_OP";
    // Null tells the caller that the status is not a known transport failure.
    default: return nullptr;
    }
}

int failureEvent(int framingResult)
{
    switch (framingResult) {
    case Framing::RECV_FAIL: return Event::QUERY_RESPONSE_RECV_FAILURE;
    case Framing::SEND_FAIL: return Event::QUERY_SEND_FAILURE;
    // Several named failures share this general event: CLOSED is logged by its name but reported
    // as DATA_TRANSMISSION_PROBLEM.
    default: return Event::DATA_TRANSMISSION_PROBLEM;
    }
}

} // namespace

bool UZarvoConnectionWrapperInterface::handleSendAndReceiveResult(int framingResult, const uint8_t* buffer,
                                                                  size_t received, int& eventCode,
                                                                  int& appException)
{
    // The default for every path below that sets nothing more exact, including an unreadable
    // exception and an unknown status.
    eventCode = Event::DATA_TRANSMISSION_PROBLEM;
    if (framingResult == Framing::OK) {
        eventCode = Event::OK;
        ZLOG_DEBUG << "Framing send/recv successfully completed (received " << received << " bytes)";
        return true;
    }
    if (framingResult == Framing::EXCEPTION) {
        // For an exception the reply holds its number, not answer data: a number read as 42 gives
        // UZARVO_APPLICATION_EXCEPTION with appException 42.
        IBuffer reply(buffer, received);
        uint32_t number = 0;
        if (!reply.read(number)) {
            // The event code stays at the transmission problem here, so callers should tell the
            // two cases apart by eventCode. The success and transport paths do not write
            // appException at all.
            appException = -1;
            ZLOG_WARN << "Device sent exception but it could not be read from buffer - considering this a "
                         "non-application problem";
            return false;
        }
        eventCode = Event::UZARVO_APPLICATION_EXCEPTION;
        appException = static_cast<int>(number);
        ZLOG_DEBUG << "Device sent application exception " << number;
        return false;
    }
    if (const char* name = failureName(framingResult)) {
        eventCode = failureEvent(framingResult);
        ZLOG_ERROR << "Framing send/recv error: " << name;
        return false;
    }
    ZLOG_ERROR << "An error occurred when communicating with Zarvo device, status = " << framingResult;
    return false;
}

} // namespace zarvo
