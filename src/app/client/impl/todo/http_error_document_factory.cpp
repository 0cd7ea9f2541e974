/*
 * Turns an event code into an error page and, for raw TCP clients, into a full HTTP response. The
 * page comes from a temporary MagicContext that writes into a local chunk; the HTTP form puts a
 * status line and headers before it. handleConnectionError sends that form on a connection, after
 * reading a request that is already waiting or arrives in time.
 */
#include "app/client/impl/todo/http_error_document_factory.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/common/connection/abstract_connection.h"
#include "base/log.h"
#include "util/data_chunk.h"

ZARVO_LOG_MODULE(CONNECTION);

namespace zarvo {

namespace {

const int requestWaitUs = 250000;
const unsigned long throwAwayCapacity = 4096;

} // namespace

std::string HttpErrorDocumentFactory::renderErrorTemplate(int eventCode, const std::string& returnUrl,
                                                          const std::string& requestUrl)
{
    // The context works on this variable, so handleError's page can be picked up here afterwards.
    // If it stays null, the result is an empty string.
    std::shared_ptr<DataChunk> response;
    MagicContext context("", response, nullptr, nullptr, false);
    context.handleError(eventCode, requestUrl, "", returnUrl);
    return response ? std::string(response->getBuffer(), response->getSize()) : std::string();
}

std::string HttpErrorDocumentFactory::createHtmlErrorResponse(int eventCode, const std::string& returnUrl,
                                                              const std::string& requestUrl)
{
    return renderErrorTemplate(eventCode, returnUrl, requestUrl);
}

std::string HttpErrorDocumentFactory::createHttpErrorResponse(int eventCode, const std::string& returnUrl,
                                                              const std::string& requestUrl)
{
    const std::string body = renderErrorTemplate(eventCode, returnUrl, requestUrl);
    // The length counts bytes, not characters, as HTTP requires: a body of 1200 bytes gives
    // "Content-Length: 1200", an empty one 0. The blank line ends the headers.
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html\r\n\r\n" + body;
}

void HttpErrorDocumentFactory::handleConnectionError(const std::shared_ptr<AbstractConnection>& connection,
                                                     int eventCode)
{
    const std::string response = createHttpErrorResponse(eventCode, "", "");
    // If no request turns up within the wait, the response is sent all the same.
    if (connection->getReceiveStatus(requestWaitUs) == AbstractConnection::CONN_OK) {
        ZLOG_INFO << "Receiving throw-away request to be able to send error response";
        // The byte after the largest request stays 0, so the log line ends inside the buffer.
        char request[throwAwayCapacity + 1] = {};
        unsigned long received = 0;
        connection->receive(request, throwAwayCapacity, received, nullptr, nullptr);
        ZLOG_DEBUG << "Received throw-away request of size " << received << ": " << request;
    }
    connection->send(response.data(), static_cast<int>(response.size()), nullptr);
}

} // namespace zarvo
