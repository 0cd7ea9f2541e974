// Switches one log level of one module on for the lifetime of a test scope.
#pragma once

#include "base/log.h"

namespace zarvo {

class PacketLogLevel
{
public:
    PacketLogLevel(Log::module_t module, LogMask::log_t level)
        : module_(module), level_(level), wasOn_(Log::enabled(module, level))
    {
        Log::enableEnum(module_, level_, __FILE__, __LINE__);
    }
    ~PacketLogLevel()
    {
        if (!wasOn_)
            Log::disableEnum(module_, level_, __FILE__, __LINE__);
    }
    PacketLogLevel(const PacketLogLevel&) = delete;
    PacketLogLevel& operator=(const PacketLogLevel&) = delete;

private:
    Log::module_t module_;
    LogMask::log_t level_;
    bool wasOn_;
};

} // namespace zarvo
