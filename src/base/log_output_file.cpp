/*
 * Sets up a log output that appends lines to a rotating file. The create functions narrow down to
 * createEx, which builds the path, makes its directory and installs the new object. From then on
 * the output stage owns the object and calls print for each line that passes its filter.
 * Configuration::instance must exist first, since the limits and switches come from it.
 */
#include "base/log_output_file.h"

#include <iostream>
#include <limits>

#include <boost/filesystem.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/encode_filename.h"
#include "base/environment_common.h"
#include "base/log.h"

ZARVO_LOG_MODULE(LOG);

namespace zarvo {

namespace {

// Clamping before the cast keeps a huge count from turning negative, yet leaves it recognisably
// above the maximum.
int64_t boundedCount(uint64_t count)
{
    return static_cast<int64_t>(std::min<uint64_t>(count, RotatingFile::maxFileCount + 1));
}

} // namespace

LogOutputFile::LogOutputFile(const std::string& filePath)
    : LogOutputFile(filePath, sizeLimitOf(Configuration::instance->logfileMaxSize(false)),
                    boundedCount(Configuration::instance->logfileMaxCount(false)))
{
}

LogOutputFile::LogOutputFile(const std::string& filePath, int64_t sizeLimit, int64_t fileCount)
    : LogOutput(boost::filesystem::path(filePath).stem().string()), filePath_(filePath),
      file_(filePath, sizeLimit, fileCount)
{
}

int64_t LogOutputFile::sizeLimitOf(uint64_t kilobytes)
{
    // Largest kB value whose product with 1000 still fits: 9223372036854775. Anything above it
    // saturates.
    const uint64_t maxKilobytes = std::numeric_limits<int64_t>::max() / 1000;
    return kilobytes > maxKilobytes ? std::numeric_limits<int64_t>::max()
                                    : static_cast<int64_t>(kilobytes * 1000);
}

bool LogOutputFile::createEx(const std::string& directory, const std::string& name,
                             LogOutputFile*& output)
{
    // Leaves `output` untouched, so callers should initialise it.
    if (Configuration::instance->disableDiscUsage(false))
        return true;
    const std::string encoded = encodeFilenamePart(name);
    boost::filesystem::path filePath(encoded);
    // With directory "/data", the encoded name "server" becomes "/data/logs/server.txt"; an
    // absolute one gets no extension.
    if (filePath.is_relative())
        filePath = boost::filesystem::path(directory) / "logs" / (encoded + ".txt");
    if (!CommonEnvironment::ensureDirExists(filePath.parent_path().string()))
        return false;
    output = new LogOutputFile(filePath.string());
    // Fails while logging is stopped; ownership has not passed then, so the object is deleted
    // here.
    if (!ZARVO_LOG_HANDLE.install(output, true, __FILE__, __LINE__)) {
        delete output;
        output = nullptr;
        return false;
    }
    if (Configuration::instance->logUnbuffered(false))
        ZARVO_LOG_HANDLE.useUnbufferedLog();
    return true;
}

bool LogOutputFile::create(const std::string& directory, const std::string& name)
{
    LogOutputFile* output = nullptr;
    return createEx(directory, name, output);
}

bool LogOutputFile::createUsingDefaultHomeDir(const std::string& name)
{
    std::string directory;
    if (!Environment::userDataDir(directory))
        return false;
    return create(directory, name);
}

void LogOutputFile::print(LogMask::log_t, const boost::posix_time::ptime&, const std::string& stamp,
                          const std::string& text)
{
    std::ofstream& os = file_.getOfStream();
    if (os.is_open()) {
        LogOutput::print(os, stamp, text);
        return;
    }
    // Uses stderr because a log statement here would queue another line for this same output.
    std::cerr << "Could not open logfile." << std::endl;
}

} // namespace zarvo
