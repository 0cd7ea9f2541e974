// A fresh temporary directory for one test, removed with its content.
#pragma once

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zarvo {

class ConfigurationTestDir
{
public:
    // Throws when no directory can be made: with an empty path the files of
    // a test would land in the root directory.
    ConfigurationTestDir()
    {
        std::string pattern = (boost::filesystem::temp_directory_path() / "zarvo-test-XXXXXX").string();
        if (!::mkdtemp(&pattern[0]))
            throw std::runtime_error("can't make a test directory from " + pattern + ": " +
                                     std::strerror(errno));
        path_ = pattern;
    }
    ~ConfigurationTestDir()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    ConfigurationTestDir(const ConfigurationTestDir&) = delete;
    ConfigurationTestDir& operator=(const ConfigurationTestDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace zarvo
