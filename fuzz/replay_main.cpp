// Replays every file of the given corpus directories through the fuzz target,
// and with --mutations=N also N seeded mutations of each file (bit flips,
// cuts, edited length fields), so that the ordinary sanitizer build checks
// the decoders without libFuzzer. Exits 1 when no corpus file was found.
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

typedef std::vector<uint8_t> Bytes;

void run(const Bytes& bytes) { LLVMFuzzerTestOneInput(bytes.data(), bytes.size()); }

void writeU16(Bytes& bytes, size_t at, uint16_t value)
{
    if (at + 1 < bytes.size()) {
        bytes[at] = uint8_t(value >> 8);
        bytes[at + 1] = uint8_t(value);
    }
}

Bytes mutated(Bytes bytes, std::mt19937& random)
{
    if (bytes.empty())
        return Bytes(random() % 64, uint8_t(random()));
    const size_t at = random() % bytes.size();
    switch (random() % 5) {
    case 0:
        bytes[at] ^= uint8_t(1u << (random() % 8));
        break;
    case 1:
        bytes.resize(at);
        break;
    case 2:
        // the header's total length, near its true value or anything
        writeU16(bytes, 14, random() % 2 ? uint16_t(bytes.size() + random() % 5 - 2)
                                         : uint16_t(random()));
        break;
    case 3:
        // a length field somewhere in the payload chain
        writeU16(bytes, at, uint16_t(random() % 2 ? random() % 32 : random()));
        break;
    default:
        bytes.insert(bytes.begin() + at, random() % 8, uint8_t(random()));
        break;
    }
    return bytes;
}

std::vector<boost::filesystem::path> corpusFiles(const std::string& dir)
{
    std::vector<boost::filesystem::path> files;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it(dir, error), end; !error && it != end; ++it) {
        if (boost::filesystem::is_regular_file(it->path()))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    size_t mutations = 0;
    size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--mutations=", 0) == 0) {
            mutations = std::strtoul(argument.c_str() + 12, nullptr, 10);
            continue;
        }
        for (const boost::filesystem::path& file : corpusFiles(argument)) {
            std::ifstream in(file.string(), std::ios::binary);
            const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            run(bytes);
            std::mt19937 random(uint32_t(std::hash<std::string>()(file.filename().string())));
            for (size_t k = 0; k < mutations; ++k)
                run(mutated(bytes, random));
            inputs += 1 + mutations;
        }
    }
    std::cout << "replayed " << inputs << " inputs" << std::endl;
    return inputs == 0 ? 1 : 0;
}
