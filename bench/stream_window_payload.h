// The WINDOW payload of an acknowledging stream DATA packet, as the stream
// engine puts one on every segment it sends.
#pragma once

#include "comm/packet/payloadwindow.h"
#include "uzarvo/uzarvo_stream.h"

#include <memory>

inline std::shared_ptr<zarvo::PayloadWindow> ackingWindowPayload()
{
    zarvo_win_info info = {};
    info.type = ZARVO_WIN_ACK;
    info.version = 1;
    info.advertisedWindow = 1000;
    uint8_t body[ZARVO_WINDOW_MAX_LENGTH];
    uint16_t length = 0;
    zarvo_stream_encode_window(&info, body, &length);
    return std::make_shared<zarvo::PayloadWindow>(body, length);
}
