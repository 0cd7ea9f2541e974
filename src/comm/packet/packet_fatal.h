// The end of the process after a programming fault in the wire format: the
// caller logs its fatal line first, then this writes the stack dump, flushes
// the standard streams and exits with status 1.
#pragma once

namespace zarvo {

[[noreturn]] void packetFatalExit(const char* file, int line);

} // namespace zarvo

#define ZARVO_PACKET_FATAL_EXIT() ::zarvo::packetFatalExit(__FILE__, __LINE__)
