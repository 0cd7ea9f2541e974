// The cost of one line in an output, on the thread that writes it: the
// syslog output against the file output in the same run, each handing its
// line to a null sink (/dev/null, a sender that drops the message). The
// syslog output to a local UDP socket shows what the kernel adds to a send.
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/log_output_file.h"
#include "base/logstack.h"
#include "util/syslog_adapter.h"

namespace {

// A line as the log thread hands it over: a time, its stamp, a padded header
// and a short text.
struct Line
{
    boost::posix_time::ptime time = boost::posix_time::microsec_clock::local_time();
    std::string stamp = zarvo::LogUtil::makeStampString(time);
    std::string text = " {00007f0123456789} [__APP_TEST,info_] log_output_bench.cpp(42): " +
                       std::string(10, ' ') + "value 1234567";
};

template <typename Output> void writeLines(Output& output, benchmark::State& state)
{
    const Line line;
    for (auto _ : state)
        output.print(zarvo::LogMask::info, line.time, line.stamp, line.text);
}

void BM_FileLine(benchmark::State& state)
{
    // Never rotated: renaming /dev/null must not even be tried.
    zarvo::LogOutputFile output("/dev/null", std::numeric_limits<int64_t>::max(), 2);
    writeLines(output, state);
}
BENCHMARK(BM_FileLine);

// Drops each message once it is complete.
class NullSender : public zarvo::SyslogSender
{
public:
    void send(const std::ostringstream& message) override { benchmark::DoNotOptimize(&message); }
};

zarvo::SyslogConfig syslogSettings(uint16_t port)
{
    zarvo::SyslogConfig config;
    config.host = "127.0.0.1";
    config.port = port;
    config.facility = 16;
    config.enabled = true;
    return config;
}

void BM_SyslogLine(benchmark::State& state)
{
    zarvo::SyslogAdapter output(syslogSettings(9));
    output.overrideSender(std::make_shared<NullSender>());
    writeLines(output, state);
}
BENCHMARK(BM_SyslogLine);

// To a socket that nobody reads: the kernel drops what does not fit.
void BM_SyslogLineToLocalSocket(benchmark::State& state)
{
    boost::asio::io_context io;
    boost::asio::ip::udp::socket receiver(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    zarvo::SyslogAdapter output(syslogSettings(receiver.local_endpoint().port()));
    writeLines(output, state);
}
BENCHMARK(BM_SyslogLineToLocalSocket);

} // namespace

BENCHMARK_MAIN();
