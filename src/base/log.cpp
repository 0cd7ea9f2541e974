// Placeholder core: replaced by the real logging core.
#include "base/log.h"

#include <iostream>

namespace zarvo {

namespace {
LogMask records[32];
}

Log::Log(const char* file, int line, LogMask::log_t level, LogMask* record)
    : file_(file), line_(line), level_(level), record_(record)
{
}

Log::~Log()
{
    std::cerr << record_->name_ << " " << file_ << "(" << line_ << "): " << stream_.str() << "\n";
}

LogHandle::LogHandle(const char* file, int line, Log::module_t module)
    : module_(module), file_(file), line_(line)
{
    records[module].name_ = "MODULE";
    records[module].mask_ = 0x107;
}

LogMask* LogHandle::handle() const { return &records[module_]; }

LogRegister::LogRegister(LogHandle& handle, const char* file, int line, Log::module_t module)
{
    handle.setModule(module);
}

} // namespace zarvo
