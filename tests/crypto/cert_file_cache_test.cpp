/*
 * Exercises the certificate store's directories and the user and device indexes built over them,
 * using real files and the openssl command line as an independent check. Most tests copy fixture
 * files into users, devices or roots and only then construct an index, because the scan happens in
 * its constructor. Operations on an index are then judged twice: by the result code or event, and
 * by which files are left on disk. The tests share one process-wide switch that makes chmod fail,
 * and one of them changes the global resource directory, so both have to be put back before a test
 * ends.
 */
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_root_store.h"
#include "crypto/certificate_store.h"
#include "support/configuration_test_dir.h"
#include "support/crypto_fixtures.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "util/event.h"

#include "base/environment.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

using namespace zarvo;
namespace fs = boost::filesystem;

// The program's chmod takes precedence over the C library's, so a test can
// make the environment's mode change fail.
static std::atomic<bool> failChmod{false};
// Forwards to fchmodat(), which with AT_FDCWD resolves the path just as chmod() does; calling
// chmod() here would recurse. The noexcept has to agree with the C library's own declaration. The
// failing branch leaves the file's mode and errno untouched.
extern "C" int chmod(const char* path, mode_t mode) noexcept
{
    if (failChmod)
        return -1;
    return ::fchmodat(AT_FDCWD, path, mode, 0);
}

namespace {

void copy(const std::string& from, const std::string& to) { writeFile(to, readFile(from)); }

bool exists(const std::string& path) { return fs::exists(path); }

// Gives each test an empty directory with a store on top. The helpers only build paths, and
// users("") yields the directory itself.
class CertStoreTest : public ::testing::Test
{
protected:
    std::string users(const std::string& name) const { return dir_.path() + "/users/" + name; }
    std::string devices(const std::string& name) const { return dir_.path() + "/devices/" + name; }

    // Must stay declared before store_: members are initialised in this order, and the store takes
    // its path from the directory.
    ConfigurationTestDir dir_;
    CertificateStore store_{dir_.path()};
};

// The store holds private keys: its directories are the user's alone, also
// ones an earlier version made readable.
TEST(CertificateStoreDirs, ArePrivate)
{
    ConfigurationTestDir root;
    // Creating users beforehand with mode 0755 makes the store tighten a directory it finds, while
    // devices and roots are ones it has to create.
    boost::filesystem::create_directories(root.file("users"));
    ASSERT_EQ(0, ::chmod(root.file("users").c_str(), 0755));
    CertificateStore store(root.path());
    ASSERT_TRUE(store.isInitialized());
    for (const char* directory : {"users", "devices", "roots"}) {
        struct stat status;
        ASSERT_EQ(0, ::stat(root.file(directory).c_str(), &status)) << directory;
        // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly
        // 0700.
        EXPECT_EQ(0700u, status.st_mode & 07777) << directory;
    }
}

TEST_F(CertStoreTest, CreatesDirectoriesAndEnumeratesRoots)
{
    EXPECT_TRUE(store_.isInitialized());
    for (const char* sub : {"users", "devices", "roots"})
        EXPECT_TRUE(fs::is_directory(dir_.path() + "/" + sub)) << sub;
    // The upper-case extension must be accepted too, as this is the file that lets the user
    // certificate verify below.
    copy(fx().rootCert, dir_.path() + "/roots/root.CRT");
    writeFile(dir_.path() + "/roots/cacert.pem", readFile(fx().otherRootCert));
    // An unreadable file must not stop the scan or spoil the roots that did load.
    writeFile(dir_.path() + "/roots/broken.crt", "not a certificate");
    CertificateRootStore roots;
    EXPECT_GE(store_.enumerateRootCertificates(roots), 1);
    EXPECT_TRUE(roots.verify(Certificate::createFromFile(fx().userCert, true)));
    // Stays unverified although a second root lies in the same directory under the name
    // cacert.pem.
    EXPECT_FALSE(roots.verify(Certificate::createFromFile(fx().otherIssuedCert, true)));

    CertificateStore uninitialised{""};
    EXPECT_EQ(0, uninitialised.enumerateRootCertificates(roots));
    EXPECT_TRUE(uninitialised.removeCertificateStore());

    std::vector<std::string> backup;
    // The roots directory is left out of the list for a backup.
    EXPECT_TRUE(store_.getDirNamesForBackup(backup));
    EXPECT_EQ((std::vector<std::string>{"users", "devices"}), backup);
    // Removal deletes the directories and also takes the store back to uninitialised, after which
    // the same object can be initialised again.
    EXPECT_TRUE(store_.removeCertificateStore());
    EXPECT_FALSE(store_.isInitialized());
    EXPECT_FALSE(fs::exists(dir_.path() + "/roots"));
    EXPECT_TRUE(store_.initCertificateStore());
}

TEST_F(CertStoreTest, StoreRootThatIsAlsoTheResourceDirIsScannedTwice)
{
    copy(fx().userCert, users("user.crt"));
    copy(fx().userKey, users("user.key"));
    copy(fx().rootCert, dir_.path() + "/roots/root.crt");
    // Has to be set before the index is built and the roots are enumerated, since both then read
    // the store's directory a second time as the resource directory.
    Environment::accessInstance()->setStaticResourceDir(dir_.path());
    LogCapture capture;
    CertListUser cache(store_, true);
    CertificateRootStore roots;
    int inserted = store_.enumerateRootCertificates(roots);
    // Changed back before the checks, because the environment is shared by the whole process and
    // later tests would otherwise scan this directory.
    Environment::accessInstance()->setStaticResourceDir("");
    // The single root file is inserted twice and kept twice, so the root store does not weed out
    // duplicates. The user index keeps one entry per id instead and logs that the second find
    // replaced the first.
    EXPECT_EQ(2, inserted);
    EXPECT_EQ(2u, roots.getAllCerts().size());
    EXPECT_TRUE(capture.contains("Replacing certificate (user@example.invalid)"));
}

TEST_F(CertStoreTest, UserIndexFiltersKeysAndEventCodes)
{
    copy(fx().userCert, users("user.crt"));
    copy(fx().pkcs8Key, users("user.key"));
    copy(fx().selfSignedCert, users("lonely.crt"));           // no key file
    copy(fx().noEmailUserCert, users("nobody.crt"));          // not a user certificate
    copy(fx().userKey, users("nobody.key"));
    LogCapture capture;
    CertListUser cache(store_, true);
    EXPECT_TRUE(capture.contains("is not the required type"));

    // Starts at -1 so that the 0 after a successful lookup shows the call really wrote it.
    int event = -1;
    EXPECT_TRUE(cache.getCertificate("user@example.invalid", CryptoFixtures::password(), event, true));
    EXPECT_EQ(0, event);
    EXPECT_FALSE(cache.getCertificate("user@example.invalid", "wrong", event, true));
    EXPECT_EQ(Event::CERT_INVALID_PSW, event);
    EXPECT_FALSE(cache.getCertificate("Self Signed", "", event, true));
    EXPECT_EQ(Event::CERT_ID_NOT_FOUND, event);
    // The index still knows the id after its files are gone, so the lookup has to notice on its
    // own what is missing. The key goes first; once both are gone, the missing certificate is the
    // one reported.
    fs::remove(users("user.key"));
    EXPECT_FALSE(cache.getCertificate("user@example.invalid", CryptoFixtures::password(), event, true));
    EXPECT_EQ(Event::CERT_KEY_FILE_MISSING, event);
    fs::remove(users("user.crt"));
    EXPECT_FALSE(cache.getCertificate("user@example.invalid", CryptoFixtures::password(), event, true));
    EXPECT_EQ(Event::CERT_FILE_NOT_FOUND, event);

    // An index built with false also takes certificates that have no key file. This one appears as
    // lonely, its file name without the extension.
    CertListUser readOnly(store_, false);
    EXPECT_TRUE(readOnly.getCertificateOnly("lonely", event, true));
    std::vector<std::string> ids;
    readOnly.listIds(ids);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), "lonely"));
}

TEST_F(CertStoreTest, DeviceIndexAndDuplicateIds)
{
    // Two file pairs hold the same certificate and so claim the same id. The index keeps one of
    // them and logs the replacement. The user certificate in this directory must not be listed at
    // all.
    copy(fx().deviceCert, devices("first.crt"));
    copy(fx().deviceKey, devices("first.key"));
    copy(fx().deviceCert, devices("second.crt"));
    copy(fx().deviceKey, devices("second.key"));
    copy(fx().userCert, devices("user.crt"));
    copy(fx().userKey, devices("user.key"));
    LogCapture capture;
    CertListDevice cache(store_);
    std::vector<std::string> ids;
    cache.listIds(ids);
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), "device.example.invalid"));
    EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), "User One"));
    EXPECT_TRUE(capture.contains("Replacing certificate (device.example.invalid)"));
}

TEST_F(CertStoreTest, RemoveAndRenameStayInsideTheStore)
{
    copy(fx().deviceCert, devices("random.crt"));
    copy(fx().deviceKey, devices("random.key"));
    {
        CertListDevice cache(store_);
        // renameCert() and getFileInfo() go by the file name without its extension, whereas
        // removeCert() further down takes the certificate's id. The slash in the new name is
        // encoded as %2F, which makes "../escaped" a plain file name inside devices and not a path
        // out of it.
        EXPECT_EQ(CertFileCache::CFC_OK, cache.renameCert("random", "../escaped"));
        EXPECT_FALSE(exists(dir_.path() + "/escaped.crt"));
        EXPECT_TRUE(exists(devices("..%2Fescaped.crt")));
        EXPECT_TRUE(exists(devices("..%2Fescaped.key")));
        EXPECT_EQ(CertFileCache::CFC_FAILED, cache.renameCert("missing", "other"));
    }
    // Gives the pair a simple name again. The index in the block above is gone by now, so the new
    // one below scans the files as they stand after the copying.
    copy(devices("..%2Fescaped.crt"), devices("dev.crt"));
    copy(devices("..%2Fescaped.key"), devices("dev.key"));
    fs::remove(devices("..%2Fescaped.crt"));
    fs::remove(devices("..%2Fescaped.key"));
    copy(fx().deviceCert, devices("lonely.crt"));
    CertListDevice cache(store_);
    std::string keyPath, certPath;
    EXPECT_EQ(CertFileCache::CFC_OK, cache.getFileInfo("dev", keyPath, certPath));
    EXPECT_EQ(devices("dev.key"), keyPath);
    EXPECT_EQ(devices("dev.crt"), certPath);
    // Which file is missing decides the code: lonely.crt exists without a key, while for "none"
    // there is no certificate to begin with.
    EXPECT_EQ(CertFileCache::CFC_KEY_FILE_MISSING, cache.getFileInfo("lonely", keyPath, certPath));
    EXPECT_EQ(CertFileCache::CFC_CERT_FILE_MISSING, cache.getFileInfo("none", keyPath, certPath));
    EXPECT_EQ(CertFileCache::CFC_INVALID_ID, cache.getFileInfo("", keyPath, certPath));

    // A failing key rename puts the certificate back under its old name.
    fs::create_directory(devices("taken.key"));
    // A directory named taken.key stands in the way, and a file cannot be renamed over a
    // directory. The certificate has moved by then, so the rollback is complete only if both old
    // names exist and taken.crt does not.
    EXPECT_EQ(CertFileCache::CFC_KEY_RENAME_FAILED, cache.renameCert("dev", "taken"));
    EXPECT_TRUE(exists(devices("dev.crt")));
    EXPECT_TRUE(exists(devices("dev.key")));
    EXPECT_FALSE(exists(devices("taken.crt")));

    EXPECT_EQ(CertFileCache::CFC_NOT_CACHED, cache.removeCert("nobody"));
    EXPECT_EQ(CertFileCache::CFC_OK, cache.removeCert("device.example.invalid"));
    EXPECT_FALSE(exists(devices("dev.crt")));
    EXPECT_FALSE(exists(devices("dev.key")));
    // The first removal dropped the index entry along with the files, so the same id is now
    // unknown.
    EXPECT_EQ(CertFileCache::CFC_NOT_CACHED, cache.removeCert("device.example.invalid"));
}

TEST_F(CertStoreTest, SelfSignedProfileFiles)
{
    CertListUser cache(store_, true);
    EXPECT_EQ(CertFileCache::CFC_EMPTY_PASSWORD, cache.createSelfSignedKeyPair("", "", "", false));
    EXPECT_EQ(CertFileCache::CFC_NO_SUBJECT, cache.createSelfSignedKeyPair("", "", "pw", false));
    // With a mask of 0 the process takes no permission bits away, so the 0600 checked below must
    // come from the code that writes the key. The mask is restored before the first ASSERT can
    // leave the test.
    mode_t previousMask = ::umask(0);
    CertFileCache::result_t result = cache.createSelfSignedKeyPair("", "a@b", "pw", false);
    ::umask(previousMask);
    ASSERT_EQ(CertFileCache::CFC_OK, result);
    struct stat status;
    // The file name comes from the subject, with the @ written as _at_, so "a@b" gives a_at_b.
    ASSERT_EQ(0, ::stat(users("a_at_b.key").c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777);
    // The last argument decides whether existing files may be replaced. With false a second call
    // for the same subject is refused.
    EXPECT_EQ(CertFileCache::CFC_EXISTS, cache.createSelfSignedKeyPair("", "a@b", "pw", false));

    std::string text, key;
    ASSERT_EQ(0, runCommand("openssl x509 -noout -text -in " + users("a_at_b.crt"), &text));
    for (const char* part : {"Version: 1 (0x0)", "Serial Number: 1 (0x1)", "sha256WithRSAEncryption",
                             "Issuer: CN = a@b", "Subject: CN = a@b"})
        EXPECT_NE(std::string::npos, text.find(part)) << part;
    // The text dump prints dates without their encoding. The ASN.1 dump shows the tag, which pins
    // both validity dates to GENERALIZEDTIME and not UTCTIME.
    std::string asn1;
    runCommand("openssl asn1parse -in " + users("a_at_b.crt"), &asn1);
    EXPECT_NE(std::string::npos, asn1.find("GENERALIZEDTIME   :20100101000000Z"));
    EXPECT_NE(std::string::npos, asn1.find("GENERALIZEDTIME   :20370101000000Z"));
    // The wrong passphrase must fail and the right one succeed; together with the PEM header this
    // shows that the key is stored encrypted. The redirect only hides the expected error output.
    EXPECT_NE(0, runCommand("openssl pkey -noout -passin pass:wrong -in " + users("a_at_b.key") + " 2>/dev/null"));
    EXPECT_EQ(0, runCommand("openssl pkey -noout -passin pass:pw -in " + users("a_at_b.key")));
    EXPECT_NE(std::string::npos, readFile(users("a_at_b.key")).find("BEGIN ENCRYPTED PRIVATE KEY"));

    // A new index has to read the profile from disk, so this covers the written files and not
    // something the first index still remembers.
    CertListUser reread(store_, true);
    int event = -1;
    std::shared_ptr<Certificate> profile = reread.getCertificate("a@b", "pw", event, true);
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->verifyKey());
}

// A profile set aside stays in its folder, under names that the store never
// loads again, and a second one never takes the place of the first.
TEST_F(CertStoreTest, SetAsideKeepsEveryCopyOutOfTheIndex)
{
    // Lists the user files whose names start with the prefix, as rfind() with position 0 can match
    // only at the beginning. Sorting is needed because a directory iterator promises no order.
    const auto filesOf = [this](const std::string& prefix) {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(users("")))
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> keys; // each profile's key text, in the order they were set aside
    // Every round creates the same id with a fresh key. If setting aside reused a name, an earlier
    // copy would be overwritten and fewer than three pairs would remain.
    for (int round = 0; round < 3; ++round) {
        CertListUser cache(store_, true);
        ASSERT_EQ(CertFileCache::CFC_OK, cache.createSelfSignedKeyPair("", "a@b", "pw" + std::to_string(round), true));
        keys.push_back(readFile(users("a_at_b.key")));
        CertListUser reread(store_, true);
        EXPECT_EQ(CertFileCache::CFC_OK, reread.setAsideCert("a@b")) << round;
        std::vector<std::string> ids;
        // listIds() returns the number of ids, so 0 means the index is empty although the files
        // still lie in its folder.
        EXPECT_EQ(0u, reread.listIds(ids)) << "the index drops the id at once";
        EXPECT_EQ(CertFileCache::CFC_NOT_CACHED, reread.setAsideCert("a@b"));
        EXPECT_EQ(0u, CertListUser(store_, true).listIds(ids)) << "nor does a new scan find the copy";
        EXPECT_FALSE(exists(users("a_at_b.crt")));
        EXPECT_FALSE(exists(users("a_at_b.key")));
    }
    const std::vector<std::string> certificates = filesOf("a_at_b.crt-reset-");
    const std::vector<std::string> setAsideKeys = filesOf("a_at_b.key-reset-");
    ASSERT_EQ(3u, certificates.size());
    ASSERT_EQ(3u, setAsideKeys.size());
    std::vector<std::string> keptKeys;
    // Both lists are sorted and differ only in a prefix of equal length, so entries at the same
    // position belong together if every pair shares its suffix.
    for (size_t copy = 0; copy < setAsideKeys.size(); ++copy) {
        const std::string suffix = certificates[copy].substr(std::string("a_at_b.crt").size());
        EXPECT_EQ("a_at_b.key" + suffix, setAsideKeys[copy]) << "a pair shares its suffix";
        // A dot in the suffix would begin a new extension, and these names must not end in one
        // that a scan accepts.
        EXPECT_EQ(std::string::npos, suffix.find('.')) << suffix;
        EXPECT_EQ(suffix.rfind("-reset-", 0), 0u) << suffix;
        keptKeys.push_back(readFile(users(setAsideKeys[copy])));
    }
    // The order of the suffixes need not be the order of creation, so both sides are sorted before
    // comparing the key texts.
    std::sort(keys.begin(), keys.end());
    std::sort(keptKeys.begin(), keptKeys.end());
    EXPECT_EQ(keys, keptKeys) << "every profile's key is kept";

    CertListUser cache(store_, true);
    EXPECT_EQ(CertFileCache::CFC_NOT_CACHED, cache.setAsideCert("nobody"));
}

TEST_F(CertStoreTest, PrivateKeyIsOwnerOnlyEvenWhenTheModeChangeFails)
{
    // An existing key that others can read. Replacing it must not carry the old 0644 mode over to
    // the new key.
    writeFile(users("old.key"), "an earlier key");
    ::chmod(users("old.key").c_str(), 0644);
    CertListUser cache(store_, true);
    LogCapture capture;
    mode_t previousMask = ::umask(0);
    // From here chmod() fails and the mask removes nothing, so the only way left to a 0600 key is
    // to create the file with that mode. The switch is turned off before the first ASSERT, or a
    // failure would leave it on for later tests.
    failChmod = true;
    CertFileCache::result_t fresh = cache.createSelfSignedKeyPair("", "fresh@x", "pw", false);
    CertFileCache::result_t replaced = cache.createSelfSignedKeyPair("old", "old@x", "pw", true);
    failChmod = false;
    ::umask(previousMask);
    ASSERT_EQ(CertFileCache::CFC_OK, fresh);
    ASSERT_EQ(CertFileCache::CFC_OK, replaced);
    // One message for each key shows that the mode change was attempted and did fail, so the modes
    // below do not come from it.
    EXPECT_EQ(2u, capture.linesContaining("Could not set private access mode on private key file: ").size());
    for (const char* name : {"fresh_at_x.key", "old.key"}) {
        struct stat status;
        ASSERT_EQ(0, ::stat(users(name).c_str(), &status)) << name;
        EXPECT_EQ(0600u, status.st_mode & 0777) << name;
    }
}

TEST_F(CertStoreTest, SigningRequestLifecycle)
{
    // An index built with false is read-only and refuses to create a request.
    CertListUser readOnly(store_, false);
    std::string request;
    EXPECT_EQ(CertFileCache::CFC_READ_ONLY, readOnly.createCsr("", "me@example.invalid", "", 1, request));

    CertListUser cache(store_, true);
    ASSERT_EQ(CertFileCache::CFC_OK, cache.createCsr("", "me@example.invalid", "pw", 1, request));
    // The private key waits under the extension .tpk until the issued certificate is saved.
    EXPECT_TRUE(exists(users("me_at_example.invalid.tpk")));
    writeFile(dir_.path() + "/req.pem", request);
    std::string text;
    // Checks the request's own signature with openssl before looking at its contents.
    ASSERT_EQ(0, runCommand("openssl req -verify -noout -text -in " + dir_.path() + "/req.pem 2>&1", &text));
    EXPECT_NE(std::string::npos, text.find("emailAddress = me@example.invalid"));
    EXPECT_NE(std::string::npos, text.find("sha1WithRSAEncryption"));

    LogCapture capture;
    // Nothing was created for this address. Deleting a file that does not exist raises no system
    // error, hence the 0 in the log, but the call still reports failure.
    EXPECT_EQ(CertFileCache::CFC_TEMP_KEY_REMOVE_FAILED, cache.cleanupCsr("", "nobody@example.invalid"));
    EXPECT_TRUE(capture.contains("Error (system:0) deleting temporary private key file: "));
    EXPECT_EQ(CertFileCache::CFC_OK, cache.cleanupCsr("", "me@example.invalid"));
    EXPECT_FALSE(exists(users("me_at_example.invalid.tpk")));
}

TEST_F(CertStoreTest, SaveCertRenamesPendingKeyAndKeepsAnExistingProfile)
{
    CertListUser cache(store_, true);
    const std::string pem = readFile(fx().userCert);
    // Text that is not a certificate is rejected even when replacing is allowed.
    EXPECT_EQ(CertFileCache::CFC_FAILED, cache.saveCert("", "garbage", true));

    // An existing profile survives a save whose pending key is missing.
    copy(fx().otherIssuedCert, users("user_at_example.invalid.crt"));
    copy(fx().userKey, users("user_at_example.invalid.key"));
    // Without permission to replace, the existing profile alone is enough to refuse. With
    // permission the save goes on until it finds no .tpk file, and the old certificate must still
    // be in place. The fixture put there differs from the one being saved, so an overwrite would
    // show.
    EXPECT_EQ(CertFileCache::CFC_EXISTS, cache.saveCert("", pem, false));
    EXPECT_EQ(CertFileCache::CFC_TEMP_KEY_RENAME_FAILED, cache.saveCert("", pem, true));
    EXPECT_EQ(readFile(fx().otherIssuedCert), readFile(users("user_at_example.invalid.crt")));
    EXPECT_TRUE(exists(users("user_at_example.invalid.key")));

    // With the pending key present the same call succeeds: the certificate is replaced and the
    // .tpk file becomes the .key file.
    copy(fx().userKey, users("user_at_example.invalid.tpk"));
    EXPECT_EQ(CertFileCache::CFC_OK, cache.saveCert("", pem, true));
    EXPECT_EQ(pem, readFile(users("user_at_example.invalid.crt")));
    EXPECT_FALSE(exists(users("user_at_example.invalid.tpk")));
    EXPECT_EQ(readFile(fx().userKey), readFile(users("user_at_example.invalid.key")));
    // Counts the directory entries: two files less one is 1, so the certificate and its key are
    // all that remains, with no temporary or backup file beside them.
    EXPECT_EQ(1u, std::distance(fs::directory_iterator(dir_.path() + "/users"), fs::directory_iterator()) - 1);
}

} // namespace
