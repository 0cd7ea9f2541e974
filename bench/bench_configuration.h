// Reads the process-wide configuration once, from a fresh temporary
// directory, so that benchmarks can read keys the file may set.
#pragma once

#include "base/configuration.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <mutex>

inline void readConfiguration()
{
    static std::once_flag once;
    std::call_once(once, [] {
        char pattern[] = "/tmp/zarvo-bench-XXXXXX";
        const bool made = ::mkdtemp(pattern) != nullptr;
        zarvo::Configuration::instance->readConfigFile(made ? pattern : "/tmp", true, "zarvo_config.ini");
        // The settings stay in force once read; nothing reads or writes the file again.
        boost::system::error_code ignored;
        if (made)
            boost::filesystem::remove_all(pattern, ignored);
    });
}
