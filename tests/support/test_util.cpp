/*
 * Gives tests short ways to run shell commands, to read and write whole files and to find their
 * own executable, with failures told by return values rather than exceptions where they are told
 * at all.
 */
#include "support/test_util.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zarvo {

int runCommand(const std::string& command, std::string* output)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[4096];
    size_t got = 0;
    // Reads to the end of the output before pclose waits, so a command with much to print isn't
    // stuck on a full pipe. Appending by length keeps zero bytes.
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        text.append(buffer, got);
    int status = ::pclose(pipe);
    if (output)
        *output = text;
    // An exit with 3 gives 3; a shell ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool writeFileWithMode(const std::string& path, const std::string& content, mode_t mode)
{
    writeFile(path, content);
    // chmod comes after the write, since the mode may forbid writing, and unlike a mode given at
    // creation it isn't cut by the umask.
    return ::chmod(path.c_str(), mode) == 0;
}

std::string selfPath()
{
    char path[4096] = {};
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

} // namespace zarvo
