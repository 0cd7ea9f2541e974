/*
 * Writes the content into a test directory under the default configuration file name and has the
 * configuration read it from there.
 */
#include "support/sockets_test_config.h"

#include "base/configuration.h"
#include "support/configuration_test_dir.h"

#include <fstream>

namespace zarvo_test {

void readTestConfiguration(const std::string& content)
{
    zarvo::ConfigurationTestDir dir;
    const std::string fileName = zarvo::Configuration::defaultConfigFileName();
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // read.
    std::ofstream(dir.file(fileName)) << content;
    zarvo::Configuration::instance->readConfigFile(dir.path(), true, fileName);
}

} // namespace zarvo_test
