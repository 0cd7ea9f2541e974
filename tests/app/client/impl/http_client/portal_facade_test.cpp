/*
 * Checks the portal client's sign-up, password reset and certificate enrolment of users and
 * devices against a scripted HTTPS portal. A test sets the reply for a path, calls a PortalFacade
 * and compares the result, event code and message, and where it matters the recorded request, the
 * log and the files of the certificate store. Replies are lines of text that start with a status
 * code, where 0 means success. The portal runs for a whole suite, so beginTest() has to point it
 * at the data directory of the current test before anything is scripted.
 */
#include "app/client/impl/http_client/portal_facade.h"

#include "base/environment.h"
#include "base/log.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/scripted_portal.h"
#include "support/sockets_test_config.h"
#include "support/test_util.h"
#include "util/event.h"
#include "util/http_utils.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace zarvo {
namespace {

namespace fs = boost::filesystem;
using zarvo_test::ScriptedPortal;

const std::string signupPath = "/service/signup";
const std::string resetPath = "/reset/";
const std::string userPath = "/service/register";
const std::string devicePath = "/service/device";
// The address and the password hold characters with a meaning in a form: a bare "&" would start a
// new field and a bare "+" would be read as a space.
const std::string email = "a+b@zarvo.invalid";
const std::string password = "p w+d&x";

// One running portal for the suite; each test has its own data directory,
// which trusts the portal's CA.
class PortalFacadeTest : public ::testing::Test
{
protected:
    // Runs once for PortalFacadeTest and again for the derived PortalEnrolmentTest, which is a
    // suite of its own. Both use the same static members, so the portal of one suite must be gone
    // before the next is made. The start result is kept here and checked in SetUp(), where a
    // failure is reported for the test with its reason.
    static void SetUpTestSuite()
    {
        zarvo_test::readTestConfiguration("logSetting=*.trace\n");
        portal_ = new ScriptedPortal;
        portalStarted_ = portal_->start();
    }

    static void TearDownTestSuite()
    {
        delete portal_;
        portal_ = nullptr;
    }

    void SetUp() override
    {
        // After a fatal failure in SetUp() gtest skips the test body, so no test talks to a portal
        // that did not start.
        ASSERT_TRUE(portalStarted_) << portal_->startFailure();
        portal_->beginTest(dataDir_.path());
    }

    // The environment belongs to the process and outlives the test, so it must not go on naming
    // this test's directory.
    void TearDown() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    // The files of one part of the store ("users", "devices") with the
    // extension (every file for an empty one), in byte order.
    std::vector<std::string> storeFiles(const std::string& part, const std::string& extension) const
    {
        // The directory has to exist, as the iterator throws otherwise. It yields names in no
        // fixed order, so they are sorted to make two lists comparable. Just the last extension
        // counts: "camera-7.zarvo.invalid.key" matches ".key".
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dataDir_.file(part)))
            if (extension.empty() || entry.path().extension() == extension)
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Builds one field with the program's own encoder. The sign-up and reset tests spell out
    // encoded bodies literally, so the encoding itself is checked there.
    static std::string form(const std::string& name, const std::string& value)
    {
        return name + "=" + HttpUtils::urlencode(value);
    }

    static ScriptedPortal* portal_;
    static bool portalStarted_;
    ConfigurationTestDir dataDir_;
    LogCapture log_;
};

ScriptedPortal* PortalFacadeTest::portal_ = nullptr;
bool PortalFacadeTest::portalStarted_ = false;

// ------------------------------------------------------------ sign-up

TEST_F(PortalFacadeTest, SignupPostsAnEncodedForm)
{
    // The reply stays in force until the path is scripted again, so it answers both calls below.
    portal_->script(signupPath, 200, "0\nWelcome\n");
    int eventCode = 0;
    std::string message;
    ASSERT_TRUE(PortalFacade(portal_->host()).signup(email, password, eventCode, message, "ab+cd ef"));
    // An empty session id leaves the field out of the body altogether, rather than sending
    // "sessionid=" with no value.
    ASSERT_TRUE(PortalFacade(portal_->host()).signup(email, password, eventCode, message, ""));

    const std::vector<ScriptedPortal::Request> requests = portal_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, signupPath);
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].userAgent.substr(0, 6), "Zarvo ");
    // A space becomes %20 and a plus sign %2B, so no bare "+" is left for the portal to interpret.
    EXPECT_EQ(requests[0].body, "email=a%2Bb%40zarvo.invalid&password=p%20w%2Bd%26x&sessionid=ab%2Bcd%20ef")
        << "the session id is encoded like every value";
    EXPECT_EQ(requests[1].body, "email=a%2Bb%40zarvo.invalid&password=p%20w%2Bd%26x");
}

TEST_F(PortalFacadeTest, SignupRepliesGiveResultEventCodeAndMessage)
{
    // Stands in the message before the call, so a row expecting it proves that signup() wrote no
    // message.
    const std::string untouched = "(untouched)";
    // The rows pair a reply with what signup() makes of it. The event code is INTERNAL_ERROR even
    // for an accepted sign-up, so a caller has to go by the result. Lines end at a line feed
    // alone: "0\r\n" gives the status "0\r", which is malformed, though "0" would be a success.
    // Empty lines before the message are skipped, so "0\n\n\nHi\n" gives "Hi". For HTTP 404 and
    // 500 the body is ignored, even one that reads like a success.
    struct Row
    {
        const char* what;
        int httpStatus;
        std::string body;
        bool result;
        int eventCode;
        std::string message;
        // Left empty where the row makes no claim about the log.
        std::string logged;
    } rows[] = {
        {"accepted", 200, "0\nWelcome aboard\n", true, Event::INTERNAL_ERROR, "Welcome aboard",
         "Successfully requested account creation for user " + email},
        {"empty lines before the message", 200, "0\n\n\nHi\n", true, Event::INTERNAL_ERROR, "Hi", ""},
        {"portal error", 200, "1\nTry later\n", false, Event::INTERNAL_ERROR, "Try later",
         "Sign up failed - portal error code 1 (zarvo ec 2000025): Try later"},
        {"invalid address", 200, "2\nBad address\n", false, Event::INVALID_EMAIL_ADDRESS, "Bad address",
         "Sign up failed - portal error code 2 (zarvo ec 2000051): Bad address"},
        {"address in use", 200, "3\nIn use\n", false, Event::EMAIL_ADDRESS_IN_USE, "In use", ""},
        {"system error 4", 200, "4\nDown\n", false, Event::SYSTEM_ERROR, "Down", ""},
        {"system error 5", 200, "5\nDown\n", false, Event::SYSTEM_ERROR, "Down", ""},
        {"unknown status", 200, "7\nOdd\n", false, Event::INTERNAL_ERROR, "Odd", "Unexpected error 7 from server: Odd"},
        {"negative status", 200, "-1\nOdd\n", false, Event::INTERNAL_ERROR, "Odd",
         "Unexpected error -1 from server: Odd"},
        {"carriage return", 200, "0\r\nHello\r\n", false, Event::PORTAL_LOGIN_FAILURE, untouched,
         "Malformed status code from server: 0\r"},
        {"line feeds only", 200, "\n\n\n", false, Event::PORTAL_LOGIN_FAILURE, untouched,
         "Malformed status code from server: "},
        {"no message", 200, "3\n", false, Event::EMAIL_ADDRESS_IN_USE, "", ""},
        {"empty body", 200, "", false, Event::INTERNAL_ERROR, "Empty response from server.",
         "parse failed: Empty response from server."},
        {"not found", 404, "0\nWelcome\n", false, Event::INTERNAL_ERROR, "Empty response from server.", ""},
        {"server error", 500, "0\nWelcome\n", false, Event::INTERNAL_ERROR, "Empty response from server.", ""},
    };
    for (const Row& row : rows) {
        portal_->script(signupPath, row.httpStatus, row.body);
        // Without this, a line logged for an earlier row could satisfy the check of this one.
        log_.clear();
        int eventCode = 0;
        std::string message = untouched;
        EXPECT_EQ(PortalFacade(portal_->host()).signup(email, password, eventCode, message, ""), row.result)
            << row.what;
        EXPECT_EQ(eventCode, row.eventCode) << row.what;
        EXPECT_EQ(message, row.message) << row.what;
        if (!row.logged.empty()) {
            EXPECT_TRUE(log_.contains(row.logged)) << row.what << ": " << ::testing::PrintToString(log_.lines());
        }
    }
}

TEST_F(PortalFacadeTest, SignupWithoutAPortalIsNotAnswered)
{
    // A free port has no listener, so the connection fails. The caller sees the same event code
    // and message as for an empty reply.
    const std::string host = "127.0.0.1:" + std::to_string(ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp));
    int eventCode = 0;
    std::string message;
    EXPECT_FALSE(PortalFacade(host).signup(email, password, eventCode, message, ""));
    EXPECT_EQ(eventCode, Event::INTERNAL_ERROR);
    EXPECT_EQ(message, "Empty response from server.");
}

// ------------------------------------------------------------ password reset

// A password reset only asks the portal: what becomes of the local profile
// is the caller's choice, whatever the portal answers.
TEST_F(PortalFacadeTest, PasswordResetOnlyAsksThePortal)
{
    // 0 is no HTTP status, so it can mark the row whose request goes to a port without a listener.
    const int unreachable = 0;
    // The HTTP status alone decides the result: 200 and 204 both succeed, and the body is empty in
    // each row.
    struct Row
    {
        const char* what;
        int httpStatus; // unreachable: nothing listens
        bool result;
    } rows[] = {
        {"unreachable", unreachable, false}, {"refused", 500, false},           {"not found", 404, false},
        {"accepted", 200, true},             {"accepted without body", 204, true},
    };
    const std::string nobody =
        "127.0.0.1:" + std::to_string(ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp));
    CertificateStore store(dataDir_.path());
    // Puts a profile in the store, so that a reset that touched it would show in the id count or
    // the file names below.
    ASSERT_EQ(CertListUser(store, true).createSelfSignedKeyPair("", email, password, true), CertFileCache::CFC_OK);
    const std::vector<std::string> files = storeFiles("users", "");
    for (const Row& row : rows) {
        if (row.httpStatus != unreachable)
            portal_->script(resetPath, row.httpStatus, "");
        // The portal goes on recording across the rows, so the count below is right only if it
        // starts at zero for each.
        portal_->clearRequests();
        log_.clear();
        const std::string host = row.httpStatus == unreachable ? nobody : portal_->host();
        EXPECT_EQ(PortalFacade(host).requestPasswordReset(email), row.result) << row.what;

        std::vector<std::string> ids;
        EXPECT_EQ(CertListUser(store, true).listIds(ids), 1u) << row.what;
        EXPECT_EQ(storeFiles("users", ""), files) << row.what;
        // Expected for the unreachable portal too, so this log line tells that a request was
        // tried, not that it arrived.
        EXPECT_TRUE(log_.contains("Sent password reset request for user " + email + " to https://" + host +
                                  resetPath))
            << row.what;
        const std::vector<ScriptedPortal::Request> requests = portal_->requests();
        // Fatal, because the lines below index the first request; the unreachable row has none and
        // leaves the loop body early.
        ASSERT_EQ(requests.size(), row.httpStatus == unreachable ? 0u : 1u) << row.what;
        if (requests.empty())
            continue;
        EXPECT_EQ(requests[0].path, resetPath);
        EXPECT_EQ(requests[0].body, "email=a%2Bb%40zarvo.invalid");
    }
}

// The reset needs no profile in the store: the request goes out and its answer counts all the
// same.
TEST_F(PortalFacadeTest, AnAcceptedPasswordResetWithoutLocalProfileSucceeds)
{
    portal_->script(resetPath, 200, "");
    EXPECT_TRUE(PortalFacade(portal_->host()).requestPasswordReset(email));
    EXPECT_EQ(portal_->requests().size(), 1u);
}

// ------------------------------------------------------------ enrolment

enum class Producer { token, existingUser };

struct Enrolment
{
    bool result = false;
    // Starts at -1, so an expected 0 proves that the facade set the code.
    int eventCode = -1;
    std::string message;
};

class PortalEnrolmentTest : public PortalFacadeTest
{
protected:
    // Runs either kind of enrolment. With a token, keyPassword protects the new key and is also
    // sent as the form's password. For an existing user it protects the key alone, and the fixed
    // "portal pw" is sent instead. earlierProfile has an effect for an existing user only; the
    // token call does not take it.
    Enrolment enrol(Producer producer, const std::string& keyPassword = password,
                    PortalFacade::EarlierProfile earlierProfile = PortalFacade::EarlierProfile::replace)
    {
        Enrolment outcome;
        PortalFacade facade(portal_->host());
        outcome.result = producer == Producer::token
                             ? facade.createClientProfile(email, keyPassword, "tok/en=1", outcome.eventCode,
                                                          outcome.message)
                             : facade.createClientProfileExistingUser(email, keyPassword, "portal pw",
                                                                      outcome.eventCode, outcome.message,
                                                                      earlierProfile);
        return outcome;
    }

    // The profile of `email`, readable with the key password.
    bool profileStored(const std::string& keyPassword = password)
    {
        // Opens the store anew, so the answer comes from what the enrolment left in the data
        // directory and not from objects the facade used.
        CertificateStore store(dataDir_.path());
        CertListUser users(store, true);
        int eventCode = 0;
        return users.getCertificate(email, keyPassword, eventCode, true) != nullptr;
    }

    // Each enrolment makes its own request, whose text a test cannot know beforehand. It is taken
    // out of the body here and encoded back in when the whole body is compared.
    static std::string csrOf(const std::string& body)
    {
        HttpUtils::ParameterMap fields;
        HttpUtils::parseQueryString(body, fields, true);
        return fields["csr"];
    }
};

TEST_F(PortalEnrolmentTest, TokenEnrolmentStoresTheSignedCertificateWithItsKey)
{
    // The portal puts a certificate for the submitted request in place of {CERT}; it fits the key
    // made by the client, or profileStored() below could not succeed.
    portal_->script(userPath, 200, "0\nSigned\n{CERT}");
    const Enrolment outcome = enrol(Producer::token);
    ASSERT_TRUE(outcome.result) << outcome.message << ::testing::PrintToString(log_.lines());
    EXPECT_EQ(outcome.eventCode, 0);
    EXPECT_TRUE(profileStored()) << "stored under the id the certificate names, with its key";
    EXPECT_TRUE(storeFiles("users", ".tpk").empty()) << "the pending key became the key";
    EXPECT_EQ(storeFiles("users", ".key").size(), 1u);

    const std::vector<ScriptedPortal::Request> requests = portal_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, userPath);
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    const std::string csr = csrOf(requests[0].body);
    // rfind() from position 0 can match at the very start only, so this is a "starts with" check.
    EXPECT_EQ(csr.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u) << requests[0].body;
    // Compares the whole body, so the order of the fields counts and an additional field would
    // fail the test.
    EXPECT_EQ(requests[0].body, form("password", password) + "&" + form("token", "tok/en=1") + "&" +
                                    form("email", email) + "&" + form("csr", csr));
}

TEST_F(PortalEnrolmentTest, ExistingUserEnrolmentKeepsThePortalPasswordOutOfTheLog)
{
    // Turns on the level at which the submitted form is logged. If it were off, finding no
    // password in the log would prove nothing.
    Log::enableEnum(Log::APP, LogMask::user3, __FILE__, __LINE__);
    portal_->script(userPath, 200, "0\nSigned\n{CERT}\n");
    const Enrolment outcome = enrol(Producer::existingUser, "key secret");
    // Comes before the first ASSERT, which would leave the function on failure and keep the level
    // enabled for the tests that follow.
    Log::disableEnum(Log::APP, LogMask::user3, __FILE__, __LINE__);
    ASSERT_TRUE(outcome.result) << outcome.message << ::testing::PrintToString(log_.lines());
    EXPECT_TRUE(profileStored("key secret")) << "the key password protects the key";

    const std::vector<ScriptedPortal::Request> requests = portal_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string csr = csrOf(requests[0].body);
    EXPECT_EQ(requests[0].body, "password=portal%20pw&" + form("email", email) + "&" + form("csr", csr));
    EXPECT_TRUE(log_.contains("Submitting CSR: [password=***&" + form("email", email) + "&"))
        << ::testing::PrintToString(log_.lines());
    // The password is looked for in both its encoded and its plain form, as either would give it
    // away.
    EXPECT_FALSE(log_.contains("portal%20pw"));
    EXPECT_FALSE(log_.contains("portal pw"));
}

TEST_F(PortalEnrolmentTest, FailuresLeaveNoPendingKeyAndSayWhy)
{
    // Has the begin and end markers, so it is recognised as a certificate and fails only when it
    // is saved. The row with a bare "BEGIN CERTIFICATE" fails one step earlier, at extraction.
    const std::string badCert = "0\nSigned\n-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    // The rows stop the enrolment at different steps, and the event code depends on the step and
    // the producer. A lone "0\n" is a signing error with a token but a login failure for an
    // existing user. "0\nSigned\n" has 2 of the 3 fields needed. Status 17 fails even when a
    // certificate follows, and HTTP 500 fails although the body looks like a success.
    struct Row
    {
        const char* what;
        Producer producer;
        int httpStatus;
        std::string body;
        int eventCode;
        std::string message;
        std::string logged;
    } rows[] = {
        {"one line, token", Producer::token, 200, "0\n", Event::CERT_SIGNING_ERROR,
         "The signing server returned a malformed response (missing header - only found 1 fields)", "parseResponse failed: "},
        {"one line, existing user", Producer::existingUser, 200, "0\n", Event::PORTAL_LOGIN_FAILURE,
         "The signing server returned a malformed response (missing header - only found 1 fields)", ""},
        {"error code, token", Producer::token, 200, "17\nNo such token\n", Event::CERT_SIGNING_ERROR,
         "The server operation failed: No such token (error code 17)", ""},
        {"error code, existing user", Producer::existingUser, 200, "17\nWrong password\n{CERT}",
         Event::PORTAL_LOGIN_FAILURE, "The server operation failed: Wrong password (error code 17)", ""},
        {"two lines", Producer::existingUser, 200, "0\nSigned\n", Event::PORTAL_LOGIN_FAILURE,
         "The signing server returned a malformed response (expected 3 fields, got 2)", ""},
        {"no certificate line", Producer::existingUser, 200, "0\nSigned\nBEGIN CERTIFICATE\n",
         Event::CERT_SIGNING_ERROR,
         "The signing server returned a malformed response (missing certificate): [0\nSigned\nBEGIN CERTIFICATE\n]",
         "extractCert failed: "},
        {"unreadable certificate", Producer::token, 200, badCert, Event::CERT_SAVING_ERROR,
         "Could not save signed certificate (detailed error is 1)", "saveCert failed: "},
        {"empty reply", Producer::token, 200, "", Event::CERT_SIGNING_ERROR, "Empty response from server.",
         "parse failed: Empty response from server."},
        {"HTTP 500", Producer::existingUser, 500, "0\nSigned\n{CERT}", Event::CERT_SIGNING_ERROR,
         "Error submitting certificate request", "submitRequest failed: Error submitting certificate request"},
    };
    for (const Row& row : rows) {
        portal_->script(userPath, row.httpStatus, row.body);
        log_.clear();
        const Enrolment outcome = enrol(row.producer);
        EXPECT_FALSE(outcome.result) << row.what;
        EXPECT_EQ(outcome.eventCode, row.eventCode) << row.what;
        EXPECT_EQ(outcome.message, row.message) << row.what;
        // The rows share one data directory, so a file left behind by any of them would fail the
        // checks of that row at once. No certificate or finished key may appear either.
        EXPECT_TRUE(storeFiles("users", ".tpk").empty()) << row.what;
        EXPECT_TRUE(storeFiles("users", ".crt").empty()) << row.what;
        EXPECT_TRUE(storeFiles("users", ".key").empty()) << row.what;
        if (!row.logged.empty()) {
            EXPECT_TRUE(log_.contains(row.logged)) << row.what << ": " << ::testing::PrintToString(log_.lines());
        }
    }
}

// A profile already stored for the e-mail is replaced, or kept aside, and
// either only once the portal has signed: a refusal leaves it working.
TEST_F(PortalEnrolmentTest, AnEarlierProfileIsReplacedOrSetAsideOnlyOnceThePortalSigned)
{
    using EarlierProfile = PortalFacade::EarlierProfile;
    const struct
    {
        const char* what;
        EarlierProfile earlierProfile;
        // Chooses the portal's reply and also the expected result and the password that must work
        // afterwards.
        bool signs;
        size_t setAside; // copies of the earlier certificate and key kept aside
    } rows[] = {
        {"replace, signed", EarlierProfile::replace, true, 0},
        {"replace, refused", EarlierProfile::replace, false, 0},
        {"set aside, signed", EarlierProfile::setAside, true, 1},
        {"set aside, refused", EarlierProfile::setAside, false, 0},
    };
    for (const auto& row : rows) {
        // A directory for each row, so that copies set aside in one row are not counted in the
        // next. The portal has to be pointed at it before the store is used.
        ConfigurationTestDir data;
        portal_->beginTest(data.path());
        CertificateStore store(data.path());
        ASSERT_EQ(CertListUser(store, true).createSelfSignedKeyPair("", email, "old key pw", true),
                  CertFileCache::CFC_OK)
            << row.what;
        // The store writes "@" as "_at_" in its file names. The key is read before the enrolment,
        // to be compared with the copy set aside.
        const std::string earlierKey = readFile(data.file("users/a+b_at_zarvo.invalid.key"));
        portal_->script(userPath, 200, row.signs ? "0\nSigned\n{CERT}" : "17\nWrong password\n");
        EXPECT_EQ(enrol(Producer::existingUser, "new key pw", row.earlierProfile).result, row.signs) << row.what;

        int eventCode = 0;
        // After a signature the new key password must open the profile; after a refusal the old
        // one must, which shows that the earlier certificate and key are still in place.
        const std::string working = row.signs ? "new key pw" : "old key pw";
        EXPECT_TRUE(CertListUser(store, true).getCertificate(email, working, eventCode, true)) << row.what;
        std::vector<std::string> crtCopies, keyCopies;
        for (const fs::directory_entry& entry : fs::directory_iterator(data.file("users"))) {
            const std::string name = entry.path().filename().string();
            if (name.find(".crt-reset-") != std::string::npos)
                crtCopies.push_back(name);
            if (name.find(".key-reset-") != std::string::npos)
                keyCopies.push_back(name);
        }
        EXPECT_EQ(crtCopies.size(), row.setAside) << row.what;
        // Fatal, because keyCopies[0] is read below when a copy is expected.
        ASSERT_EQ(keyCopies.size(), row.setAside) << row.what;
        if (row.setAside != 0) {
            // The same bytes mean that the copy is the earlier key itself, still protected by the
            // old password.
            EXPECT_EQ(readFile(data.file("users/" + keyCopies[0])), earlierKey) << row.what;
        }
    }
    // The directories of the rows are gone by now, so the portal is turned back to the one that
    // lives as long as the test.
    portal_->beginTest(dataDir_.path());
}

TEST_F(PortalEnrolmentTest, EmptyKeyPasswordSendsNothing)
{
    // A reply that would lead to success is ready, so the failure must come from the client before
    // it sends anything.
    portal_->script(userPath, 200, "0\nSigned\n{CERT}");
    for (Producer producer : {Producer::token, Producer::existingUser}) {
        const Enrolment outcome = enrol(producer, "");
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.eventCode, Event::CERT_CREATION_ERROR);
        EXPECT_EQ(outcome.message, "Could not create certificate signing request (detailed error is 12)");
    }
    EXPECT_TRUE(log_.contains("createCsr failed: Could not create certificate signing request"));
    // Checked after both producers have run, so neither of them may have reached the portal.
    EXPECT_TRUE(portal_->requests().empty());
    EXPECT_TRUE(storeFiles("users", ".tpk").empty());
}

TEST_F(PortalEnrolmentTest, DeviceEnrolmentStoresTheCertificateUnderTheNameThePortalGave)
{
    // A device reply has five lines where a user's has three: status, message, host name, a line
    // the client does not use, and the certificate.
    portal_->script(devicePath, 200, "0\nRegistered\ncamera-7.zarvo.invalid\nunused\n{CERT}");
    std::string hostName;
    int eventCode = -1;
    std::string message;
    ASSERT_TRUE(PortalFacade(portal_->host())
                    .createDevice(email, "key pw", "portal pw", "Garden camera", hostName, eventCode, message))
        << message << ::testing::PrintToString(log_.lines());
    EXPECT_EQ(eventCode, 0);
    EXPECT_EQ(hostName, "camera-7.zarvo.invalid");
    // The files are named after the host name in the reply, although the request named the e-mail
    // address; the client learns the name only from the portal.
    EXPECT_TRUE(fs::exists(dataDir_.file("devices/camera-7.zarvo.invalid.crt")));
    EXPECT_TRUE(fs::exists(dataDir_.file("devices/camera-7.zarvo.invalid.key")));
    EXPECT_TRUE(storeFiles("devices", ".tpk").empty());

    const std::vector<ScriptedPortal::Request> requests = portal_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, devicePath);
    const std::string csr = csrOf(requests[0].body);
    // Here the portal password is sent, while the key password does not appear in the body at all.
    EXPECT_EQ(requests[0].body, "operation=create_notoken&password=portal%20pw&" + form("email", email) +
                                    "&description=Garden%20camera&" + form("csr", csr));
}

TEST_F(PortalEnrolmentTest, DeviceReplyWithoutCertificateFailsAsRegistrationError)
{
    // Status, message and host name make 3 fields of the 5 needed, and the error text quotes both
    // numbers.
    portal_->script(devicePath, 200, "0\nRegistered\ncamera-7.zarvo.invalid\n");
    std::string hostName = "(none)";
    int eventCode = -1;
    std::string message;
    EXPECT_FALSE(PortalFacade(portal_->host())
                     .createDevice(email, "key pw", "portal pw", "Garden camera", hostName, eventCode, message));
    EXPECT_EQ(eventCode, Event::DEVICE_REGISTRATION_FAILED);
    EXPECT_EQ(message, "The signing server returned a malformed response (expected 5 fields, got 3)");
    // The reply did contain a host name, but the caller's variable keeps its value when the
    // registration fails.
    EXPECT_EQ(hostName, "(none)");
    EXPECT_TRUE(storeFiles("devices", ".tpk").empty());
}

} // namespace
} // namespace zarvo
