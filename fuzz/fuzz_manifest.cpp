// Fuzz target: manifest file bytes into the manifest reader.
#include "app/client/impl/uzarvo/uzarvo_manifest.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The path is fixed on the first input and reused; the process id keeps parallel fuzzers from
    // overwriting each other's file.
    static const std::string file = [] {
        std::atexit([] { std::remove(file.c_str()); });
        return (boost::filesystem::temp_directory_path() / ("zarvo-fuzz-manifest-" + std::to_string(getpid()) + ".json"))
            .string();
    }();
    // The temporary stream closes when this statement ends, so the bytes are written out before
    // readFromFile opens the path.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    int code = 0;
    std::string text;
    zarvo::UZarvoManifest().readFromFile(file, code, text);
    return 0;
}
