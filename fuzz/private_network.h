// Moves the fuzz process into a network namespace of its own, with only its
// loopback up: fixed ports (TFTP's 69) are private to it, and nothing a
// fuzzed input configures (a syslog host, say) can reach another machine.
// Threads started afterwards by the calling thread are inside too.
#pragma once

namespace zarvo_fuzz {

// True once the process is inside; the first call tries, and on failure
// (not root, no namespaces) says once on standard error why every input of
// `target` is skipped.
bool enterPrivateNetworkOnce(const char* target);

} // namespace zarvo_fuzz
