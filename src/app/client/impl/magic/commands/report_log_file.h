// The log file that a support report carries: the file of the current log
// file output, and its end, read without loading the whole file.
#pragma once

#include <cstddef>
#include <string>

namespace zarvo {

class ReportLogFile
{
public:
    // How much of the log a report carries: its last bytes.
    static constexpr size_t reportBytes = 1000000;

    // The persistent name of the last installed log output that has one
    // (the file output's path); empty when there is none.
    static std::string currentPath();
    // The last maxBytes bytes of the file, all of it when it is shorter,
    // read by seeking to them; false when the file cannot be opened or read.
    static bool readTail(const std::string& path, size_t maxBytes, std::string& text);
};

} // namespace zarvo
