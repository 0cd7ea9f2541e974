// The session: logins under stored profiles and as guest with a real client
// peer, the client-peer counter, logout and close, keys and secrets.
#include "app/client/impl/session/zarvo_session.h"

#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"
#include "app/client/impl/uzarvo/uzarvo_connection_manager_interface.h"
#include "app/clientpeer/clientpeer.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/static_resources.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"
#include "support/configuration_test_dir.h"
#include "support/crypto_fixtures.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/scripted_device_connection.h"
#include "util/event.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <array>

namespace zarvo {
namespace {

// SetUp() creates this profile with the password below, so tests that log in must use the same
// pair.
const char* const profile = "alice";
const char* const password = "alice-password";

class ZarvoSessionTest : public ::testing::Test
{
protected:
    // The order matters: the data directory is set and filled before the certificate store opens
    // on it, and the key pair has to exist before a test can log in as "alice".
    void SetUp() override
    {
        framework_test::configure({"clientPeerWorkers=2", "clientWebServicePort=0"});
        Environment::accessInstance()->setZarvoUserDataDir(dataDir_.path());
        ASSERT_TRUE(StaticResources::installFiles(dataDir_.path()));
        CertificateStore store(dataDir_.path());
        ASSERT_EQ(CertFileCache::CFC_OK, CertListUser(store, true).createSelfSignedKeyPair("", profile, password, false));
        Log::enableEnum(Log::APP, LogMask::all, __FILE__, __LINE__);
    }
    // The Environment is one shared instance, so the path of this test's directory must not stay
    // in it for the next test.
    void TearDown() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    // A profile issued by a root this data directory doesn't trust: the
    // client peer refuses its certificate. Its id as the store lists it.
    std::string addUntrustedProfile()
    {
        const CryptoFixtures& fixtures = CryptoFixtures::get();
        const std::string users = dataDir_.file("users");
        // Certificate and key share one base name in the users directory, which makes them a
        // profile of the store.
        boost::filesystem::copy_file(fixtures.userCert, users + "/untrusted.crt");
        boost::filesystem::copy_file(fixtures.pkcs8Key, users + "/untrusted.key");
        // Opened only after the copies are in place, so that its listing covers them.
        CertificateStore store(dataDir_.path());
        std::vector<std::string> ids;
        CertListUser(store, true).listIds(ids);
        // The id is found by elimination: besides the profile from SetUp() and the guest, only the
        // copied one can be listed.
        for (const std::string& id : ids)
            if (id != profile && id != "guest")
                return id;
        ADD_FAILURE() << "the untrusted profile is not listed";
        return "";
    }

    // Fills in the arguments that these tests do not vary. With force, a login on an active
    // session logs it out first and makes a new client peer; without it, the running one stays.
    static bool login(ZarvoSession& session, const std::string& email, const std::string& secret, int& code,
                      bool force = true)
    {
        return session.login(email, secret, code, force, nullptr, 0);
    }

    // The counter value in a client peer's name.
    static int numberOf(const std::shared_ptr<ClientPeer>& clientPeer)
    {
        // "clientpeer-12" gives 12. A wrong prefix is reported but does not stop the function, and
        // stoi throws if no number follows.
        const std::string prefix = "clientpeer-";
        EXPECT_EQ(0u, clientPeer->getName().find(prefix)) << clientPeer->getName();
        return std::stoi(clientPeer->getName().substr(prefix.size()));
    }

    LogSetting saved_{true};
    ConfigurationTestDir dataDir_;
    LogCapture log_;
};

TEST_F(ZarvoSessionTest, FailedLoginsGiveTheLookupsCodeAndStayLoggedOut)
{
    const struct
    {
        const char* name;
        const char* email;
        const char* password;
        int code;
    } cases[] = {
        {"unknown id", "nobody", "x", Event::CERT_ID_NOT_FOUND},
        {"id in other letter case", "ALICE", password, Event::CERT_ID_NOT_FOUND},
        {"wrong password", profile, "wrong", Event::CERT_INVALID_PSW},
    };
    for (const auto& row : cases) {
        // A session for each row, so that no state from the row before can account for the result.
        const auto session = ZarvoSession::create();
        int code = 0;
        EXPECT_FALSE(login(*session, row.email, row.password, code)) << row.name;
        EXPECT_EQ(row.code, code) << row.name;
        EXPECT_FALSE(session->isLoggedIn()) << row.name;
        EXPECT_FALSE(session->getClientPeer()) << row.name;
        std::string email;
        // The address is remembered even though the login failed.
        session->getLastUsedEmail(email);
        EXPECT_EQ(row.email, email) << row.name;
    }
    EXPECT_TRUE(log_.contains("Could not read certificate: ec = CERT_INVALID_PSW"));
}

TEST_F(ZarvoSessionTest, GuestIgnoresThePasswordAndASecondLoginKeepsTheClientPeer)
{
    const auto session = ZarvoSession::create();
    int code = 0;
    ASSERT_TRUE(login(*session, "guest", "any password", code)) << code;
    const std::shared_ptr<ClientPeer> first = session->getClientPeer();
    ASSERT_TRUE(first);
    EXPECT_TRUE(log_.contains("initialized and running, client session started"));

    // A marker to show that a login which finds the session active returns true without writing
    // the code. The profile is not taken over either: "guest" stays the last used address.
    code = 4711;
    EXPECT_TRUE(login(*session, profile, password, code, false));
    EXPECT_EQ(4711, code);
    EXPECT_EQ(first, session->getClientPeer());
    std::string email;
    session->getLastUsedEmail(email);
    EXPECT_EQ("guest", email);
    EXPECT_TRUE(log_.contains("Client already logged in"));
}

TEST_F(ZarvoSessionTest, EveryLoginThatMakesAClientPeerUsesACounterValue)
{
    const std::string untrusted = addUntrustedProfile();
    const auto session = ZarvoSession::create();
    int code = 0;
    ASSERT_TRUE(login(*session, profile, password, code)) << code;
    const int first = numberOf(session->getClientPeer());

    // A refused certificate uses a value up; a missing profile does not.
    const auto refused = ZarvoSession::create();
    EXPECT_FALSE(login(*refused, untrusted, CryptoFixtures::password(), code));
    EXPECT_EQ(Event::CANNOT_VERIFY_CLIENT_CERTIFICATE, code);
    EXPECT_TRUE(log_.contains("Could not verify user certificate: " + untrusted));
    EXPECT_FALSE(login(*refused, "nobody", "x", code));

    ASSERT_TRUE(login(*session, profile, password, code)) << code;
    // If the first login got 5, the refused certificate used up 6, the unknown profile used none,
    // and this login gets 7.
    EXPECT_EQ(first + 2, numberOf(session->getClientPeer()));
    EXPECT_TRUE(log_.contains("Login attempted while session was already active - forcing logout"));
    EXPECT_TRUE(log_.contains("CP: Logging out (stopping CP session)"));
}

TEST_F(ZarvoSessionTest, LogoutAndCloseLeaveTheSessionUsable)
{
    const auto session = ZarvoSession::create();
    // logout() returns true only when there was a login to end, so it gives false here and again
    // on the second call in a row below.
    EXPECT_FALSE(session->logout());
    session->close();
    int code = 0;
    ASSERT_TRUE(login(*session, profile, password, code)) << code;
    EXPECT_TRUE(session->logout());
    EXPECT_FALSE(session->isLoggedIn());
    EXPECT_FALSE(session->logout());
    ASSERT_TRUE(login(*session, profile, password, code)) << code;
    // Unlike the close() above, this one meets an active login and has to end it, after which a
    // new login must still work.
    session->close();
    EXPECT_FALSE(session->isLoggedIn());
    ASSERT_TRUE(login(*session, profile, password, code)) << code;
    EXPECT_TRUE(session->isLoggedIn());
}

TEST_F(ZarvoSessionTest, TheTunnelManagerIsMadeOnFirstAskAndKeptForTheSessionsLife)
{
    const auto session = ZarvoSession::create();
    const std::shared_ptr<UZarvoTunnelManager> manager = session->uzarvoTunnelManager();
    ASSERT_NE(nullptr, manager);
    session->close();
    // The pointer held above keeps the first manager alive, so equal pointers mean the same object
    // and not a new one at a reused address.
    EXPECT_EQ(manager, session->uzarvoTunnelManager());
}

TEST_F(ZarvoSessionTest, SharedSecretsAndAbortsNeedAClientPeer)
{
    const auto session = ZarvoSession::create();
    // The elements not listed are zero: each array is three given bytes and thirteen zeros, and
    // the comparisons below cover all sixteen.
    const std::array<uint8_t, 16> keyId = {1, 2, 3};
    const std::array<uint8_t, 16> key = {9, 8, 7};
    // The secret is kept by the client peer, so before a login there is nowhere to put it and the
    // call fails.
    EXPECT_FALSE(session->setLocalSharedSecret("dev1", keyId.data(), key.data()));
    EXPECT_FALSE(session->abortPendingConnection(7));
    EXPECT_TRUE(log_.contains("Abort invoked on inactive session"));

    int code = 0;
    ASSERT_TRUE(login(*session, profile, password, code)) << code;
    EXPECT_TRUE(session->setLocalSharedSecret("dev1", keyId.data(), key.data()));
    const auto stored = session->getClientPeer()->getSharedKey("dev1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(keyId, stored->keyId);
    EXPECT_EQ(key, stored->key);
    // With no connect pending the client peer has nothing to abort, yet the
    // request reaches it.
    EXPECT_TRUE(session->abortPendingConnection(7));
    EXPECT_TRUE(log_.contains("CP: aborting pending connection on cp instance "));
}

TEST_F(ZarvoSessionTest, TheDeviceConnectionCacheIsMadeOnFirstAskAndDroppedByAClear)
{
    const auto session = ZarvoSession::create();
    const auto cache = session->uzarvoConnectionManager();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache, session->uzarvoConnectionManager());
    const auto connection = scriptedDeviceConnection(boost::make_shared<ScriptedFraming>());
    cache->addConnection("dev1", connection);

    session->clearConnections();
    const auto fresh = session->uzarvoConnectionManager();
    // The clear gives up the whole cache object instead of emptying it. The old one is still held
    // here, so the new one cannot have the same address by chance.
    EXPECT_NE(cache, fresh);
    EXPECT_FALSE(fresh->getConnection("dev1"));
}

TEST_F(ZarvoSessionTest, AFailedKeyCheckShowsOnlyTheStartOfTheKey)
{
    const auto session = ZarvoSession::create();
    const std::string token = session->getSessionKey();
    EXPECT_TRUE(session->checkSessionKey(token));
    EXPECT_FALSE(session->checkSessionKey("offered"));
    const auto lines = log_.linesContaining("session key check failed ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("session key check failed " + token.substr(0, 4) + "... != offered"));
    // Four characters may be shown and a fifth may not: a token that starts "abcdE" is logged as
    // "abcd..." and "abcdE" must not occur in the line.
    EXPECT_EQ(std::string::npos, lines[0].find(token.substr(0, 5)));
    EXPECT_TRUE(session->htmlDDManager());
}

} // namespace
} // namespace zarvo
