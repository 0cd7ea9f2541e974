// What may be read before the configuration file has been located. This
// program never reads a configuration file.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/configuration.h"

namespace zarvo {
namespace {

// Passing false asks for the value in force, which for a modifiable key is unknown until the file
// is read, so the program ends with code 1. The pattern spans line ends because the stack dump
// follows the message on later lines.
TEST(ConfigurationAccessDeathTest, ValueInForceOfAModifiableKeyBeforeTheFileIsFatal)
{
    EXPECT_EXIT(
        {
            // Fatal lines go to standard output; the death test reads standard error.
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            Configuration::instance->clientPeerWorkers(false);
        },
        ::testing::ExitedWithCode(1), "The configuration file has not yet been read(.|\n)*STACK DUMP");
}

// Passing true asks for the compiled-in default, which needs no file. The keys read with false
// here answer as well, though no file was read.
TEST(ConfigurationAccess, DefaultsAndFixedKeysCanBeReadAtAnyTime)
{
    const Configuration& config = *Configuration::instance;
    EXPECT_FALSE(Configuration::valid());
    EXPECT_FALSE(Configuration::readFromFile());
    EXPECT_EQ(config.clientPeerWorkers(true), 8);
    EXPECT_EQ(config.minimumPasswordLength(false), 6);
    EXPECT_EQ(config.magicHostName(false), "self");
    EXPECT_EQ(config.timerWorkers(false), 1);
    EXPECT_EQ(config.caBundleFile(false), "cacert.pem");
    EXPECT_EQ(config.apachePort(false), 5567);
}

TEST(ConfigurationAccess, PortalHostIsComposedFromTheStart)
{
    const Configuration& config = *Configuration::instance;
    EXPECT_EQ(config.urlPortalHost(false), config.urlPortalHostName(true) + "." + config.urlPortalDomain(true));
    EXPECT_EQ(config.urlPortalHost(false), "webservice.zarvo.invalid");
    // The composed key has no default of its own, only a value in force.
    EXPECT_EQ(config.urlPortalHost(true), "");
}

TEST(ConfigurationAccess, PortalDomainSetterRecomposesThePortalHost)
{
    Configuration& config = *Configuration::instance;
    config.setUrlPortalDomain("example.invalid");
    EXPECT_EQ(config.urlPortalHost(false), "webservice.example.invalid");
    // The configuration is one object for the whole program, so the default domain is put back for
    // the other tests.
    config.setUrlPortalDomain(config.urlPortalDomain(true));
    EXPECT_EQ(config.urlPortalHost(false), "webservice.zarvo.invalid");
}

} // namespace
} // namespace zarvo
