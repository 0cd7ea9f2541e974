// Profiles and accounts through the portal: enrolment, sign-up and password
// reset through the C API against a scripted HTTPS portal on loopback.
#include "app/client/api/zarvo_client_api.h"

#include "support/configuration_test_dir.h"
#include "support/scripted_portal.h"
#include "support/sockets_test_config.h"
#include "support/startup_external_peer.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zarvo {
namespace {

const char email[] = "a@zarvo.invalid";

class ZarvoClientPortalTest : public ::testing::Test
{
protected:
    // This runs once ahead of the first test of the suite, so the settings are read before any
    // start-up in SetUp.
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("disableLocalDiscovery=1\n"); }

    void SetUp() override
    {
        // The portal has to listen first, because its port goes into the urlPortalDomain option at
        // the end of this method.
        ASSERT_TRUE(portal_.start()) << portal_.startFailure();
        portal_.trustIn(dataDir_.path());
        ::setenv("HOME", dataDir_.path().c_str(), 1);
        ASSERT_EQ(ZARVO_OK, zarvoStartup(dataDir_.path().c_str()));
        // The portal host is the two parts joined by ".".
        ASSERT_EQ(ZARVO_OK, zarvoSetOption("urlPortalHostName", "127.0.0"));
        ASSERT_EQ(ZARVO_OK, zarvoSetOption("urlPortalDomain", ("1:" + std::to_string(portal_.port())).c_str()));
    }
    void TearDown() override
    {
        // The client goes down before the portal, so the server is still there while the client
        // stops.
        EXPECT_EQ(ZARVO_OK, zarvoShutdown());
        portal_.stop();
    }

    zarvo_test::ScriptedPortal portal_;
    ConfigurationTestDir dataDir_;
};

TEST_F(ZarvoClientPortalTest, SignupStatuses)
{
    // The number on the first line of the body decides, not the HTTP status: all rows are answered
    // with 200, yet 3 gives ZARVO_EMAIL_IN_USE and a body without any number gives ZARVO_FAILED.
    const struct
    {
        const char* body;
        zarvo_status status;
    } rows[] = {{"0\nWelcome\n", ZARVO_OK}, {"3\nIn use\n", ZARVO_EMAIL_IN_USE}, {"", ZARVO_FAILED}};
    for (const auto& row : rows) {
        portal_.script("/service/signup", 200, row.body);
        EXPECT_EQ(row.status, zarvoSignup(email, "pw")) << row.body;
    }
    EXPECT_EQ("/service/signup", portal_.requests().at(0).path);
}

// The application's reset keeps the profile's files aside, where no login
// finds them: the old key may be the user's only copy of something.
TEST_F(ZarvoClientPortalTest, AnEnrolmentMakesAProfileThatAResetSetsAside)
{
    portal_.script("/service/register", 200, "0\nSigned\n{CERT}");
    ASSERT_EQ(ZARVO_OK, zarvoCreateProfile(email, "pw"));
    char* profile = nullptr;
    ASSERT_EQ(ZARVO_OK, zarvoLookupExistingProfile(&profile));
    EXPECT_STREQ(email, profile);
    zarvoFree(profile);
    // An enrolment that the portal answers with 500 reports the signing failure. It must leave no
    // extra files behind either, since exactly two are counted in the directory below.
    portal_.script("/service/register", 500, "");
    EXPECT_EQ(ZARVO_PORTAL_SIGNING_FAILED, zarvoCreateProfile(email, "pw"));

    portal_.script("/reset/", 200, "");
    EXPECT_EQ(ZARVO_OK, zarvoResetAccountPassword(email));
    EXPECT_EQ(ZARVO_NO_PROFILE_FOUND, zarvoLookupExistingProfile(&profile));
    std::vector<std::string> kept;
    for (const auto& entry : boost::filesystem::directory_iterator(dataDir_.file("users")))
        kept.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order. After sorting, the ".crt" name comes before the
    // ".key" name, which the two index checks rely on.
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(2u, kept.size()) << ::testing::PrintToString(kept);
    // Searching backwards from position 0 can only match at the start, so a result of 0 means
    // "begins with". What follows "-reset-" is left open. The "@" of the address appears as "_at_"
    // in the file name.
    EXPECT_EQ(0u, kept[0].rfind("a_at_zarvo.invalid.crt-reset-", 0)) << kept[0];
    EXPECT_EQ(0u, kept[1].rfind("a_at_zarvo.invalid.key-reset-", 0)) << kept[1];
    // Without a local profile the reset still succeeds.
    EXPECT_EQ(ZARVO_OK, zarvoResetAccountPassword(email));
}

TEST_F(ZarvoClientPortalTest, AResetThatDidNotHappenKeepsTheProfile)
{
    // A self-signed profile needs no scripted answer, so the only portal traffic set up in this
    // test is for the reset.
    ASSERT_EQ(ZARVO_OK, zarvoCreateSelfSignedProfile(email, "pw"));
    // No HTTP status is 0, so the value can mark the row that has no server.
    const int unreachable = 0;
    const struct
    {
        const char* what;
        int httpStatus; // unreachable: nothing listens, so it comes last
    } rows[] = {{"refused", 500}, {"not found", 404}, {"unreachable", unreachable}};
    for (const auto& row : rows) {
        if (row.httpStatus == unreachable) {
            const uint16_t nobody = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
            ASSERT_EQ(ZARVO_OK, zarvoSetOption("urlPortalDomain", ("1:" + std::to_string(nobody)).c_str()));
        } else {
            portal_.script("/reset/", row.httpStatus, "");
        }
        EXPECT_EQ(ZARVO_FAILED, zarvoResetAccountPassword(email)) << row.what;
        // The lookup after each failed reset shows that the files are set aside only once the
        // portal has accepted the reset.
        char* profile = nullptr;
        ASSERT_EQ(ZARVO_OK, zarvoLookupExistingProfile(&profile)) << row.what;
        EXPECT_STREQ(email, profile) << row.what;
        zarvoFree(profile);
    }
}

// There is no fixture here, so the client is not started. The null checks still answer with
// ZARVO_ILLEGAL_PARAMETER, which shows that parameters are checked before the started state; only
// complete calls get ZARVO_NOT_STARTED.
TEST(ZarvoClientPortalCallsTest, NullsAndBeforeStartUp)
{
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoCreateProfile(nullptr, "pw"));
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoCreateProfile(email, nullptr));
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoSignup(nullptr, "pw"));
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoSignup(email, nullptr));
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoResetAccountPassword(nullptr));
    EXPECT_EQ(ZARVO_NOT_STARTED, zarvoCreateProfile(email, "pw"));
    EXPECT_EQ(ZARVO_NOT_STARTED, zarvoSignup(email, "pw"));
    EXPECT_EQ(ZARVO_NOT_STARTED, zarvoResetAccountPassword(email));
}

} // namespace
} // namespace zarvo
