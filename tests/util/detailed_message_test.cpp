/*
 * Pins the titles and HTML bodies that detailedMessage builds from an error code, an email
 * address, a support text and a detail. The fixture loads a configuration first, because its ports
 * and URL scheme turn up in some of the texts. One table walks through the different shapes a body
 * can take, with empty and filled details; a second test puts markup characters into the detail
 * and the email; a last table runs a long list of codes against one fixed set of arguments. Both
 * tables compare whole strings, so changing a message's wording, spacing or punctuation means
 * changing its rows here as well.
 */
#include "util/detailed_message.h"

#include "support/sockets_test_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zarvo::detailedMessage;

// Ready-made markup that goes into the bodies unchanged, in contrast to the detail, which gets
// escaped. The rows for 1000016 and 2000005 would fail if its tags were turned into entities. Not
// every message that speaks of support uses it: the bodies for 0 and 2000025 end in the bare word.
const char kSupport[] = "<a href=\"zarvo://self/report\">support</a>";

// Holds no per-test state: its members are static, and what the tests share is the configuration
// read once for the suite. The tests only read from it, so they can run in any order or one at a
// time through a filter.
class DetailedMessageTest : public ::testing::Test
{
protected:
    // GoogleTest runs this once, before the first test of the suite, so the configuration is in
    // place before any call to detailedMessage. A new test that needs other settings would change
    // them for the tests that run after it too.
    static void SetUpTestSuite()
    {
        // Each of these values can be found again in an expected text. controllerPort appears as
        // the UDP port and gatewayPort as the TCP port in the body for 2000049; they differ, so
        // swapping them would fail the row. urlScheme starts the reset and signup links. It is not
        // the plain zarvo used in the support link and in the details, which keeps links built
        // from the configuration apart from text that was merely passed through.
        zarvo_test::readTestConfiguration("controllerPort=6001\ngatewayPort=6002\nurlScheme=zarvotest\n");
    }

    // Carries both output strings of one call, so that a test can compare the title and the body
    // that belong together.
    struct Message
    {
        std::string title;
        std::string body;
    };
    // Fills in the support link and hides the output arguments, leaving the three inputs that
    // vary. Mind the order: email and detail are neighbours here but stand on either side of the
    // support text in detailedMessage. They are all strings, so a mix-up still compiles and shows
    // only as a wrong message.
    static Message make(int code, const std::string& email, const std::string& detail)
    {
        // The strings start non-empty to prove that they are replaced. If a body were appended
        // instead, 1000033 would give "oldThe connection was aborted"; if it were left alone,
        // "old" would remain. Either way the comparison in the caller fails, which an empty start
        // would not reveal for appending.
        Message m{"old", "old"};
        // This has to be an EXPECT: the ASSERT macros leave the function with a bare return, which
        // does not compile where a Message is returned. After a failure the helper therefore goes
        // on and hands back whatever the strings hold. The result must be true even for a code
        // without a name, such as 1000030.
        EXPECT_TRUE(detailedMessage(code, m.title, m.body, email, kSupport, detail));
        return m;
    }
};

TEST_F(DetailedMessageTest, OneRowPerBodyKind)
{
    // A std::string is needed for the concatenations in the rows. Joining a literal to the char
    // array kSupport with + would not compile, while one std::string operand makes the whole chain
    // of + work.
    const std::string support = kSupport;
    // The rows are picked by the way the body is put together, not by code. Some bodies are fixed
    // text (1000033), some quote the detail inside a sentence (2000027), one is nothing but the
    // detail (2000030), and others bring in the support link, the configured ports or links
    // carrying the email. Several pairs show the same sentence with and without a detail: 0 and
    // 2000025 differ by ": boom", and 2000004 appears twice.
    const struct
    {
        // Used twice: as the input, and as the number in parentheses that ends the expected title.
        // When copying a row, change both.
        int code;
        const char* email;
        // What it stands for depends on the code: a request name for 2000027, a directory for
        // 2000004, a URL for 1000100. When it is empty, its surroundings must go too. So 2000004
        // reads "the data directory." with no empty quotes, and 7001 reads "STUN_WARNING." with no
        // empty parentheses, whereas 1000030 with "d" gets "(d)" after the name.
        const char* detail;
        // Compared with case, and the case is not uniform: 2000002 has "Parameter Missing" but
        // 2000030 has "Parameter missing", and 7000 and 1000033 differ in the same way. Making the
        // spelling uniform in the messages would break these rows.
        std::string title;
        std::string body;
    } rows[] = {
        {0, "", "", "Internal Error (0)",
         "An internal error occurred in the client software. See the log file for more information "
         "and please contact support"},
        {2000025, "", "boom", "Internal Error (2000025)",
         "An internal error occurred in the client software: boom. See the log file for more "
         "information and please contact support"},
        {7000, "", "", "Connection aborted (7000)", "Connection request was aborted (OPERATION_IN_PROGRESS)"},
        {1000033, "", "", "Connection Aborted (1000033)", "The connection was aborted"},
        {2000027, "", "x", "No Such Request (2000027)",
         "No definition was found for request 'x'. Please check the specified URL and/or contact your "
         "administrator to have an appropriate model file installed."},
        {2000002, "", "p", "Parameter Missing (2000002)", "The parameter 'p' was not specified in input."},
        {2000030, "", "p", "Parameter missing (2000030)", "p"},
        {1000016, "", "", "Connection problem (1000016)",
         "Could not connect to target server. Please check the following: Do you have a valid network "
         "connection? Does the target server have a valid network connection? If the problem persists, "
         "please contact " + support},
        {2000005, "", "", "Could not Create Certificate (2000005)",
         "An error occurred when creating your certificate request. Please contact " + support + "."},
        {2000004, "", "", "Could not Access Data Directory (2000004)",
         "Could not get access to the data directory. Please check that the parent directory exists "
         "and that you have write permissions to this directory. Contact " + support +
             " if everything looks ok and the problem persists."},
        {2000004, "", "/d", "Could not Access Data Directory (2000004)",
         "Could not get access to the data directory '/d'. Please check that the parent directory "
         "exists and that you have write permissions to this directory. Contact " + support +
             " if everything looks ok and the problem persists."},
        {1000100, "u@example.invalid", "zarvo://dev/x", "Login Failed (1000100)",
         "You could not be logged on to the network. Please verify that you specified an email address "
         "and password that matches your profile on the central server<p><a rel=\"external\" "
         "href=\"zarvotest://self/reset?email=u%40example.invalid\">Forgot your password</a>? Or maybe "
         "you haven't created an account yet? <a rel=\"external\" "
         "href=\"zarvotest://self/install/signup?email=u%40example.invalid&url=zarvo%3A%2F%2Fdev%2Fx\">"
         "Create account</a> - it's free!</p>"},
        {2000052, "u@example.invalid", "", "Email address in use (2000052)",
         "The email address you specified is already in use. If you have previously registered using "
         "this address, you may <a rel=\"external\" "
         "href=\"zarvotest://self/reset?email=u%40example.invalid\">reset your password</a>."},
        {2000049, "", "", "No Internet Access (2000049)",
         "Our servers could not be reached - it is likely your firewall (for instance, in your WiFi "
         "router) that blocks access. Please check your Internet connection and/or check your firewall "
         "settings (either yourself or your IT administrator): Your firewall must allow "
         "<em>outgoing</em> Internet access to ports 6001 (UDP)  and 6002 (TCP). Or your administrator "
         "must have enabled HTTP tunnelling (you then just need TCP port 80 open for outbound access)."},
        {7001, "", "", "Unspecified error (7001)",
         "An unspecified error occurred in the client software: STUN_WARNING. Please contact " + support + "."},
        {1000030, "", "d", "Unspecified error (1000030)",
         "An unspecified error occurred in the client software: UNKNOWN (1000030) (d). Please contact " +
             support + "."},
        {2000043, "", "zarvo://self/status?id=1&x=2", "Another Request Already Active (2000043)",
         "The request could not be completed as another request is already active. You may "
         "<a rel=\"external\" href=\"zarvo://self/status?id=1&amp;x=2\">check status on (and "
         "abort)</a> that request."},
    };
    for (const auto& row : rows) {
        // Adds the code to any failure reported until the end of this iteration, including one
        // from the EXPECT_TRUE inside make. Without it a failure would name only a source line
        // that all rows share.
        SCOPED_TRACE(row.code);
        // The C strings of the row become std::string temporaries here. That conversion must not
        // be given a null pointer, so a row without an email or a detail uses "" instead.
        const Message m = make(row.code, row.email, row.detail);
        // Neither check is fatal, so one run reports a wrong title and a wrong body together and
        // then goes on to the remaining rows.
        EXPECT_EQ(row.title, m.title);
        EXPECT_EQ(row.body, m.body);
    }
}

// Covers three places where outside text ends up: between tags, as a query parameter inside a
// link, and as the whole link target. Each needs its own treatment, since entities alone would not
// keep an & from splitting a query, and percent-encoding would garble text meant to be read.
TEST_F(DetailedMessageTest, UntrustedTextsAreEscaped)
{
    // The detail contains all five characters that are rewritten: < > ' " and &. The & must be
    // handled first or in the same pass as the others; replacing it afterwards would turn a
    // finished &lt; into &amp;lt; and fail the comparison.
    const Message invalidUrl = make(2000042, "", "<script>alert('x')</script>\"&");
    // The tt tags around the URL belong to the message and stay real tags, while those inside the
    // detail become entities. Escaping the finished body instead of the detail alone would break
    // this.
    EXPECT_EQ("Could not parse the URL '<tt>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;&amp;</tt>'.",
              invalidUrl.body);

    // Only fragments are looked up here, because the rest of the long body is compared in full by
    // the table in the last test. Each find gives npos when the fragment does not occur.
    const Message host = make(1000023, "", "<img src=x onerror=y>");
    // On its own this would also pass if the detail were dropped altogether, so it needs the next
    // check beside it.
    EXPECT_EQ(std::string::npos, host.body.find("<img"));
    // The detail must be present in escaped form and within the quotes and parentheses the message
    // puts around it. The = and the spaces have no special meaning in text and stay as they are.
    EXPECT_NE(std::string::npos, host.body.find("('&lt;img src=x onerror=y&gt;')"));
    // The message's own example keeps its tag, again showing that escaping touches the inserted
    // detail and not the text around it.
    EXPECT_NE(std::string::npos, host.body.find("(e.g., <tt>http://"));

    // Both inputs carry characters that would break a link. In the email, & would start a new
    // query parameter, the quote would end the href attribute, and < and > would look like a tag.
    const Message login = make(1000101, "a&b\"<x>@example.invalid", "u\"rl&more");
    // Traced through: & becomes %26, the quote %22, < and > become %3C and %3E, and @ becomes %40.
    // The quote at the end of the searched text is the one closing the attribute, so the match
    // also proves that nothing follows the address in this link.
    EXPECT_NE(std::string::npos, login.body.find("reset?email=a%26b%22%3Cx%3E%40example.invalid\""));
    // Two kinds of & meet here. The one before url= is the separator written by the message and
    // stays raw; the one inside the detail is data and becomes %26. Encoding the assembled query
    // as a whole would destroy the separator.
    EXPECT_NE(std::string::npos,
              login.body.find("signup?email=a%26b%22%3Cx%3E%40example.invalid&url=u%22rl%26more\""));

    // For this code the detail fills the href attribute. Its leading quote would close that
    // attribute early and turn the rest into an onclick handler of the link.
    const Message href = make(2000043, "", "\" onclick=\"evil()");
    // With both quotes written as &quot; the text remains one attribute value. Letters, spaces, =
    // and parentheses are unchanged, and the final quote and > in the searched text are the
    // message's own.
    EXPECT_NE(std::string::npos, href.body.find("href=\"&quot; onclick=&quot;evil()\">"));
}

// Every named code, the LAN codes without a name and one unknown code, with
// a detail that needs escaping: each title and body stays as it is, letter
// for letter.
TEST_F(DetailedMessageTest, EveryCodeKeepsItsTitleAndBody)
{
    // Plain C strings are enough because no row joins anything: the loop passes the literal
    // "[support]" instead of the markup link, so it can be written straight into the expected
    // text. The email and detail are not columns either, as they are the same for each row. A new
    // code therefore needs just its number, its title and its body as they come out for those
    // fixed arguments.
    const struct
    {
        // The order of the rows has no effect, since each is checked by a call of its own; 1000029
        // to 1000034 simply stand after 3000000. Codes without a name have the number put in its
        // place: 1000030, 1000031 and 42 give "UNKNOWN (1000030)" and so on, followed by the
        // detail in its own parentheses.
        int code;
        // Titles can repeat, and only the number in parentheses tells them apart: 1000004, 1000010
        // and 1000015 are all "Device Unavailable". "Unspecified error" marks codes that get the
        // general sentence with their name in it, such as 7001 with STUN_WARNING.
        const char* title;
        // The one detail shows up in two encodings. In running text <d&'"> reads
        // &lt;d&amp;&#39;&quot;&gt;, while in the signup link of 1000100, 1000101, 1000103 and
        // 2000009 it reads %3Cd%26%27%22%3E. Where neither form appears, as for 7000 or 1000026,
        // the row pins that the message leaves the detail out even though one was given.
        const char* body;
    } rows[] = {
        {0, "Internal Error (0)",
         "An internal error occurred in the client software: &lt;d&amp;&#39;&quot;&gt;. See the log "
         "file for more information and please contact support"},
        {7000, "Connection aborted (7000)",
         "Connection request was aborted (OPERATION_IN_PROGRESS)"},
        {7001, "Unspecified error (7001)",
         "An unspecified error occurred in the client software: STUN_WARNING (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {7002, "Unspecified error (7002)",
         "An unspecified error occurred in the client software: UDT_SOCKET_CREATION_WARNING "
         "(&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {7003, "Request was aborted (7003)",
         "Request was explicitly aborted before response was retrieved."},
        {1000000, "Unspecified error (1000000)",
         "An unspecified error occurred in the client software: UNSPECIFIED_ERROR (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000001, "Unspecified error (1000001)",
         "An unspecified error occurred in the client software: PROGRAM_VERSION_CONFLICT "
         "(&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000002, "Unspecified error (1000002)",
         "An unspecified error occurred in the client software: PROTOCOL_VERSION_CONFLICT "
         "(&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000003, "Unspecified error (1000003)",
         "An unspecified error occurred in the client software: UDP_SOCKET_CREATION_ERROR "
         "(&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000004, "Device Unavailable (1000004)",
         "The requested device is currently not online. Make sure the device is turned on and is connected "
         "to the network."},
        {1000005, "Connection error (1000005)",
         "There was a network problem when trying to connect to remote host (CONNECTION_ERROR). This "
         "is probably related to your firewall configuration - please report this to [support] to help "
         "us improve your experience. Thanks!"},
        {1000006, "Connection error (1000006)",
         "There was a network problem when trying to connect to remote host (CONNECTION_ERROR). This "
         "is probably related to your firewall configuration - please report this to [support] to help "
         "us improve your experience. Thanks!"},
        {1000007, "Connection error (1000007)",
         "There was a network problem when trying to connect to remote host (CONNECTION_ERROR). This "
         "is probably related to your firewall configuration - please report this to [support] to help "
         "us improve your experience. Thanks!"},
        {1000008, "Unspecified error (1000008)",
         "An unspecified error occurred in the client software: FALLBACK_CONNECTION_ERROR "
         "(&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000009, "Unspecified error (1000009)",
         "An unspecified error occurred in the client software: CONNECTION_ERROR (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000010, "Device Unavailable (1000010)",
         "The requested device is currently not online. Make sure the device is turned on and is connected "
         "to the network."},
        {1000011, "Access denied (1000011)",
         "The remote computer has not granted access to you with the email address, you currently use. "
         "Please contact the device owner to be granted access to the device."},
        {1000012, "Remote peer rejected certificate (1000012)",
         "The remote device could not verify the validity of your certificate and you have hence been "
         "denied access. You may try to create a new certificate, contact the device owner and/or contact "
         "[support] to remedy this issue."},
        {1000013, "Unspecified error (1000013)",
         "An unspecified error occurred in the client software: BAD_ID_IN_SERVER_CERTIFICATE "
         "(&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000014, "Server certificate invalid (1000014)",
         "The validity of the device's certificate could not be verified. The device owner should probably "
         "install a new certificate. Also, you can contact [support] for further assistance."},
        {1000015, "Device Unavailable (1000015)",
         "The requested device is currently not online. Make sure the device is turned on and is connected "
         "to the network."},
        {1000016, "Connection problem (1000016)",
         "Could not connect to target server. Please check the following: Do you have a valid network "
         "connection? Does the target server have a valid network connection? If the problem persists, "
         "please contact [support]"},
        {1000017, "Device Connection Lost (1000017)",
         "The device lost connection to its base station - please check your network connection."},
        {1000018, "Unspecified error (1000018)",
         "An unspecified error occurred in the client software: RESSOURCE_PROBLEM (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000019, "Unspecified error (1000019)",
         "An unspecified error occurred in the client software: SYSTEM_ERROR (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000020, "Unspecified error (1000020)",
         "An unspecified error occurred in the client software: ENCRYPTION_MISMATCH (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000021, "Too many connections to micro server (1000021)",
         "The micro server could not handle the request as there are currently too many concurrent connections "
         "open to it from different clients."},
        {1000022, "Micro Server Address Mismatch (1000022)",
         "A micro server was found on the local network through a broadcast request, but it answered "
         "with an IP address that is not reachable from this workstation. The offending micro server "
         "address was &lt;d&amp;&#39;&quot;&gt;."},
        {1000023, "Not a Valid Host (1000023)",
         "The hostname specified in the URL ('&lt;d&amp;&#39;&quot;&gt;') does not denote a valid ressource "
         "(or the basestation associated with the host is not reachable). Are you sure you did not enter "
         "a ressource that should be retrieved using http (e.g., <tt>http://www.example.com</tt>)?"},
        {1000024, "Device Reboot (1000024)",
         "The requested device is currently re-establishing it's connection. Please wait 10 seconds "
         "and then try again."},
        {1000025, "Unspecified error (1000025)",
         "An unspecified error occurred in the client software: NO_RSP_FROM_SERVERPEER (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000026, "Operation Timed Out (1000026)",
         "The operation did not complete within the configured time limit"},
        {1000027, "Self-signed Certs Not Allowed (1000027)",
         "This server does not allow self-signed certificates - either install signed cert or change "
         "server configuration"},
        {1000028, "Access denied basestation (1000028)",
         "The basestation did not grant you access."},
        {1000100, "Login Failed (1000100)",
         "You could not be logged on to the network. Please verify that you specified an email address "
         "and password that matches your profile on the central server<p><a rel=\"external\" "
         "href=\"zarvotest://self/reset?email=a%26b%22%40example.invalid\">Forgot "
         "your password</a>? Or maybe you haven't created an account yet? <a rel=\"external\" "
         "href=\"zarvotest://self/install/signup?email=a%26b%22%40example.invalid&url=%3Cd%26%27%22%3E\">Create "
         "account</a> - it's free!</p>"},
        {1000101, "Login Failed (1000101)",
         "You could not be logged on to the network. Please verify that you specified an email address "
         "and password that matches your profile on the central server<p><a rel=\"external\" "
         "href=\"zarvotest://self/reset?email=a%26b%22%40example.invalid\">Forgot "
         "your password</a>? Or maybe you haven't created an account yet? <a rel=\"external\" "
         "href=\"zarvotest://self/install/signup?email=a%26b%22%40example.invalid&url=%3Cd%26%27%22%3E\">Create "
         "account</a> - it's free!</p>"},
        {1000102, "Profile Error (1000102)",
         "You could not be logged on to the network due to problems related to accessing your identity "
         "information on this machine. Please go to [support] for assistance with creating a new certificate.</p>"},
        {1000103, "Login Failed (1000103)",
         "You could not be logged on to the network. Please verify that you specified an email address "
         "and password that matches your profile on the central server<p><a rel=\"external\" "
         "href=\"zarvotest://self/reset?email=a%26b%22%40example.invalid\">Forgot "
         "your password</a>? Or maybe you haven't created an account yet? <a rel=\"external\" "
         "href=\"zarvotest://self/install/signup?email=a%26b%22%40example.invalid&url=%3Cd%26%27%22%3E\">Create "
         "account</a> - it's free!</p>"},
        {1000104, "Profile Error (1000104)",
         "You could not be logged on to the network due to problems related to accessing your identity "
         "information on this machine. Please go to [support] for assistance with creating a new certificate.</p>"},
        {2000000, "Unspecified error (2000000)",
         "An unspecified error occurred in the client software: UNSPECIFIED_APL_ERROR (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000001, "Service unavailable (2000001)",
         "Connected to device but no service available on device. Please make sure the correct software "
         "is running on the target device and it is possible to reach the forward destination (for instance, "
         "check that the Apache HTTP server running on the remote host)"},
        {2000002, "Parameter Missing (2000002)",
         "The parameter '&lt;d&amp;&#39;&quot;&gt;' was not specified in input."},
        {2000003, "Password Too Short (2000003)",
         "The specified password was too short - you need to supply at least &lt;d&amp;&#39;&quot;&gt; "
         "characters."},
        {2000004, "Could not Access Data Directory (2000004)",
         "Could not get access to the data directory '&lt;d&amp;&#39;&quot;&gt;'. Please check that "
         "the parent directory exists and that you have write permissions to this directory. Contact "
         "[support] if everything looks ok and the problem persists."},
        {2000005, "Could not Create Certificate (2000005)",
         "An error occurred when creating your certificate request. Please contact [support]."},
        {2000006, "Error Signing Certificate (2000006)",
         "An error occurred when contacting the registration server to sign your certificate. "
         "&lt;d&amp;&#39;&quot;&gt;<p>Try "
         "again by clicking the link below - if the problem persists, contact [support]."},
        {2000007, "Error Saving Certificate (2000007)",
         "An error occurred when saving your signed certificate. If the problem persists, please contact "
         "[support]."},
        {2000008, "Unspecified error (2000008)",
         "An unspecified error occurred in the client software: HTML_TEMPLATE_RENDERING_ERROR "
         "(&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000009, "Login Failed (2000009)",
         "You could not be logged on to the network. Please verify that you specified an email address "
         "and password that matches your profile on the central server<p><a rel=\"external\" "
         "href=\"zarvotest://self/reset?email=a%26b%22%40example.invalid\">Forgot "
         "your password</a>? Or maybe you haven't created an account yet? <a rel=\"external\" "
         "href=\"zarvotest://self/install/signup?email=a%26b%22%40example.invalid&url=%3Cd%26%27%22%3E\">Create "
         "account</a> - it's free!</p>"},
        {2000010, "Client error (2000010)",
         "The client could not start its proxy server. Please contact [support]."},
        {2000011, "Unspecified error (2000011)",
         "An unspecified error occurred in the client software: NETWORK_PROBED (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000012, "Client error (2000012)",
         "An error occurred in the client software when trying to handle a post request. Please contact "
         "[support]."},
        {2000013, "Client error (2000013)",
         "An error occurred in the client software when trying to handle a post request. Please contact "
         "[support]."},
        {2000014, "Unspecified error (2000014)",
         "An unspecified error occurred in the client software: NOT_LOGGED_IN (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000015, "Operation Timed Out (2000015)",
         "The operation did not complete within the configured time limit"},
        {2000016, "Invalid port number (2000016)",
         "Invalid tunnel TCP port number specified"},
        {2000017, "Tunnel creation error (2000017)",
         "The tunnel could not be started, please see log file for details."},
        {2000018, "Port already in use (2000018)",
         "The specified port is already in use, please choose another one."},
        {2000019, "Tunnel destruction error (2000019)",
         "The tunnel could not be stopped, please see log file for details."},
        {2000020, "Device Registration Failed (2000020)",
         "An error occurred when registering device"},
        {2000021, "Could not open device private key (2000021)",
         "Invalid password specified, key file corrupt."},
        {2000022, "Unspecified error (2000022)",
         "An unspecified error occurred in the client software: COULD_NOT_STOP_CLIENT (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000023, "Query Model Parse Error (2000023)",
         "Could not parse the query model file, uzarvo_queries.xml. &lt;d&amp;&#39;&quot;&gt;"},
        {2000024, "Unspecified error (2000024)",
         "An unspecified error occurred in the client software: INITIALIZATION_ERROR (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000025, "Internal Error (2000025)",
         "An internal error occurred in the client software: &lt;d&amp;&#39;&quot;&gt;. See the log "
         "file for more information and please contact support"},
        {2000026, "Unspecified error (2000026)",
         "An unspecified error occurred in the client software: QUERY_MODEL_INVALID_ID (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000027, "No Such Request (2000027)",
         "No definition was found for request '&lt;d&amp;&#39;&quot;&gt;'. Please check the specified "
         "URL and/or contact your administrator to have an appropriate model file installed."},
        {2000028, "No Such Parameter (2000028)",
         "Parameter '&lt;d&amp;&#39;&quot;&gt;' not valid for this request"},
        {2000029, "Parameter parse error (2000029)",
         "&lt;d&amp;&#39;&quot;&gt;"},
        {2000030, "Parameter missing (2000030)",
         "&lt;d&amp;&#39;&quot;&gt;"},
        {2000031, "HTML Device Driver Download Failed (2000031)",
         "Could not retrieve HTML Device Driver &lt;d&amp;&#39;&quot;&gt;, please see log file for details"},
        {2000032, "Error sending query (2000032)",
         "An error occurred when sending a query to the device, please see log file for details."},
        {2000033, "Error receiving response (2000033)",
         "An error occurred when receiving response from the device, please see log file for details."},
        {2000034, "Error decoding response (2000034)",
         "Could not decode response received from the device"},
        {2000035, "No Active Request (2000035)",
         "&lt;d&amp;&#39;&quot;&gt; failed as no appropriate request is currently active."},
        {2000036, "Received an unexpected number of bytes from device (2000036)",
         "Received &lt;d&amp;&#39;&quot;&gt; bytes from device, this does not match the response model "
         "definition."},
        {2000037, "HTML Device Driver Installation Failed (2000037)",
         "&lt;d&amp;&#39;&quot;&gt;"},
        {2000038, "Invalid HTML Device Driver Structure (2000038)",
         "&lt;d&amp;&#39;&quot;&gt;"},
        {2000039, "File Not Found (2000039)",
         "The requested file could not be found. URL of requested file was &lt;d&amp;&#39;&quot;&gt;"},
        {2000040, "Application File Missing (2000040)",
         "A file is missing from the installation directory, please re-install the software. See log "
         "file for details and contact support if the problem persists."},
        {2000041, "Unspecified error (2000041)",
         "An unspecified error occurred in the client software: PORTAL_AND_KEY_PASSWORD_MISMATCH "
         "(&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000042, "Invalid URL (2000042)",
         "Could not parse the URL '<tt>&lt;d&amp;&#39;&quot;&gt;</tt>'."},
        {2000043, "Another Request Already Active (2000043)",
         "The request could not be completed as another request is already active. You may <a rel=\"external\" "
         "href=\"&lt;d&amp;&#39;&quot;&gt;\">check status on (and abort)</a> that request."},
        {2000044, "Unsupported object type (2000044)",
         "&lt;d&amp;&#39;&quot;&gt;"},
        {2000045, "An error occurred when preparing TCP socket (2000045)",
         "Please make sure you are not trying to listen on a port already in use - check the log file "
         "for details."},
        {2000046, "Could not find root certificate (2000046)",
         "Please make sure your root certificate is installed correctly - download the plugin installation "
         "bundle and try again or check the log file for details."},
        {2000047, "Connection reset by peer (2000047)",
         "The remote end has closed the connection. Please try again and/or check the log file for details."},
        {2000048, "No network detected (2000048)",
         "It appears as if the network connection has been lost. Please re-establish network connection "
         "and try again."},
        {2000049, "No Internet Access (2000049)",
         "Our servers could not be reached - it is likely your firewall (for instance, in your WiFi "
         "router) that blocks access. Please check your Internet connection and/or check your firewall "
         "settings (either yourself or your IT administrator): Your firewall must allow <em>outgoing</em> "
         "Internet access to ports 6001 (UDP)  and 6002 (TCP). Or your administrator must have enabled "
         "HTTP tunnelling (you then just need TCP port 80 open for outbound access)."},
        {2000050, "Error Communicating with Local Micro Device (2000050)",
         "An error occurred when communicating with the local micro device - please verify that the "
         "device is turned on and is available on the same network as this client"},
        {2000051, "Invalid email address (2000051)",
         "The email address you specified is not valid, please specify another one."},
        {2000052, "Email address in use (2000052)",
         "The email address you specified is already in use. If you have previously registered using "
         "this address, you may <a rel=\"external\" "
         "href=\"zarvotest://self/reset?email=a%26b%22%40example.invalid\">reset "
         "your password</a>."},
        {2000053, "Error Invoking Remote Operation (2000053)",
         "The device did not recognize the specified query. Please contact your administrator or support: "
         "The query model and device implementation are not compatible, a wrong HTML device driver is "
         "used or a wrong hostname was used on the device, triggering download of a wrong HTML device "
         "driver"},
        {2000054, "Unspecified error (2000054)",
         "An unspecified error occurred in the client software: BUFFER_TOO_SMALL (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000055, "Unspecified error (2000055)",
         "An unspecified error occurred in the client software: INVALID_BUFFER (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000056, "Unspecified error (2000056)",
         "An unspecified error occurred in the client software: INVALID_ENDPOINT (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000057, "Unspecified error (2000057)",
         "An unspecified error occurred in the client software: NO_DATA_AVAILABLE (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000058, "Data exchange problem (2000058)",
         "An error occurred when exchanging data with the remote device, please try again later."},
        {2000059, "Session key missing (2000059)",
         "The session key is not present, and the security configuration for the html device driver "
         "requires a valid session key"},
        {2000060, "Session key invalid (2000060)",
         "The session key given in the request is not valid"},
        {2000061, "Unspecified error (2000061)",
         "An unspecified error occurred in the client software: MANIFEST_PARSE_ERROR (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000062, "Unspecified error (2000062)",
         "An unspecified error occurred in the client software: GENERIC_LOGIN_FAIL (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {2000063, "Could not parse the json query (2000063)",
         "The 'json' argument given in the query could not be parsed as valid JSON. The parsers error "
         "message is '&lt;d&amp;&#39;&quot;&gt;'"},
        {2000064, "Parameter Empty (2000064)",
         "No value specified for the parameter '&lt;d&amp;&#39;&quot;&gt;'."},
        {2000065, "Error in device application (2000065)",
         "Communication with the device succeeded, but the application on the device returned error "
         "code &lt;d&amp;&#39;&quot;&gt;"},
        {2000066, "Could not find query model (2000066)",
         "The file uzarvo_queries.xml is missing or unreadable."},
        {2000067, "RPC interface not set for host (2000067)",
         "No RPC interface was set for host prior to attempting request."},
        {2000068, "Prepare not invoked (2000068)",
         "A prepare function was expected but not invoked"},
        {3000000, "Unspecified error (3000000)",
         "An unspecified error occurred in the client software: CONFIGURATION_ERROR (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000029, "Invalid key id (1000029)",
         "The specified key id is not valid towards the target device"},
        {1000030, "Unspecified error (1000030)",
         "An unspecified error occurred in the client software: UNKNOWN (1000030) (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000031, "Unspecified error (1000031)",
         "An unspecified error occurred in the client software: UNKNOWN (1000031) (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
        {1000032, "PSK not supported by device (1000032)",
         "The target device does not support PSK connect for secure local communication"},
        {1000033, "Connection Aborted (1000033)",
         "The connection was aborted"},
        {1000034, "Bad Key (1000034)",
         "The provided psk key does not match the one on the device"},
        {42, "Unspecified error (42)",
         "An unspecified error occurred in the client software: UNKNOWN (42) (&lt;d&amp;&#39;&quot;&gt;). "
         "Please contact [support]."},
    };
    // Calls detailedMessage directly, not through make, because that helper would insert the
    // markup link where these rows expect "[support]".
    for (const auto& row : rows) {
        // Especially useful in a table this long, where many bodies differ only in one name: the
        // code printed with a failure leads straight to its row.
        SCOPED_TRACE(row.code);
        // Created anew for each row, so a call that writes nothing leaves "old" behind. With
        // variables outside the loop it could keep the previous result, and neighbours such as
        // 1000005 and 1000006 share one body, which would let that pass unnoticed.
        std::string title = "old";
        std::string body = "old";
        // The brackets in "[support]" are not changed by HTML escaping, and they set the argument
        // apart from the bare word "support" that the messages for 0, 2000025 and 2000040 contain
        // themselves. The email a&b"@example.invalid has to come out as a%26b%22%40example.invalid
        // in the links. True is expected for the unknown code 42 as well, so the return value does
        // not tell known codes from unknown ones.
        EXPECT_TRUE(detailedMessage(row.code, title, body, "a&b\"@example.invalid", "[support]", "<d&'\">"));
        // One side is a const char* and the other a std::string, so this compares the characters
        // and not the addresses.
        EXPECT_EQ(row.title, title);
        // The comparison covers the whole body, including doubled spaces such as the one after
        // "(UDP)" in 2000049. An editor or formatter that tidies the literals would make the row
        // fail.
        EXPECT_EQ(row.body, body);
    }
}

} // namespace
