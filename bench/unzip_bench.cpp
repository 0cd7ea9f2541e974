// Unpacking a driver bundle: 200 files, 10 MiB in all. The baseline is a bare
// minizip read-and-write loop over the same archive in the same run; the
// ratio shows what the name checks, caps and checksum verdicts cost.
#include "util/unzip/unzip.h"

#include <benchmark/benchmark.h>
#include <unzip.h>
#include <zip.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = boost::filesystem;

// Both benchmarks unpack one archive, built once in a temporary directory and shared through a
// function-local static. Each writes to its own subdirectory there and reports throughput in
// unpacked bytes, so the two rates compare directly. The whole directory goes when the static is
// destroyed at program exit.
const int kFiles = 200;
// Integer division gives 52,428 bytes a file, so the total is 10,485,600 bytes, 160 short of 10
// MiB.
const size_t kFileSize = (10u << 20) / kFiles;

// Text that compresses like real templates and scripts, not like zeros.
std::string fileContent(int index)
{
    std::string content;
    // A xorshift generator seeded by the index: files differ from each other but are the same on
    // every run. The state must not be 0, which the shifts would never leave.
    uint32_t state = 2463534242u + static_cast<uint32_t>(index);
    while (content.size() < kFileSize) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        content += "<td class=\"c" + std::to_string(state % 97) + "\">" + std::to_string(state) + "</td>\n";
    }
    // The last row usually overshoots; cutting it keeps the size exact, which the byte counts
    // below rely on.
    content.resize(kFileSize);
    return content;
}

struct Scratch
{
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "zarvo-bench-unzip-XXXXXX").string();
        if (!::mkdtemp(&pattern[0]))
            std::abort();
        // mkdtemp has replaced the X's in place, so pattern now holds the real path.
        dir = pattern;
        archive = dir + "/bundle.zip";
        zipFile zip = zipOpen(archive.c_str(), APPEND_STATUS_CREATE);
        for (int i = 0; i < kFiles; ++i) {
            const std::string content = fileContent(i);
            zip_fileinfo info = {};
            // File 17 becomes static/dir7/file17.html; each of the ten directories gets 20 files.
            const std::string name = "static/dir" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".html";
            zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION);
            zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size()));
            zipCloseFileInZip(zip);
        }
        zipClose(zip, nullptr);
    }
    ~Scratch() { fs::remove_all(dir); }

    std::string dir;
    std::string archive;
};

const Scratch& scratch()
{
    static const Scratch instance;
    return instance;
}

void bareMinizipUnpack(const std::string& archive, const std::string& target)
{
    unzFile zip = unzOpen(archive.c_str());
    char name[1026];
    char buffer[16384];
    for (int found = unzGoToFirstFile(zip); found == UNZ_OK; found = unzGoToNextFile(zip)) {
        unz_file_info info;
        unzGetCurrentFileInfo(zip, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0);
        const fs::path output = fs::path(target) / name;
        // The archive holds no directory entries, and ofstream does not create missing parents.
        fs::create_directories(output.parent_path());
        unzOpenCurrentFile(zip);
        std::ofstream out(output.string(), std::ios::binary | std::ios::trunc);
        // Ends on 0 at the end of the entry or on a negative error code. A 52,428-byte file takes
        // three full buffers and one of 3,276 bytes.
        for (int count; (count = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0;)
            out.write(buffer, count);
        out.close();
        unzCloseCurrentFile(zip);
    }
    unzClose(zip);
}

void BM_UnzipBundle(benchmark::State& state)
{
    // Calling scratch() here builds the archive before the timed loop starts.
    const std::string target = scratch().dir + "/unzip";
    for (auto _ : state)
        if (!zarvo::unzip(scratch().archive, target))
            state.SkipWithError("unzip failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(BM_UnzipBundle)->Unit(benchmark::kMillisecond);

void BM_UnzipBundleBaseline(benchmark::State& state)
{
    // The first pass creates the tree; later passes truncate and rewrite the same files.
    const std::string target = scratch().dir + "/bare";
    for (auto _ : state)
        bareMinizipUnpack(scratch().archive, target);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(BM_UnzipBundleBaseline)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
