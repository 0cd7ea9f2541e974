// The log text of a support report: the last 1,000,000 bytes of a 20 MB log
// file. The baseline is one pread of the same bytes into a buffer allocated
// once, in the same run; a reader that loads the whole file would show as
// about twenty times the baseline.
#include "app/client/impl/magic/commands/report_log_file.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;

const size_t kFileSize = 20u << 20;
const size_t kTail = zarvo::ReportLogFile::reportBytes;

struct Scratch
{
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "zarvo-bench-logtail-XXXXXX").string();
        if (!::mkdtemp(&pattern[0]))
            std::abort();
        dir = pattern;
        file = dir + "/zarvo-api-log.txt";
        std::ofstream out(file, std::ios::binary);
        std::string line;
        for (size_t written = 0, n = 0; written < kFileSize; written += line.size(), ++n) {
            line = "2026-12-12 15:00:00.000000 [APP    ] info  portal_form.cpp:42 line " + std::to_string(n) + "\n";
            out << line;
        }
    }
    ~Scratch() { fs::remove_all(dir); }

    std::string dir;
    std::string file;
};

const Scratch& scratch()
{
    static const Scratch instance;
    return instance;
}

void BM_ReportLogTail(benchmark::State& state)
{
    const std::string& file = scratch().file; // made before the clock runs
    for (auto _ : state) {
        std::string tail;
        if (!zarvo::ReportLogFile::readTail(file, kTail, tail))
            state.SkipWithError("readTail failed");
        benchmark::DoNotOptimize(tail.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTail));
}
BENCHMARK(BM_ReportLogTail)->Unit(benchmark::kMicrosecond);

void BM_ReportLogTailBaseline(benchmark::State& state)
{
    const std::string& file = scratch().file;
    std::vector<char> buffer(kTail);
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        const off_t size = ::lseek(fd, 0, SEEK_END);
        if (fd < 0 || ::pread(fd, buffer.data(), kTail, size - static_cast<off_t>(kTail)) != static_cast<ssize_t>(kTail))
            state.SkipWithError("pread failed");
        ::close(fd);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTail));
}
BENCHMARK(BM_ReportLogTailBaseline)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
