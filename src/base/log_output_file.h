// The log file output: appends every line to a rotating file, by default
// "logs/<name>.txt" in the user data directory.
#pragma once

#include <cstdint>
#include <string>

#include "base/logoutput.h"
#include "base/rotating_file.h"

namespace zarvo {

class LogOutputFile : public LogOutput
{
public:
    // Limits from the configuration: logfileMaxSize kB and logfileMaxCount files.
    explicit LogOutputFile(const std::string& filePath);
    LogOutputFile(const std::string& filePath, int64_t sizeLimit, int64_t fileCount);

    // Makes the output for `name` under `directory`/logs (an absolute name is
    // used as it is), installs it and starts the log thread. True without
    // doing anything when disk usage is disabled.
    static bool createEx(const std::string& directory, const std::string& name,
                         LogOutputFile*& output);
    static bool create(const std::string& directory, const std::string& name);
    static bool createUsingDefaultHomeDir(const std::string& name);

    void print(LogMask::log_t level, const boost::posix_time::ptime& time,
               const std::string& stamp, const std::string& text) override;
    std::string persistentName() const override { return filePath_; }

    RotatingFile& rotatingFile() { return file_; }

    // logfileMaxSize kB in bytes, without overflow.
    static int64_t sizeLimitOf(uint64_t kilobytes);

private:
    std::string filePath_;
    RotatingFile file_;
};

} // namespace zarvo
