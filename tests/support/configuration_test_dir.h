// A fresh temporary directory for one test, removed with its content.
#pragma once

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <string>

namespace zarvo {

class ConfigurationTestDir
{
public:
    ConfigurationTestDir()
    {
        std::string pattern = (boost::filesystem::temp_directory_path() / "zarvo-config-XXXXXX").string();
        path_ = ::mkdtemp(&pattern[0]) ? pattern : std::string();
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
