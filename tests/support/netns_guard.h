// The check that a test program runs in the private namespace that
// netns_run.sh makes: as root, with lo as its only interface. Programs that
// could otherwise send traffic off the machine skip when it fails.
#pragma once

#include <string>

namespace zarvo_test {

// Empty when the process is root and lo is its only interface; otherwise the
// reason to skip, in one line. Decided at the first call, before the program
// adds interfaces of its own: call it before the first socket is opened.
const std::string& loopbackOnlyNamespaceMissing();

} // namespace zarvo_test
