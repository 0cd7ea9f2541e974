// A hint to the processor that the calling thread is spinning.
#pragma once

#include <thread>

namespace zarvo {

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

} // namespace zarvo
