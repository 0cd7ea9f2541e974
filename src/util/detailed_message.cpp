/*
 * Looks an event code up in a table of fixed titles and body patterns, and fills the pattern with
 * texts of the request. detailedMessage picks the row first, or the general row for an unlisted
 * code. It then prepares the request's texts in one MessageParts object, which escapes the detail
 * and builds the two account links. Last, filledIn walks the pattern and swaps each name in braces
 * for what MessageParts::text returns. Nothing is remembered between calls. The links and port
 * numbers come from Configuration::instance, so that must be set before the first call.
 */
#include "util/detailed_message.h"

#include "base/configuration.h"
#include "util/event.h"
#include "util/http_utils.h"
#include "util/util.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zarvo {

namespace {

// The title and the body that a few codes share. A body is a pattern: each
// {name} in it stands for a text of the request (see MessageParts::text).
struct DetailedText
{
    // Event numbers that this text is for, compared as plain ints by detailedTextOf. The list in
    // kUnspecifiedText is empty because that row is returned when the search fails and is not
    // searched itself.
    std::vector<int> codes;
    // Plain text without places to fill: detailedMessage adds the code number behind it and does
    // not pass it to filledIn, so a name in braces here would be shown as written.
    const char* title;
    // HTML that goes into the page as it stands, so the links and paragraph tags in the table
    // work. A '{' with a '}' somewhere behind it is taken for a name, so braces are reserved for
    // the places to fill.
    const char* body;
};

// The search runs from the top and stops at the first row that lists the code, so a code repeated
// in a later row would not show that row's text. A name in a body must be one that
// MessageParts::text knows. Where a sentence must also read well without a detail, the body uses
// one of the variants that bring their own punctuation, such as {detailAfterColon}. The vectors of
// codes are filled when the program starts, so a static initializer in another source file must
// not ask for a message.
const DetailedText kDetailedTexts[] = {
    {{Event::OK, Event::INTERNAL_ERROR}, "Internal Error",
     "An internal error occurred in the client software{detailAfterColon}. See the log file "
     "for more information and please contact support"},
    {{Event::IN_PROGRESS}, "Connection aborted",
     "Connection request was aborted (OPERATION_IN_PROGRESS)"},
    {{Event::USER_ABORT}, "Request was aborted",
     "Request was explicitly aborted before response was retrieved."},
    {{Event::RESOLVER_ERROR, Event::UNKNOWN_SERVER, Event::MICROSERVER_NOT_KNOWN}, "Device Unavailable",
     "The requested device is currently not online. Make sure the device is turned on and is "
     "connected to the network."},
    {{Event::STUN_ERROR, Event::UDT_SOCKET_CREATION_ERROR, Event::UDT_CONNECTION_ERROR}, "Connection error",
     "There was a network problem when trying to connect to remote host (CONNECTION_ERROR). "
     "This is probably related to your firewall configuration - please report this to "
     "{support} to help us improve your experience. Thanks!"},
    {{Event::ACCESS_DENIED}, "Access denied",
     "The remote computer has not granted access to you with the email address, you currently "
     "use. Please contact the device owner to be granted access to the device."},
    {{Event::CANNOT_VERIFY_CLIENT_CERTIFICATE}, "Remote peer rejected certificate",
     "The remote device could not verify the validity of your certificate and you have hence "
     "been denied access. You may try to create a new certificate, contact the device owner "
     "and/or contact {support} to remedy this issue."},
    {{Event::CANNOT_VERIFY_SERVER_CERTIFICATE}, "Server certificate invalid",
     "The validity of the device's certificate could not be verified. The device owner should "
     "probably install a new certificate. Also, you can contact {support} for further "
     "assistance."},
    {{Event::CONNECTION_PROBLEM}, "Connection problem",
     "Could not connect to target server. Please check the following: Do you have a valid "
     "network connection? Does the target server have a valid network connection? If the "
     "problem persists, please contact {support}"},
    {{Event::ATTACH_LOST}, "Device Connection Lost",
     "The device lost connection to its base station - please check your network connection."},
    {{Event::MICROSERVER_BUSY}, "Too many connections to micro server",
     "The micro server could not handle the request as there are currently too many "
     "concurrent connections open to it from different clients."},
    {{Event::MICROSERVER_ADDR_MISMATCH}, "Micro Server Address Mismatch",
     "A micro server was found on the local network through a broadcast request, but it "
     "answered with an IP address that is not reachable from this workstation. The offending "
     "micro server address was {detail}."},
    {{Event::NO_RSP_FROM_CONTROLLER}, "Not a Valid Host",
     "The hostname specified in the URL ('{detail}') does not denote a valid ressource (or "
     "the basestation associated with the host is not reachable). Are you sure you did not "
     "enter a ressource that should be retrieved using http (e.g., "
     "<tt>http://www.example.com</tt>)?"},
    {{Event::MICROSERVER_REATTACHING}, "Device Reboot",
     "The requested device is currently re-establishing it's connection. Please wait 10 "
     "seconds and then try again."},
    {{Event::CONNECT_TIMEOUT, Event::TIME_OUT}, "Operation Timed Out",
     "The operation did not complete within the configured time limit"},
    {{Event::SELF_SIGNED_NOT_ALLOWED}, "Self-signed Certs Not Allowed",
     "This server does not allow self-signed certificates - either install signed cert or "
     "change server configuration"},
    {{Event::ACCESS_DENIED_BS}, "Access denied basestation",
     "The basestation did not grant you access."},
    {{Event::LAN_BAD_KEY_ID}, "Invalid key id",
     "The specified key id is not valid towards the target device"},
    {{Event::LAN_NO_PSK_CONNECT}, "PSK not supported by device",
     "The target device does not support PSK connect for secure local communication"},
    {{Event::LAN_ABORTED}, "Connection Aborted",
     "The connection was aborted"},
    {{Event::LAN_BAD_KEY}, "Bad Key",
     "The provided psk key does not match the one on the device"},
    {{Event::CERT_ID_NOT_FOUND, Event::CERT_FILE_NOT_FOUND, Event::CERT_INVALID_PSW, Event::PORTAL_LOGIN_FAILURE},
     "Login Failed",
     "You could not be logged on to the network. Please verify that you specified an email "
     "address and password that matches your profile on the central server<p><a "
     "rel=\"external\" href=\"{resetLink}\">Forgot your password</a>? Or maybe you haven't "
     "created an account yet? <a rel=\"external\" href=\"{signUpLink}\">Create account</a> - "
     "it's free!</p>"},
    {{Event::CERT_FILE_INVALID, Event::CERT_KEY_FILE_MISSING}, "Profile Error",
     "You could not be logged on to the network due to problems related to accessing your "
     "identity information on this machine. Please go to {support} for assistance with "
     "creating a new certificate.</p>"},
    {{Event::HTTP_SERVER_UNAVAILABLE}, "Service unavailable",
     "Connected to device but no service available on device. Please make sure the correct "
     "software is running on the target device and it is possible to reach the forward "
     "destination (for instance, check that the Apache HTTP server running on the remote host)"},
    {{Event::MISSING_PARAMETERS}, "Parameter Missing",
     "The parameter '{detail}' was not specified in input."},
    {{Event::PASSWORD_TOO_SHORT}, "Password Too Short",
     "The specified password was too short - you need to supply at least {detail} characters."},
    {{Event::DATA_DIR_ACCESS_ERROR}, "Could not Access Data Directory",
     "Could not get access to the data directory{detailQuoted}. Please check that the parent "
     "directory exists and that you have write permissions to this directory. Contact "
     "{support} if everything looks ok and the problem persists."},
    {{Event::CERT_CREATION_ERROR}, "Could not Create Certificate",
     "An error occurred when creating your certificate request. Please contact {support}."},
    {{Event::CERT_SIGNING_ERROR}, "Error Signing Certificate",
     "An error occurred when contacting the registration server to sign your certificate. "
     "{detail}<p>Try again by clicking the link below - if the problem persists, contact "
     "{support}."},
    {{Event::CERT_SAVING_ERROR}, "Error Saving Certificate",
     "An error occurred when saving your signed certificate. If the problem persists, please "
     "contact {support}."},
    {{Event::PROXY_COULD_NOT_START}, "Client error",
     "The client could not start its proxy server. Please contact {support}."},
    {{Event::POST_DATA_RETRIEVAL_FAILED, Event::POST_DATA_SUBMISSION_FAILED}, "Client error",
     "An error occurred in the client software when trying to handle a post request. Please "
     "contact {support}."},
    {{Event::INVALID_PORT_NUMBER}, "Invalid port number",
     "Invalid tunnel TCP port number specified"},
    {{Event::TUNNEL_COULD_NOT_START}, "Tunnel creation error",
     "The tunnel could not be started, please see log file for details."},
    {{Event::PORT_ALREADY_IN_USE}, "Port already in use",
     "The specified port is already in use, please choose another one."},
    {{Event::TUNNEL_DESTRUCTION_ERROR}, "Tunnel destruction error",
     "The tunnel could not be stopped, please see log file for details."},
    {{Event::DEVICE_REGISTRATION_FAILED}, "Device Registration Failed",
     "An error occurred when registering device"},
    {{Event::COULD_NOT_UNLOCK_DEVICE_KEY}, "Could not open device private key",
     "Invalid password specified, key file corrupt."},
    {{Event::QUERY_MODEL_PARSE_ERROR}, "Query Model Parse Error",
     "Could not parse the query model file, uzarvo_queries.xml. {detail}"},
    {{Event::QUERY_MODEL_NO_SUCH_REQUEST}, "No Such Request",
     "No definition was found for request '{detail}'. Please check the specified URL and/or "
     "contact your administrator to have an appropriate model file installed."},
    {{Event::QUERY_MODEL_NO_SUCH_PARAMETER}, "No Such Parameter",
     "Parameter '{detail}' not valid for this request"},
    {{Event::QUERY_MODEL_PARAMETER_PARSE_ERROR}, "Parameter parse error",
     "{detail}"},
    {{Event::QUERY_MODEL_MISSING_PARAMETER}, "Parameter missing",
     "{detail}"},
    {{Event::GUIREP_DOWNLOAD_FAIL}, "HTML Device Driver Download Failed",
     "Could not retrieve HTML Device Driver {detail}, please see log file for details"},
    {{Event::QUERY_SEND_FAILURE}, "Error sending query",
     "An error occurred when sending a query to the device, please see log file for details."},
    {{Event::QUERY_RESPONSE_RECV_FAILURE}, "Error receiving response",
     "An error occurred when receiving response from the device, please see log file for "
     "details."},
    {{Event::QUERY_RESPONSE_DECODE_FAILURE}, "Error decoding response",
     "Could not decode response received from the device"},
    {{Event::NO_ACTIVE_REQUEST}, "No Active Request",
     "{detail} failed as no appropriate request is currently active."},
    {{Event::UNEXPECTED_RESPONSE_SIZE}, "Received an unexpected number of bytes from device",
     "Received {detail} bytes from device, this does not match the response model definition."},
    {{Event::GUIREP_INSTALL_FAILED}, "HTML Device Driver Installation Failed",
     "{detail}"},
    {{Event::GUIREP_BAD_STRUCTURE}, "Invalid HTML Device Driver Structure",
     "{detail}"},
    {{Event::FILE_NOT_FOUND}, "File Not Found",
     "The requested file could not be found. URL of requested file was {detail}"},
    {{Event::INSTALLATION_FILE_MISSING}, "Application File Missing",
     "A file is missing from the installation directory, please re-install the software. See "
     "log file for details and contact support if the problem persists."},
    {{Event::INVALID_URL}, "Invalid URL",
     "Could not parse the URL '<tt>{detail}</tt>'."},
    {{Event::OTHER_TASK_ACTIVE}, "Another Request Already Active",
     "The request could not be completed as another request is already active. You may <a "
     "rel=\"external\" href={detailAttribute}>check status on (and abort)</a> that request."},
    {{Event::UNSUPPORTED_OBJECT_TYPE}, "Unsupported object type",
     "{detail}"},
    {{Event::TCP_SOCKET_PROBLEM}, "An error occurred when preparing TCP socket",
     "Please make sure you are not trying to listen on a port already in use - check the log "
     "file for details."},
    {{Event::ROOT_CERT_MISSING}, "Could not find root certificate",
     "Please make sure your root certificate is installed correctly - download the plugin "
     "installation bundle and try again or check the log file for details."},
    {{Event::CONNECTION_RESET_BY_PEER}, "Connection reset by peer",
     "The remote end has closed the connection. Please try again and/or check the log file "
     "for details."},
    {{Event::NO_NETWORK}, "No network detected",
     "It appears as if the network connection has been lost. Please re-establish network "
     "connection and try again."},
    {{Event::NO_INTERNET_ACCESS}, "No Internet Access",
     "Our servers could not be reached - it is likely your firewall (for instance, in your "
     "WiFi router) that blocks access. Please check your Internet connection and/or check "
     "your firewall settings (either yourself or your IT administrator): Your firewall must "
     "allow <em>outgoing</em> Internet access to ports {controllerPort} (UDP)  and "
     "{gatewayPort} (TCP). Or your administrator must have enabled HTTP tunnelling (you then "
     "just need TCP port 80 open for outbound access)."},
    {{Event::LOCAL_MICRO_CONNECT_FAILED}, "Error Communicating with Local Micro Device",
     "An error occurred when communicating with the local micro device - please verify that "
     "the device is turned on and is available on the same network as this client"},
    {{Event::INVALID_EMAIL_ADDRESS}, "Invalid email address",
     "The email address you specified is not valid, please specify another one."},
    {{Event::EMAIL_ADDRESS_IN_USE}, "Email address in use",
     "The email address you specified is already in use. If you have previously registered "
     "using this address, you may <a rel=\"external\" href=\"{resetLink}\">reset your "
     "password</a>."},
    {{Event::DEVICE_ERR_UNKNOWN_QUERY_ID}, "Error Invoking Remote Operation",
     "The device did not recognize the specified query. Please contact your administrator or "
     "support: The query model and device implementation are not compatible, a wrong HTML "
     "device driver is used or a wrong hostname was used on the device, triggering download "
     "of a wrong HTML device driver"},
    {{Event::DATA_TRANSMISSION_PROBLEM}, "Data exchange problem",
     "An error occurred when exchanging data with the remote device, please try again later."},
    {{Event::SESSION_KEY_MISSING}, "Session key missing",
     "The session key is not present, and the security configuration for the html device "
     "driver requires a valid session key"},
    {{Event::SESSION_KEY_INVALID}, "Session key invalid",
     "The session key given in the request is not valid"},
    {{Event::QUERY_JSON_PARSE_ERROR}, "Could not parse the json query",
     "The 'json' argument given in the query could not be parsed as valid JSON. The parsers "
     "error message is '{detail}'"},
    {{Event::EMPTY_PARAMETER}, "Parameter Empty",
     "No value specified for the parameter '{detail}'."},
    {{Event::UZARVO_APPLICATION_EXCEPTION}, "Error in device application",
     "Communication with the device succeeded, but the application on the device returned "
     "error code {detail}"},
    {{Event::QUERY_MODEL_MISSING}, "Could not find query model",
     "The file uzarvo_queries.xml is missing or unreadable."},
    {{Event::RPC_INTERFACE_NOT_SET}, "RPC interface not set for host",
     "No RPC interface was set for host prior to attempting request."},
    {{Event::MISSING_PREPARE}, "Prepare not invoked",
     "A prepare function was expected but not invoked"},
};

// Every code without a row of its own.
const DetailedText kUnspecifiedText = {
    {}, "Unspecified error",
    "An unspecified error occurred in the client software: {eventName}{detailInParentheses}. Please contact "
    "{support}."};

// Hands out a reference into constant tables that live as long as the program, so the caller needs
// no copy. There is no failure value: a number that no row lists, even one that is no event at
// all, gets kUnspecifiedText.
const DetailedText& detailedTextOf(int code)
{
    // For Event::TIME_OUT the rows above "Operation Timed Out" all miss, then the second entry of
    // that row's list matches and the walk ends. Row order matters only if a code is listed twice.
    for (const DetailedText& text : kDetailedTexts) {
        if (std::find(text.codes.begin(), text.codes.end(), code) != text.codes.end())
            return text;
    }
    return kUnspecifiedText;
}

// The texts a body is built from, made safe for where they go.
struct MessageParts
{
    // Inside the constructor the parameter detail hides the member of the same name. The member
    // receives the HTML-escaped copy, while hasDetail and the sign-up link work on the raw text.
    // support is kept as a reference, so the object must not outlive the caller's string;
    // detailedMessage uses it as a temporary within one expression.
    MessageParts(int code, const std::string& email, const std::string& support, const std::string& detail)
        : code(code), support(support), detail(htmlEscape(detail)), hasDetail(!detail.empty())
    {
        // The configuration is read for each message, even when the chosen body contains no link.
        const std::string scheme = Configuration::instance->urlScheme(false);
        // Percent-encoding stops characters in the address from acting as query syntax: 'a&b' goes
        // in as 'a%26b' and cannot begin a second parameter.
        const std::string encodedEmail = HttpUtils::urlencode(email);
        resetLink = scheme + "://self/reset?email=" + encodedEmail;
        // The raw parameter is encoded here, not the escaped member. With the escaped one, 'a&b'
        // would travel as 'a%26amp%3Bb' and decode to 'a&amp;b' instead of the original text. An
        // empty detail leaves 'url=' without a value.
        signUpLink = scheme + "://self/install/signup?email=" + encodedEmail + "&url=" +
                     HttpUtils::urlencode(detail);
    }

    // The text that {name} stands for in a body.
    std::string text(const std::string& name) const
    {
        // Names match by exact spelling and case, so {Support} would run through all the tests and
        // come back unreplaced.
        if (name == "support")
            return support;
        // This is the member that the constructor escaped, so markup in a detail is displayed and
        // does not become part of the page. For the rows whose body is just {detail}, an empty
        // detail gives an empty body.
        if (name == "detail")
            return detail;
        // Brings its own double quotes because the body writes href= without them. With an empty
        // detail the attribute is still complete, a pair of quotes with nothing between.
        if (name == "detailAttribute")
            return "\"" + detail + "\"";
        // With the detail 'disk full' the sentence reads "client software: disk full. See the log
        // file", and without one "client software. See the log file". The colon has to come and go
        // together with the text.
        if (name == "detailAfterColon")
            return hasDetail ? ": " + detail : "";
        // The leading blank belongs to the replacement: '/data' gives "data directory '/data'.
        // Please check", and no detail gives "data directory. Please check" with no stray blank or
        // empty quotes.
        if (name == "detailQuoted")
            return hasDetail ? " '" + detail + "'" : "";
        // Follows the event name in the general text, so a missing detail must not leave an empty
        // pair of parentheses behind.
        if (name == "detailInParentheses")
            return hasDetail ? " (" + detail + ")" : "";
        // The bodies put the double quotes around both links themselves, unlike the place for
        // detailAttribute, so the links are returned bare.
        if (name == "resetLink")
            return resetLink;
        if (name == "signUpLink")
            return signUpLink;
        // Both ports are asked for when the body is filled, so the firewall advice names the
        // configured values and not numbers fixed in the table.
        if (name == "controllerPort")
            return std::to_string(Configuration::instance->controllerPort(false));
        if (name == "gatewayPort")
            return std::to_string(Configuration::instance->gatewayPort(false));
        // The name has to come from the request's code, because the row that uses it,
        // kUnspecifiedText, lists no codes and serves many different ones.
        if (name == "eventName")
            return Event::name(code);
        // An unknown name goes back with its braces, so a misspelt place in a body stays visible
        // in the message instead of vanishing. An empty pair of braces comes back unchanged in the
        // same way.
        return "{" + name + "}";
    }

    int code;
    // Refers to the caller's string and is inserted unchanged, in contrast to the escaped copy of
    // the detail below.
    const std::string& support;
    std::string detail;
    // Lets the variants drop their punctuation along with the text. It is taken from the raw
    // detail, before escaping.
    bool hasDetail;
    // Both links are complete after the constructor, and text() just returns them, however often a
    // body uses them.
    std::string resetLink;
    std::string signUpLink;
};

// Copies the pattern piece by piece: the text up to a '{', the replacement, then onward from
// behind the '}'. For "at least {detail} characters." and the detail '8', filled grows to "at
// least " and then "at least 8", and the remaining " characters." is added by the return. The
// pattern itself is not changed.
std::string filledIn(const char* pattern, const MessageParts& parts)
{
    std::string filled;
    const char* rest = pattern;
    // Each round searches the pattern from behind the last replaced name, and inserted text is not
    // searched again. A detail that contains '{support}' is therefore shown as typed and not
    // expanded.
    while (const char* open = std::strchr(rest, '{')) {
        // Starting at open and not at rest keeps a lone '}' in front of the '{' as ordinary text.
        const char* close = std::strchr(open, '}');
        // Without a closing brace there is no name to replace. rest has not moved in this round,
        // so the return still adds everything from there on, including the '{'.
        if (!close)
            break;
        filled.append(rest, open);
        // Takes the characters strictly between the braces, so '{detail}' asks for 'detail'.
        filled += parts.text(std::string(open + 1, close));
        rest = close + 1;
    }
    // Adds what follows the last replaced name. In a body without names rest is still the start of
    // the pattern and filled is empty, so the pattern comes back whole.
    return filled + rest;
}

} // namespace

// No code leads to a false result, because unlisted ones fall back to the general row. The caller
// therefore gets a usable title and body for whatever number it passes.
bool detailedMessage(int code, std::string& title, std::string& body, const std::string& email,
                     const std::string& support, const std::string& detail)
{
    const DetailedText& text = detailedTextOf(code);
    // The body is complete as a separate string before it is assigned, and title is written after
    // that. An input may therefore be the same string as one of the outputs and is still read
    // before it is overwritten.
    body = filledIn(text.body, MessageParts(code, email, support, detail));
    // The number tells apart codes that share a row or a title, such as the two rows called
    // "Client error". If no row lists 9999, the title becomes "Unspecified error (9999)".
    title = std::string(text.title) + " (" + std::to_string(code) + ")";
    return true;
}

} // namespace zarvo
