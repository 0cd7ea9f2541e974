// Readable error pages for local TCP clients (a browser on a tunnel or
// proxy port) whose device connection failed: the web UI's error page for
// an event code, wrapped in a complete raw HTTP/1.1 response.
#pragma once

#include <memory>
#include <string>

class AbstractConnection;

namespace zarvo {

class HttpErrorDocumentFactory
{
public:
    // returnUrl: where a login leads back to; requestUrl: the failed request.
    static std::string renderErrorTemplate(int eventCode, const std::string& returnUrl,
                                           const std::string& requestUrl);
    static std::string createHtmlErrorResponse(int eventCode, const std::string& returnUrl,
                                               const std::string& requestUrl);
    // Always "200 OK": the error shows only in the page.
    static std::string createHttpErrorResponse(int eventCode, const std::string& returnUrl,
                                               const std::string& requestUrl);
    // Consumes a waiting request, if any, then sends the response; the
    // connection stays open for the caller.
    static void handleConnectionError(const std::shared_ptr<AbstractConnection>& connection, int eventCode);
};

} // namespace zarvo
