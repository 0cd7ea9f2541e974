/*
 * Flushes the output streams by hand because _exit runs no static destructors or atexit handlers.
 */
#include "comm/packet/packet_fatal.h"

#include "base/logstack.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace zarvo {

void packetFatalExit(const char* file, int line)
{
    logStack(-1, file, line);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(1);
}

} // namespace zarvo
