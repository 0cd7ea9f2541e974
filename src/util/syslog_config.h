// The settings of one syslog output: where the lines go, how they are
// labelled, and for how long. Carried from the controller and built from
// the configuration at start-up.
#pragma once

#include <cstdint>
#include <string>

namespace zarvo {

struct SyslogConfig
{
    std::string host;           // the receiver's address or name
    uint16_t port = 0;
    std::string hostName;       // printed in each message; empty = the local host name
    std::string logPattern;     // one enable text applied when the settings arrive
    uint32_t facility = 0;
    uint32_t expirySeconds = 0; // 0 = never expires
    bool enabled = false;
};

} // namespace zarvo
