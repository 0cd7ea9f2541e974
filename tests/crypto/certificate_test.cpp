/*
 * Checks certificate parsing, identities, fingerprints, key matching and root verification against
 * the fixture files reached through fx(). A typical test loads a fixture, then compares what the
 * object reports with a table of expected values or with the output of the openssl command line.
 * Failing input has to give an empty pointer, and several tests also look for the log line that
 * goes with it, so the LogCapture is created before the calls it observes. The root store tests
 * fill a local store first and verify afterwards, because the verdict depends on the roots held at
 * that moment.
 */
#include "crypto/certificate.h"
#include "crypto/certificate_root_store.h"
#include "support/configuration_test_dir.h"
#include "support/crypto_fixtures.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace zarvo;

namespace {

// The true flag asks for a quiet load; the test that checks the failure lines of file loading
// passes false instead. A failed load gives an empty pointer, so tests that write load(...)->
// directly depend on the fixture being present and readable.
std::shared_ptr<Certificate> load(const std::string& path)
{
    return Certificate::createFromFile(path, true);
}

} // namespace

// A self-signed certificate uses its common name for both identities, while an issued one uses its
// e-mail as user id and its common name as server peer id. The last two rows fix the gaps: without
// a common name a self-signed certificate has no identity even though it carries an e-mail, and an
// issued one without an e-mail has an empty user id.
TEST(Certificate, IdentitiesFollowSelfSignedness)
{
    struct Row
    {
        std::string path, userId, serverPeerId, email;
        bool selfSigned;
    };
    const Row rows[] = {
        {fx().selfSignedCert, "Self Signed", "Self Signed", "self@example.invalid", true},
        {fx().userCert, "user@example.invalid", "User One", "user@example.invalid", false},
        {fx().noCnCert, "", "", "nocn@example.invalid", true},
        {fx().deviceCert, "", "device.example.invalid", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::shared_ptr<Certificate> certificate = load(row.path);
        ASSERT_TRUE(certificate);
        EXPECT_EQ(row.userId, certificate->getUserId());
        EXPECT_EQ(row.serverPeerId, certificate->getServerPeerId());
        EXPECT_EQ(row.email, certificate->getEmail());
        EXPECT_EQ(row.selfSigned, certificate->isSelfSigned());
        EXPECT_EQ(Certificate::CERT_X509, certificate->getType());
        EXPECT_FALSE(certificate->getDER().empty());
    }
}

// An issued certificate counts as a client when it holds exactly one distinct address. In
// sanUserCert a@ appears twice but counts once; it is b@ that brings the total to two and makes
// the answer false.
TEST(Certificate, IsClientCountsDistinctEmails)
{
    EXPECT_FALSE(load(fx().noEmailUserCert)->isClient());   // issued, no e-mail
    EXPECT_TRUE(load(fx().userCert)->isClient());           // subject e-mail
    EXPECT_TRUE(load(fx().oneSanUserCert)->isClient());     // one SAN e-mail
    EXPECT_FALSE(load(fx().sanUserCert)->isClient());       // a@ (subject and SAN) and b@
    EXPECT_TRUE(load(fx().noCnCert)->isClient());           // self-signed
}

TEST(Certificate, DerRoundTripAndTrailingByte)
{
    std::shared_ptr<Certificate> certificate = load(fx().userCert);
    std::vector<uint8_t> der = certificate->getDER();
    // The 7 is an arbitrary type number: it shows that the caller's value is carried through to
    // getType() and not replaced by CERT_X509.
    std::shared_ptr<Certificate> copy = Certificate::createFromDER(der.data(), der.size(), 7);
    ASSERT_TRUE(copy);
    EXPECT_EQ(7, copy->getType());
    EXPECT_EQ(certificate->getUserId(), copy->getUserId());

    LogCapture capture;
    // One extra zero byte after a complete certificate must be refused, so the parser has to
    // consume the whole buffer and not merely find a valid certificate at its start.
    der.push_back(0);
    EXPECT_FALSE(Certificate::createFromDER(der.data(), der.size(), 1));
    EXPECT_TRUE(capture.contains("Can't convert DER --> X509"));
    capture.clear();
    EXPECT_FALSE(Certificate::createFromDER(der.data(), 0, 1));
    // The buffer is one byte longer than the original by now, so size() - 2 cuts one byte off the
    // real certificate. Of the two calls since clear(), the zero-length one and this one, exactly
    // one may write the conversion line.
    EXPECT_FALSE(Certificate::createFromDER(der.data(), der.size() - 2, 1));
    EXPECT_EQ(1u, capture.linesContaining("Can't convert DER --> X509").size());
}

// The hash covers the public key alone, so two certificates issued for the same key share a
// fingerprint, and reissuing a certificate with its old key does not change it.
TEST(Certificate, FingerprintIsSha256OfRsaPublicKeyDer)
{
    std::shared_ptr<Certificate> user = load(fx().userCert);
    std::shared_ptr<Certificate> san = load(fx().sanUserCert);  // same key
    ASSERT_TRUE(user->fingerprint());
    EXPECT_EQ(*user->fingerprint(), *san->fingerprint());
    EXPECT_NE(*user->fingerprint(), *load(fx().deviceCert)->fingerprint());

    // The expected value is computed outside the program. The second openssl step turns the
    // generic public key into the bare RSA structure, which has different DER bytes and so a
    // different hash; cut keeps 64 hex digits, the 32 bytes of SHA-256.
    std::string hex;
    ASSERT_EQ(0, runCommand("openssl x509 -in " + fx().userCert +
                                " -noout -pubkey | openssl rsa -pubin -RSAPublicKey_out -outform DER"
                                " 2>/dev/null | openssl dgst -sha256 -r | cut -c1-64",
                            &hex));
    // Held in one local object so that begin() and end() below refer to the same array.
    const Certificate::Fingerprint fingerprint = *user->fingerprint();
    EXPECT_EQ(hex.substr(0, 64), toHex(std::vector<uint8_t>(fingerprint.begin(), fingerprint.end())));
}

// A password is ignored when the key is not encrypted, as the "anything" row shows. For both
// encrypted forms a wrong password fails the whole load, so the caller gets no certificate at all
// instead of one without a key.
TEST(Certificate, KeyFileForms)
{
    struct Row
    {
        std::string key, password;
        bool loads;
    };
    const Row rows[] = {
        {fx().userKey, "anything", true},                   // PKCS#8, unencrypted
        {fx().userKeyTraditionalPlain, "", true},           // traditional, unencrypted
        {fx().traditionalKey, CryptoFixtures::password(), true},
        {fx().pkcs8Key, CryptoFixtures::password(), true},
        {fx().traditionalKey, "wrong", false},
        {fx().pkcs8Key, "wrong", false},
        {fx().dir + "/missing.key", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key + " / " + row.password);
        std::shared_ptr<Certificate> certificate =
            Certificate::createFromFileWithKey(fx().userCert, row.key, row.password, true);
        EXPECT_EQ(row.loads, static_cast<bool>(certificate));
        if (certificate) {
            EXPECT_TRUE(certificate->verifyKey());
        }
    }
    // Loading does not compare the key with the certificate: a foreign key is accepted here and
    // only verifyKey() reveals it. Callers that need a matching pair have to ask.
    std::shared_ptr<Certificate> mismatched =
        Certificate::createFromFileWithKey(fx().userCert, fx().otherKey, "", true);
    ASSERT_TRUE(mismatched);
    EXPECT_FALSE(mismatched->verifyKey());
}

TEST(Certificate, BadInputGivesEmptyWithItsLine)
{
    LogCapture capture;
    EXPECT_FALSE(Certificate::createFromBase64(""));
    EXPECT_FALSE(Certificate::createFromBase64("no certificate here"));
    EXPECT_TRUE(capture.contains("Can't create X509 from memory BIO from: no certificate here"));
    EXPECT_FALSE(Certificate::createFromFile(fx().dir + "/missing.crt", false));
    EXPECT_TRUE(capture.contains("Can't read certificate file: "));
    // This file exists and is readable but holds a key, so the failure comes from parsing and has
    // a different line from the missing file above.
    EXPECT_FALSE(Certificate::createFromFile(fx().userKey, false));
    EXPECT_TRUE(capture.contains("Can't create X509 from file: "));
    EXPECT_FALSE(load(fx().userCert)->saveToFile(fx().dir + "/no/such/dir/x.crt"));
    EXPECT_TRUE(capture.contains("Can't create file BIO: "));
}

TEST(Certificate, Base64TakesFirstCertificateUpToNul)
{
    // Text ahead of the first PEM block is skipped, and the second certificate is neither used nor
    // treated as an error.
    std::string text = "junk before\n" + readFile(fx().userCert) + readFile(fx().deviceCert);
    std::shared_ptr<Certificate> certificate = Certificate::createFromBase64(text);
    ASSERT_TRUE(certificate);
    EXPECT_EQ("user@example.invalid", certificate->getUserId());
    // The NUL is added as a char because a literal "x\0" would lose it on conversion to
    // std::string. Parsing stops there, so only "x" is seen and the valid certificate behind it is
    // not found.
    std::string cut = std::string("x") + '\0' + readFile(fx().userCert);
    EXPECT_FALSE(Certificate::createFromBase64(cut));
}

TEST(Certificate, PemTextLoaders)
{
    const std::string pem = readFile(fx().userCert);
    const std::string key = readFile(fx().pkcs8Key);
    std::shared_ptr<Certificate> plain = Certificate::createFromPemString(pem);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->getPrivateKey());
    std::shared_ptr<Certificate> withKey =
        Certificate::createFromPemStringWithKey(pem, key, CryptoFixtures::password());
    ASSERT_TRUE(withKey);
    EXPECT_TRUE(withKey->verifyKey());
    EXPECT_FALSE(Certificate::createFromPemStringWithKey(pem, key, "wrong"));
    // The same cut at NUL applies to the key text: what follows it is dropped and the complete key
    // before it still loads. In the next call the NUL precedes the certificate, so nothing usable
    // is left.
    EXPECT_TRUE(Certificate::createFromBase64WithKey(pem, key + '\0' + "ignored",
                                                     CryptoFixtures::password()));
    EXPECT_FALSE(Certificate::createFromBase64WithKey(std::string("x") + '\0' + pem, key,
                                                      CryptoFixtures::password()));
    LogCapture capture;
    EXPECT_FALSE(Certificate::createFromPemString("junk"));
    EXPECT_TRUE(capture.contains("Can't create X509 from pem data: "));
}

TEST(Certificate, SaveToFileWritesOnePemBlockTheCliReads)
{
    ConfigurationTestDir dir;
    std::shared_ptr<Certificate> certificate = load(fx().selfSignedCert);
    ASSERT_TRUE(certificate->saveToFile(dir.file("saved.crt")));
    std::string subject;
    ASSERT_EQ(0, runCommand("openssl x509 -noout -subject -in " + dir.file("saved.crt"), &subject));
    EXPECT_NE(std::string::npos, subject.find("Self Signed"));
    EXPECT_TRUE(certificate->verifySelfSigned());
    EXPECT_FALSE(load(fx().userCert)->verifySelfSigned());
    std::ostringstream dump;
    dump << *certificate;
    EXPECT_NE(std::string::npos, dump.str().find("Self Signed"));
}

// Each row gets a fresh store, so roots cannot leak from one case to the next. The rows show that
// a root verifies itself, that inserting it twice does no harm and that the matching root need not
// come first.
TEST(CertificateRootStore, VerifyTable)
{
    std::shared_ptr<Certificate> root = load(fx().rootCert);
    struct Row
    {
        const char* name;
        std::vector<std::string> roots;
        std::string certificate;
        bool verifies;
    };
    const Row rows[] = {
        {"empty store", {}, fx().selfSignedCert, false},
        {"root itself", {fx().rootCert}, fx().rootCert, true},
        {"issued", {fx().rootCert}, fx().userCert, true},
        {"expired", {fx().rootCert}, fx().expiredCert, false},
        {"unknown issuer", {fx().rootCert}, fx().otherIssuedCert, false},
        {"root inserted twice", {fx().rootCert, fx().rootCert}, fx().userCert, true},
        {"second root", {fx().otherRootCert, fx().rootCert}, fx().deviceCert, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CertificateRootStore store;
        for (const std::string& path : row.roots)
            store.insert(load(path));
        LogCapture capture;
        EXPECT_EQ(row.verifies, store.verify(load(row.certificate)));
        if (!row.verifies) {
            // A refusal writes exactly one line with a depth, even when the store is empty.
            EXPECT_EQ(1u, capture.linesContaining(" at depth ").size());
        }
    }
}

TEST(CertificateRootStore, ReplaceAllAndCopy)
{
    CertificateRootStore store;
    store.insert(load(fx().otherRootCert));
    std::shared_ptr<Certificate> root = load(fx().rootCert);
    // The list replaces the earlier root instead of adding to it, and duplicates are kept: two
    // entries come back. Comparing the pointers shows that the store returns the same objects it
    // was given.
    EXPECT_TRUE(store.replaceAll({root, root}));
    std::vector<std::shared_ptr<Certificate>> roots = store.getAllCerts();
    ASSERT_EQ(2u, roots.size());
    EXPECT_EQ(root, roots[1]);
    EXPECT_TRUE(store.verify(load(fx().userCert)));
    EXPECT_FALSE(store.verify(load(fx().otherIssuedCert)));
}

TEST(CertificateRootStore, FailureLineNamesSubjectErrorDepthAndText)
{
    CertificateRootStore store;
    store.insert(load(fx().rootCert));
    LogCapture capture;
    EXPECT_FALSE(store.verify(load(fx().expiredCert)));
    std::vector<std::string> lines = capture.linesContaining(" at depth ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("/CN=Expired"));
    // Depth 0 is the certificate being checked, not its issuer, and error 10 is OpenSSL's code for
    // an expired certificate.
    EXPECT_NE(std::string::npos, lines[0].find(" error 10 at depth 0 lookup: certificate has expired"));

    EXPECT_FALSE(store.verify(std::shared_ptr<Certificate>()));
    EXPECT_TRUE(capture.contains("Tried to verify null cert"));
}

// Eight threads run 20 rounds each on one store, mixing a certificate that must pass with one that
// must fail, so state leaking between verifications would show up as a wrong verdict. The threads
// only count errors; the check follows once they have finished.
TEST(CertificateRootStore, ParallelVerifications)
{
    CertificateRootStore store;
    store.insert(load(fx().rootCert));
    std::shared_ptr<Certificate> good = load(fx().userCert);
    std::shared_ptr<Certificate> bad = load(fx().otherIssuedCert);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&]() {
            for (int i = 0; i < 20; ++i) {
                if (!store.verify(good) || store.verify(bad))
                    ++wrong;
            }
        });
    }
    // The threads use the locals by reference, so they must be joined before the store, the
    // certificates and the counter go out of scope.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}
