// Fuzz target: archive bytes unpacked into a scratch directory; nothing may
// appear beside the target directory, whatever the member names say.
#include "util/unzip/unzip.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = boost::filesystem;

const fs::path& scratch()
{
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "zarvo-fuzz-unzip-XXXXXX").string();
        if (!::mkdtemp(&pattern[0]))
            std::abort();
        std::atexit([] {
            boost::system::error_code ignored;
            fs::remove_all(scratch(), ignored);
        });
        return fs::path(pattern);
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path archive = scratch() / "in.zip";
    const fs::path target = scratch() / "target";
    fs::remove_all(target);
    fs::create_directories(target);
    std::ofstream(archive.string(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Small caps keep a bomb in the corpus from filling the disk.
    zarvo::unzip(archive.string(), target.string(), zarvo::UnzipLimits{1 << 20, 100});
    for (fs::directory_iterator it(scratch()), end; it != end; ++it)
        if (it->path() != archive && it->path() != target)
            std::abort();
    return 0;
}
