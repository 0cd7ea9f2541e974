/*
 * Checks which certificates a peer application accepts, and what it prints when it has no
 * controller resolver. One application goes through a table of certificate and key pairs, with a
 * single root in its store. Real certificates come from the fixtures, and one forged case is made
 * on the spot with the openssl command. After a row has been tried, the installed certificate must
 * be the last accepted one.
 */
#include "crypto/certificate.h"
#include "framework/peerapplication.h"
#include "support/configuration_test_dir.h"
#include "support/crypto_fixtures.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

using namespace zarvo;

namespace {

// The smallest concrete application: its two hooks only report success, and it gets a null
// resolver.
class TestPeerApplication : public PeerApplication
{
public:
    TestPeerApplication() : PeerApplication("peer", 0, 1, nullptr, boost::shared_ptr<ControllerResolver>()) {}
    bool initRootAutomata(int&) override { return true; }
    bool initChannels(int&) override { return true; }
};

std::shared_ptr<Certificate> withKey(const std::string& cert, const std::string& key)
{
    return Certificate::createFromFileWithKey(cert, key, CryptoFixtures::password(), true);
}

// Subject equals issuer and the key is its own, but another key signed it.
std::string forgedSelfSigned(const ConfigurationTestDir& dir)
{
    // The throwaway CA and the request share the name Forged, so issuer and subject match in the
    // result. The request carries selfSignedKey, while otherKey signs it; the certificate
    // therefore looks self-signed, but its signature does not fit its own key.
    const std::string ca = dir.file("forged_ca.crt"), csr = dir.file("forged.csr"), out = dir.file("forged.crt");
    const std::string commands[] = {
        "openssl req -x509 -key " + fx().otherKey + " -subj '/CN=Forged' -days 1 -out " + ca,
        "openssl req -new -key " + fx().selfSignedKey + " -subj '/CN=Forged' -out " + csr,
        "openssl x509 -req -in " + csr + " -CA " + ca + " -CAkey " + fx().otherKey + " -set_serial 7 -days 1 -out " +
            out,
    };
    for (const std::string& command : commands)
        EXPECT_EQ(0, runCommand(command + " 2>/dev/null"));
    return out;
}

} // namespace

TEST(PeerApplication, SetCertificateTable)
{
    framework_test::configure();
    ConfigurationTestDir dir;
    struct Row
    {
        const char* what;
        std::shared_ptr<Certificate> certificate;
        const char* refusal; // null: accepted
    };
    const Row rows[] = {
        {"mismatched key", withKey(fx().userCert, fx().otherKey), "peer: The certificate has no consistent private key"},
        {"self-signed", withKey(fx().selfSignedCert, fx().selfSignedKey), nullptr},
        {"self-signed, bad signature", withKey(forgedSelfSigned(dir), fx().selfSignedKey),
         "peer: The self signed certificate cannot be verified"},
        {"issued by the stored root", withKey(fx().userCert, fx().userKey), nullptr},
        {"issued by an unknown root", withKey(fx().otherIssuedCert, fx().userKey),
         "peer: The certificate cannot be verified against the root certificate"},
    };
    // Shared by the rows on purpose. The installed certificate goes from none to the self-signed
    // one, stays through the forged row, changes to the one issued by the stored root, and stays
    // again.
    TestPeerApplication application;
    application.getRootStore().insert(Certificate::createFromFile(fx().rootCert, true));
    std::shared_ptr<Certificate> installed;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(row.certificate);
        // New for each row, so that a refusal logged by an earlier row cannot satisfy this one.
        LogCapture capture;
        std::shared_ptr<Certificate> certificate = row.certificate;
        EXPECT_EQ(row.refusal == nullptr, application.setCertificate(certificate));
        if (row.refusal) {
            EXPECT_TRUE(capture.contains(row.refusal));
        } else {
            installed = row.certificate;
        }
        // A refusal keeps the earlier certificate.
        EXPECT_EQ(installed, application.getCertificate());
    }
}

TEST(PeerApplication, CtrlNamesFallsBackToDns)
{
    framework_test::configure();
    TestPeerApplication application;
    std::string names;
    application.ctrlNames(names);
    // The fallback is written only into an empty string; text that is already there, as below, is
    // left alone.
    EXPECT_EQ(" (DNS)", names);
    std::string started = "ClientPeer 'x' running using controller(s):";
    application.ctrlNames(started);
    EXPECT_EQ("ClientPeer 'x' running using controller(s):", started);
}
