// The request entry's handler for the C API: runs the web-UI dispatcher for
// the URL and copies its answer into malloc'ed memory for the caller. Errors
// of the entry are answered with the web UI's error page.
#pragma once

#include "app/client/impl/request_handler/abstract_request_handler.h"

#include <cstdint>
#include <memory>

class DataChunk;
class PostDataReceiverInterface;

namespace zarvo {

class ApiRequestHandler : public AbstractRequestHandler
{
public:
    // The output locations are written only when the request is answered;
    // postDataReceiver is not owned and may be null.
    ApiRequestHandler(const std::shared_ptr<SessionInterface>& session, PostDataReceiverInterface* postDataReceiver,
                      const char* url, char** result, uint64_t* resultLength, char** mimeType,
                      const ArhDependencyOverrides* overrides);

    bool handleMagicRequest(const char* url) override;
    bool handleError(int eventCode, const char* url) override;

private:
    void storeResponse(const DataChunk* response, const std::string& mimeType);

    std::shared_ptr<SessionInterface> session_;
    PostDataReceiverInterface* postDataReceiver_;
    char** result_;
    uint64_t* resultLength_;
    char** mimeType_;
};

} // namespace zarvo
