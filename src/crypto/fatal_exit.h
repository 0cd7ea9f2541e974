// The end of the process after an impossible state in the crypto layer: the
// caller logs its fatal line first, then this writes the stack dump, flushes
// the standard streams and exits with status 1.
#pragma once

namespace zarvo {

[[noreturn]] void cryptoFatalExit(const char* file, int line);

} // namespace zarvo

#define ZARVO_CRYPTO_FATAL_EXIT() ::zarvo::cryptoFatalExit(__FILE__, __LINE__)
