// Makes the process-wide configuration read a file of the given content, so
// that tests can read keys that the file may set.
#pragma once

#include <string>

namespace zarvo_test {

void readTestConfiguration(const std::string& content);

} // namespace zarvo_test
