#include "base/static_resources.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

namespace zarvo {
namespace {

struct Row
{
    const char* path;
    std::string content; // the stored text plus one line feed
};

std::string joined(const std::vector<std::string_view>& pieces)
{
    std::string text;
    for (std::string_view piece : pieces)
        text.append(piece);
    return text;
}

// The seven files in installation order.
std::vector<Row> expectedRows()
{
    return {
        {"roots/ca.crt", std::string(cacrt) + "\n"},
        {"roots/ca-2016.crt", std::string(ca2016crt) + "\n"},
        {"roots/cacert.pem", joined(cacertpem) + "\n"},
        {"users/guest.crt", std::string(guestcrt) + "\n"},
        {"users/guest.key", std::string(guestkey) + "\n"},
        {"users/guest-2016.crt", std::string(guest2016crt) + "\n"},
        {"users/guest-2016.key", std::string(guest2016key) + "\n"},
    };
}

size_t countFilesUnder(const fs::path& dir)
{
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        count += entry.is_regular_file() ? 1 : 0;
    return count;
}

class StaticResourcesTest : public ::testing::Test
{
protected:
    fs::path target(const std::string& relative) const { return fs::path(tmp_.path()) / relative; }

    ConfigurationTestDir tmp_;
};

TEST(StaticTexts, HaveTheFormOfTheirRoles)
{
    for (std::string_view text : {cacrt, ca2016crt, guestcrt, guest2016crt}) {
        EXPECT_EQ(0u, text.find("\n-----BEGIN CERTIFICATE-----\n"));
        EXPECT_EQ(text.size() - 26, text.rfind("-----END CERTIFICATE-----\n"));
    }
    for (std::string_view key : {guestkey, guest2016key}) {
        EXPECT_EQ(0u, key.find("\n-----BEGIN RSA PRIVATE KEY-----\n"));
        EXPECT_EQ(std::string_view::npos, key.find("ENCRYPTED"));
    }

    // The bundle: a comment header, then one piece per certificate, each a
    // blank line, a title, an underline as long as the title and a PEM block.
    ASSERT_GT(cacertpem.size(), 100u);
    EXPECT_EQ(0u, cacertpem[0].find("\n##"));
    EXPECT_EQ(std::string_view::npos, cacertpem[0].find("BEGIN CERTIFICATE"));
    for (size_t i = 1; i < cacertpem.size(); ++i) {
        std::istringstream piece{std::string(cacertpem[i])};
        std::string blank, title, underline, begin;
        std::getline(piece, blank);
        std::getline(piece, title);
        std::getline(piece, underline);
        std::getline(piece, begin);
        SCOPED_TRACE(title);
        EXPECT_EQ("", blank);
        EXPECT_FALSE(title.empty());
        EXPECT_EQ(std::string(title.size(), '='), underline);
        EXPECT_EQ("-----BEGIN CERTIFICATE-----", begin);
        EXPECT_EQ(cacertpem[i].size() - 26, cacertpem[i].rfind("-----END CERTIFICATE-----\n"));
    }
}

TEST_F(StaticResourcesTest, InstallsTheSevenFilesIntoAMissingDirectory)
{
    const std::string dir = target("new/store").string();
    LogCapture log;
    ASSERT_TRUE(StaticResources::installFiles(dir));
    for (const Row& row : expectedRows())
        EXPECT_EQ(row.content, readFile(fs::path(dir) / row.path)) << row.path;
    EXPECT_EQ(7u, countFilesUnder(dir)); // no temporary file left behind
    EXPECT_FALSE(log.contains("Error"));
}

// The user's own store keeps its keys to the user, also over key files an
// earlier installation left readable; a shared directory keeps the modes its
// files get for everyone.
TEST_F(StaticResourcesTest, KeysArePrivateOnlyInTheUserDataDirectory)
{
    const std::string dataDir = target("data").string();
    const std::string shared = target("shared").string();
    fs::create_directories(fs::path(dataDir) / "users");
    writeFile(dataDir + "/users/guest.key", "readable");
    fs::permissions(dataDir + "/users/guest.key", fs::perms(0644));
    Environment::accessInstance()->setZarvoUserDataDir(dataDir);
    const bool installedPrivately = StaticResources::installFiles();
    const bool installedShared = StaticResources::installFiles(shared);
    Environment::accessInstance()->setZarvoUserDataDir("");
    ASSERT_TRUE(installedPrivately);
    ASSERT_TRUE(installedShared);

    const auto modeOf = [](const std::string& path) { return fs::status(path).permissions() & fs::perms::mask; };
    const mode_t umask = ::umask(0);
    ::umask(umask);
    for (const char* key : {"users/guest.key", "users/guest-2016.key"}) {
        EXPECT_EQ(fs::perms(0600), modeOf(dataDir + "/" + key)) << key;
        EXPECT_EQ(fs::perms(0666 & ~umask), modeOf(shared + "/" + key)) << key;
    }
    for (const char* directory : {"users", "roots"}) {
        EXPECT_EQ(fs::perms(0700), modeOf(dataDir + "/" + directory)) << directory;
        EXPECT_EQ(fs::perms(0777 & ~umask), modeOf(shared + "/" + directory)) << directory;
    }
    EXPECT_EQ(fs::perms(0666 & ~umask), modeOf(dataDir + "/users/guest.crt"));
}

TEST_F(StaticResourcesTest, InstallingAgainOverwritesEditedFiles)
{
    ASSERT_TRUE(StaticResources::installFiles(tmp_.path()));
    writeFile(target("roots/ca.crt"), "edited");
    writeFile(target("users/guest.key"), "edited");
    ASSERT_TRUE(StaticResources::installFiles(tmp_.path()));
    for (const Row& row : expectedRows())
        EXPECT_EQ(row.content, readFile(target(row.path))) << row.path;
}

TEST_F(StaticResourcesTest, UsersAsARegularFileStopsAtTheFourthFile)
{
    writeFile(target("users"), "in the way");
    LogCapture log;
    EXPECT_FALSE(StaticResources::installFiles(tmp_.path()));
    const std::vector<Row> rows = expectedRows();
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(rows[i].content, readFile(target(rows[i].path))) << rows[i].path;
    EXPECT_EQ("in the way", readFile(target("users")));
    EXPECT_TRUE(log.contains("Error creating directory for static resource 'users/guest.crt' in " +
                             tmp_.path()));
}

TEST_F(StaticResourcesTest, ADirectoryInPlaceOfTheFileFailsWithTheWriteError)
{
    fs::create_directories(target("roots/cacert.pem"));
    LogCapture log;
    EXPECT_FALSE(StaticResources::installCurlCertificates(tmp_.path()));
    EXPECT_TRUE(log.contains("Error writing static resource 'roots/cacert.pem' to " + tmp_.path()));
    EXPECT_EQ(0u, countFilesUnder(tmp_.path()));
}

TEST_F(StaticResourcesTest, CurlCertificatesLeaveTheRootsAlone)
{
    writeFile(target("roots/ca.crt"), "my root");
    ASSERT_TRUE(StaticResources::installCurlCertificates(tmp_.path()));
    EXPECT_EQ("my root", readFile(target("roots/ca.crt")));
    EXPECT_EQ(joined(cacertpem) + "\n", readFile(target("roots/cacert.pem")));
    EXPECT_EQ(2u, countFilesUnder(tmp_.path()));
}

TEST_F(StaticResourcesTest, DefaultTargetIsTheUserDataDirectory)
{
    Environment::accessInstance(true);
    Environment::accessInstance()->setZarvoUserDataDir(target("data").string());
    EXPECT_TRUE(StaticResources::installCurlCertificates());
    EXPECT_TRUE(fs::is_regular_file(target("data/roots/cacert.pem")));
    EXPECT_TRUE(StaticResources::installFiles());
    EXPECT_TRUE(fs::is_regular_file(target("data/users/guest-2016.key")));
    Environment::accessInstance(true);
}

// Installs the bundle over an existing one while writes beyond 4096 bytes
// fail (as on a full disk) and reports on standard error what happened.
void installBundleWithFailingWrites()
{
    ConfigurationTestDir tmp;
    const fs::path bundle = fs::path(tmp.path()) / "roots/cacert.pem";
    writeFile(bundle, "previous bundle");
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    LogCapture log;
    const bool installed = StaticResources::installCurlCertificates(tmp.path());
    const bool reported =
        log.contains("Error writing static resource 'roots/cacert.pem' to " + tmp.path());
    const bool kept = readFile(bundle) == "previous bundle" && countFilesUnder(tmp.path()) == 1;
    std::cerr << "installed " << installed << " reported " << reported << " kept " << kept;
}

TEST(StaticResourcesDeathTest, AFailedWriteIsReportedAndKeepsThePreviousFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((installBundleWithFailingWrites(), std::_Exit(0)), ::testing::ExitedWithCode(0),
                "installed 0 reported 1 kept 1");
}

// Installs all seven files into a fresh directory while writes beyond 4096
// bytes fail (as on a full disk, whose bundle does not fit) and reports on
// standard error what happened.
void installAllWithFailingWrites()
{
    ConfigurationTestDir tmp;
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    LogCapture log;
    const bool installed = StaticResources::installFiles(tmp.path());
    const bool named = log.contains("Error writing static resource 'roots/cacert.pem' to " + tmp.path() + " (" +
                                    tmp.path() + "/roots/cacert.pem: File too large)");
    std::cerr << "installed " << installed << " named " << named << " left " << countFilesUnder(tmp.path())
              << " entries " << std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator());
}

TEST(StaticResourcesDeathTest, AFailedWriteNamesTheFileAndLeavesNoPartOfTheStore)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((installAllWithFailingWrites(), std::_Exit(0)), ::testing::ExitedWithCode(0),
                "installed 0 named 1 left 0 entries 0");
}

TEST_F(StaticResourcesTest, InstalledIdentitiesVerifyAgainstTheirRootsWithOpenssl)
{
    ASSERT_TRUE(StaticResources::installFiles(tmp_.path()));
    const std::string dir = tmp_.path();
    const std::pair<std::string, std::string> pairs[] = {{"ca", "guest"}, {"ca-2016", "guest-2016"}};
    for (const auto& [root, guest] : pairs) {
        SCOPED_TRACE(guest);
        const std::string rootFile = dir + "/roots/" + root + ".crt";
        const std::string crt = dir + "/users/" + guest + ".crt";
        const std::string key = dir + "/users/" + guest + ".key";

        std::string verified;
        EXPECT_EQ(0, runCommand("openssl verify -CAfile " + rootFile + " " + crt + " 2>&1", &verified));
        EXPECT_EQ(crt + ": OK\n", verified);

        std::string rootSelf;
        runCommand("openssl verify -CAfile " + rootFile + " " + rootFile + " 2>&1", &rootSelf);
        EXPECT_EQ(rootFile + ": OK\n", rootSelf);

        std::string certModulus, keyModulus;
        EXPECT_EQ(0, runCommand("openssl x509 -noout -modulus -in " + crt, &certModulus));
        EXPECT_EQ(0, runCommand("openssl rsa -noout -modulus -in " + key, &keyModulus));
        EXPECT_FALSE(certModulus.empty());
        EXPECT_EQ(certModulus, keyModulus);

        std::string bits;
        runCommand("openssl rsa -noout -text -in " + key + " | head -1", &bits);
        EXPECT_NE(std::string::npos, bits.find("1024 bit")) << bits;
    }

    // Every certificate of the public bundle can be read.
    std::string pkcs7;
    runCommand("openssl crl2pkcs7 -nocrl -certfile " + dir +
                   "/roots/cacert.pem | openssl pkcs7 -print_certs -noout | grep -c '^subject='",
               &pkcs7);
    EXPECT_EQ(std::to_string(cacertpem.size() - 1) + "\n", pkcs7);
}

} // namespace
} // namespace zarvo
