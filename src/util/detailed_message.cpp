#include "util/detailed_message.h"

#include "base/configuration.h"
#include "util/event.h"
#include "util/http_utils.h"
#include "util/util.h"

namespace zarvo {

namespace {

// The texts a body is built from, made safe for where they go.
struct MessageParts
{
    MessageParts(const std::string& email, const std::string& support, const std::string& detail)
        : support(support), detail(htmlEscape(detail)), detailAttribute("\"" + htmlEscape(detail) + "\""),
          hasDetail(!detail.empty())
    {
        const std::string scheme = Configuration::instance->urlScheme(false);
        const std::string encodedEmail = HttpUtils::urlencode(email);
        resetLink = scheme + "://self/reset?email=" + encodedEmail;
        signUpLink = scheme + "://self/install/signup?email=" + encodedEmail + "&url=" +
                     HttpUtils::urlencode(detail);
    }

    const std::string& support;
    std::string detail;
    std::string detailAttribute;
    bool hasDetail;
    std::string resetLink;
    std::string signUpLink;
};

void compose(int code, const MessageParts& p, std::string& title, std::string& body)
{
    switch (code) {
    case Event::OK:
    case Event::INTERNAL_ERROR:
        title = "Internal Error";
        body = "An internal error occurred in the client software" + (p.hasDetail ? ": " + p.detail : "") +
               ". See the log file for more information and please contact support";
        return;
    case Event::IN_PROGRESS:
        title = "Connection aborted";
        body = "Connection request was aborted (OPERATION_IN_PROGRESS)";
        return;
    case Event::USER_ABORT:
        title = "Request was aborted";
        body = "Request was explicitly aborted before response was retrieved.";
        return;
    case Event::RESOLVER_ERROR:
    case Event::UNKNOWN_SERVER:
    case Event::MICROSERVER_NOT_KNOWN:
        title = "Device Unavailable";
        body = "The requested device is currently not online. Make sure the device is turned on and "
               "is connected to the network.";
        return;
    case Event::STUN_ERROR:
    case Event::UDT_SOCKET_CREATION_ERROR:
    case Event::UDT_CONNECTION_ERROR:
        title = "Connection error";
        body = "There was a network problem when trying to connect to remote host (CONNECTION_ERROR). "
               "This is probably related to your firewall configuration - please report this to " +
               p.support + " to help us improve your experience. Thanks!";
        return;
    case Event::ACCESS_DENIED:
        title = "Access denied";
        body = "The remote computer has not granted access to you with the email address, you currently "
               "use. Please contact the device owner to be granted access to the device.";
        return;
    case Event::CANNOT_VERIFY_CLIENT_CERTIFICATE:
        title = "Remote peer rejected certificate";
        body = "The remote device could not verify the validity of your certificate and you have hence "
               "been denied access. You may try to create a new certificate, contact the device owner "
               "and/or contact " + p.support + " to remedy this issue.";
        return;
    case Event::CANNOT_VERIFY_SERVER_CERTIFICATE:
        title = "Server certificate invalid";
        body = "The validity of the device's certificate could not be verified. The device owner should "
               "probably install a new certificate. Also, you can contact " + p.support +
               " for further assistance.";
        return;
    case Event::CONNECTION_PROBLEM:
        title = "Connection problem";
        body = "Could not connect to target server. Please check the following: Do you have a valid "
               "network connection? Does the target server have a valid network connection? If the "
               "problem persists, please contact " + p.support;
        return;
    case Event::ATTACH_LOST:
        title = "Device Connection Lost";
        body = "The device lost connection to its base station - please check your network connection.";
        return;
    case Event::MICROSERVER_BUSY:
        title = "Too many connections to micro server";
        body = "The micro server could not handle the request as there are currently too many "
               "concurrent connections open to it from different clients.";
        return;
    case Event::MICROSERVER_ADDR_MISMATCH:
        title = "Micro Server Address Mismatch";
        body = "A micro server was found on the local network through a broadcast request, but it "
               "answered with an IP address that is not reachable from this workstation. The offending "
               "micro server address was " + p.detail + ".";
        return;
    case Event::NO_RSP_FROM_CONTROLLER:
        title = "Not a Valid Host";
        body = "The hostname specified in the URL ('" + p.detail +
               "') does not denote a valid ressource (or the basestation associated with the host is "
               "not reachable). Are you sure you did not enter a ressource that should be retrieved "
               "using http (e.g., <tt>http://www.example.com</tt>)?";
        return;
    case Event::MICROSERVER_REATTACHING:
        title = "Device Reboot";
        body = "The requested device is currently re-establishing it's connection. Please wait 10 "
               "seconds and then try again.";
        return;
    case Event::CONNECT_TIMEOUT:
    case Event::TIME_OUT:
        title = "Operation Timed Out";
        body = "The operation did not complete within the configured time limit";
        return;
    case Event::SELF_SIGNED_NOT_ALLOWED:
        title = "Self-signed Certs Not Allowed";
        body = "This server does not allow self-signed certificates - either install signed cert or "
               "change server configuration";
        return;
    case Event::ACCESS_DENIED_BS:
        title = "Access denied basestation";
        body = "The basestation did not grant you access.";
        return;
    case Event::LAN_BAD_KEY_ID:
        title = "Invalid key id";
        body = "The specified key id is not valid towards the target device";
        return;
    case Event::LAN_NO_PSK_CONNECT:
        title = "PSK not supported by device";
        body = "The target device does not support PSK connect for secure local communication";
        return;
    case Event::LAN_ABORTED:
        title = "Connection Aborted";
        body = "The connection was aborted";
        return;
    case Event::LAN_BAD_KEY:
        title = "Bad Key";
        body = "The provided psk key does not match the one on the device";
        return;
    case Event::CERT_ID_NOT_FOUND:
    case Event::CERT_FILE_NOT_FOUND:
    case Event::CERT_INVALID_PSW:
    case Event::PORTAL_LOGIN_FAILURE:
        title = "Login Failed";
        body = "You could not be logged on to the network. Please verify that you specified an email "
               "address and password that matches your profile on the central server"
               "<p><a rel=\"external\" href=\"" + p.resetLink +
               "\">Forgot your password</a>? Or maybe you haven't created an account yet? "
               "<a rel=\"external\" href=\"" + p.signUpLink + "\">Create account</a> - it's free!</p>";
        return;
    case Event::CERT_FILE_INVALID:
    case Event::CERT_KEY_FILE_MISSING:
        title = "Profile Error";
        body = "You could not be logged on to the network due to problems related to accessing your "
               "identity information on this machine. Please go to " + p.support +
               " for assistance with creating a new certificate.</p>";
        return;
    case Event::HTTP_SERVER_UNAVAILABLE:
        title = "Service unavailable";
        body = "Connected to device but no service available on device. Please make sure the correct "
               "software is running on the target device and it is possible to reach the forward "
               "destination (for instance, check that the Apache HTTP server running on the remote "
               "host)";
        return;
    case Event::MISSING_PARAMETERS:
        title = "Parameter Missing";
        body = "The parameter '" + p.detail + "' was not specified in input.";
        return;
    case Event::PASSWORD_TOO_SHORT:
        title = "Password Too Short";
        body = "The specified password was too short - you need to supply at least " + p.detail +
               " characters.";
        return;
    case Event::DATA_DIR_ACCESS_ERROR:
        title = "Could not Access Data Directory";
        body = "Could not get access to the data directory" + (p.hasDetail ? " '" + p.detail + "'" : "") +
               ". Please check that the parent directory exists and that you have write permissions "
               "to this directory. Contact " + p.support +
               " if everything looks ok and the problem persists.";
        return;
    case Event::CERT_CREATION_ERROR:
        title = "Could not Create Certificate";
        body = "An error occurred when creating your certificate request. Please contact " + p.support + ".";
        return;
    case Event::CERT_SIGNING_ERROR:
        title = "Error Signing Certificate";
        body = "An error occurred when contacting the registration server to sign your certificate. " +
               p.detail + "<p>Try again by clicking the link below - if the problem persists, contact " +
               p.support + ".";
        return;
    case Event::CERT_SAVING_ERROR:
        title = "Error Saving Certificate";
        body = "An error occurred when saving your signed certificate. If the problem persists, please "
               "contact " + p.support + ".";
        return;
    case Event::PROXY_COULD_NOT_START:
        title = "Client error";
        body = "The client could not start its proxy server. Please contact " + p.support + ".";
        return;
    case Event::POST_DATA_RETRIEVAL_FAILED:
    case Event::POST_DATA_SUBMISSION_FAILED:
        title = "Client error";
        body = "An error occurred in the client software when trying to handle a post request. Please "
               "contact " + p.support + ".";
        return;
    case Event::INVALID_PORT_NUMBER:
        title = "Invalid port number";
        body = "Invalid tunnel TCP port number specified";
        return;
    case Event::TUNNEL_COULD_NOT_START:
        title = "Tunnel creation error";
        body = "The tunnel could not be started, please see log file for details.";
        return;
    case Event::PORT_ALREADY_IN_USE:
        title = "Port already in use";
        body = "The specified port is already in use, please choose another one.";
        return;
    case Event::TUNNEL_DESTRUCTION_ERROR:
        title = "Tunnel destruction error";
        body = "The tunnel could not be stopped, please see log file for details.";
        return;
    case Event::DEVICE_REGISTRATION_FAILED:
        title = "Device Registration Failed";
        body = "An error occurred when registering device";
        return;
    case Event::COULD_NOT_UNLOCK_DEVICE_KEY:
        title = "Could not open device private key";
        body = "Invalid password specified, key file corrupt.";
        return;
    case Event::QUERY_MODEL_PARSE_ERROR:
        title = "Query Model Parse Error";
        body = "Could not parse the query model file, uzarvo_queries.xml. " + p.detail;
        return;
    case Event::QUERY_MODEL_NO_SUCH_REQUEST:
        title = "No Such Request";
        body = "No definition was found for request '" + p.detail +
               "'. Please check the specified URL and/or contact your administrator to have an "
               "appropriate model file installed.";
        return;
    case Event::QUERY_MODEL_NO_SUCH_PARAMETER:
        title = "No Such Parameter";
        body = "Parameter '" + p.detail + "' not valid for this request";
        return;
    case Event::QUERY_MODEL_PARAMETER_PARSE_ERROR:
        title = "Parameter parse error";
        body = p.detail;
        return;
    case Event::QUERY_MODEL_MISSING_PARAMETER:
        title = "Parameter missing";
        body = p.detail;
        return;
    case Event::GUIREP_DOWNLOAD_FAIL:
        title = "HTML Device Driver Download Failed";
        body = "Could not retrieve HTML Device Driver " + p.detail + ", please see log file for details";
        return;
    case Event::QUERY_SEND_FAILURE:
        title = "Error sending query";
        body = "An error occurred when sending a query to the device, please see log file for details.";
        return;
    case Event::QUERY_RESPONSE_RECV_FAILURE:
        title = "Error receiving response";
        body = "An error occurred when receiving response from the device, please see log file for "
               "details.";
        return;
    case Event::QUERY_RESPONSE_DECODE_FAILURE:
        title = "Error decoding response";
        body = "Could not decode response received from the device";
        return;
    case Event::NO_ACTIVE_REQUEST:
        title = "No Active Request";
        body = p.detail + " failed as no appropriate request is currently active.";
        return;
    case Event::UNEXPECTED_RESPONSE_SIZE:
        title = "Received an unexpected number of bytes from device";
        body = "Received " + p.detail + " bytes from device, this does not match the response model "
               "definition.";
        return;
    case Event::GUIREP_INSTALL_FAILED:
        title = "HTML Device Driver Installation Failed";
        body = p.detail;
        return;
    case Event::GUIREP_BAD_STRUCTURE:
        title = "Invalid HTML Device Driver Structure";
        body = p.detail;
        return;
    case Event::FILE_NOT_FOUND:
        title = "File Not Found";
        body = "The requested file could not be found. URL of requested file was " + p.detail;
        return;
    case Event::INSTALLATION_FILE_MISSING:
        title = "Application File Missing";
        body = "A file is missing from the installation directory, please re-install the software. See "
               "log file for details and contact support if the problem persists.";
        return;
    case Event::INVALID_URL:
        title = "Invalid URL";
        body = "Could not parse the URL '<tt>" + p.detail + "</tt>'.";
        return;
    case Event::OTHER_TASK_ACTIVE:
        title = "Another Request Already Active";
        body = "The request could not be completed as another request is already active. You may "
               "<a rel=\"external\" href=" + p.detailAttribute +
               ">check status on (and abort)</a> that request.";
        return;
    case Event::UNSUPPORTED_OBJECT_TYPE:
        title = "Unsupported object type";
        body = p.detail;
        return;
    case Event::TCP_SOCKET_PROBLEM:
        title = "An error occurred when preparing TCP socket";
        body = "Please make sure you are not trying to listen on a port already in use - check the log "
               "file for details.";
        return;
    case Event::ROOT_CERT_MISSING:
        title = "Could not find root certificate";
        body = "Please make sure your root certificate is installed correctly - download the plugin "
               "installation bundle and try again or check the log file for details.";
        return;
    case Event::CONNECTION_RESET_BY_PEER:
        title = "Connection reset by peer";
        body = "The remote end has closed the connection. Please try again and/or check the log file "
               "for details.";
        return;
    case Event::NO_NETWORK:
        title = "No network detected";
        body = "It appears as if the network connection has been lost. Please re-establish network "
               "connection and try again.";
        return;
    case Event::NO_INTERNET_ACCESS:
        title = "No Internet Access";
        body = "Our servers could not be reached - it is likely your firewall (for instance, in your "
               "WiFi router) that blocks access. Please check your Internet connection and/or check "
               "your firewall settings (either yourself or your IT administrator): Your firewall must "
               "allow <em>outgoing</em> Internet access to ports " +
               std::to_string(Configuration::instance->controllerPort(false)) + " (UDP) " + " and " +
               std::to_string(Configuration::instance->gatewayPort(false)) +
               " (TCP). Or your administrator must have enabled HTTP tunnelling (you then just need "
               "TCP port 80 open for outbound access).";
        return;
    case Event::LOCAL_MICRO_CONNECT_FAILED:
        title = "Error Communicating with Local Micro Device";
        body = "An error occurred when communicating with the local micro device - please verify that "
               "the device is turned on and is available on the same network as this client";
        return;
    case Event::INVALID_EMAIL_ADDRESS:
        title = "Invalid email address";
        body = "The email address you specified is not valid, please specify another one.";
        return;
    case Event::EMAIL_ADDRESS_IN_USE:
        title = "Email address in use";
        body = "The email address you specified is already in use. If you have previously registered "
               "using this address, you may <a rel=\"external\" href=\"" + p.resetLink +
               "\">reset your password</a>.";
        return;
    case Event::DEVICE_ERR_UNKNOWN_QUERY_ID:
        title = "Error Invoking Remote Operation";
        body = "The device did not recognize the specified query. Please contact your administrator or "
               "support: The query model and device implementation are not compatible, a wrong HTML "
               "device driver is used or a wrong hostname was used on the device, triggering download "
               "of a wrong HTML device driver";
        return;
    case Event::DATA_TRANSMISSION_PROBLEM:
        title = "Data exchange problem";
        body = "An error occurred when exchanging data with the remote device, please try again later.";
        return;
    case Event::SESSION_KEY_MISSING:
        title = "Session key missing";
        body = "The session key is not present, and the security configuration for the html device "
               "driver requires a valid session key";
        return;
    case Event::SESSION_KEY_INVALID:
        title = "Session key invalid";
        body = "The session key given in the request is not valid";
        return;
    case Event::QUERY_JSON_PARSE_ERROR:
        title = "Could not parse the json query";
        body = "The 'json' argument given in the query could not be parsed as valid JSON. The parsers "
               "error message is '" + p.detail + "'";
        return;
    case Event::EMPTY_PARAMETER:
        title = "Parameter Empty";
        body = "No value specified for the parameter '" + p.detail + "'.";
        return;
    case Event::UZARVO_APPLICATION_EXCEPTION:
        title = "Error in device application";
        body = "Communication with the device succeeded, but the application on the device returned "
               "error code " + p.detail;
        return;
    case Event::QUERY_MODEL_MISSING:
        title = "Could not find query model";
        body = "The file uzarvo_queries.xml is missing or unreadable.";
        return;
    case Event::RPC_INTERFACE_NOT_SET:
        title = "RPC interface not set for host";
        body = "No RPC interface was set for host prior to attempting request.";
        return;
    case Event::MISSING_PREPARE:
        title = "Prepare not invoked";
        body = "A prepare function was expected but not invoked";
        return;
    default:
        title = "Unspecified error";
        body = std::string("An unspecified error occurred in the client software: ") + Event::name(code) +
               (p.hasDetail ? " (" + p.detail + ")" : "") + ". Please contact " + p.support + ".";
        return;
    }
}

} // namespace

bool detailedMessage(int code, std::string& title, std::string& body, const std::string& email,
                     const std::string& support, const std::string& detail)
{
    compose(code, MessageParts(email, support, detail), title, body);
    title += " (" + std::to_string(code) + ")";
    return true;
}

} // namespace zarvo
