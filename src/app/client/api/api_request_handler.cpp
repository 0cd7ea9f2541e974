/*
 * Runs a URL through MagicHandler and, when that answers, gives the caller malloc'ed copies of the
 * body and the MIME type. handleError turns an event code into the URL of an error page and sends
 * it down the same path, so an error ends as an ordinary answer in the same output locations.
 */
#include "app/client/api/api_request_handler.h"

#include "app/client/impl/http_post/post_data_receiver_interface.h"
#include "app/client/impl/magic/commands/show_error_command.h"
#include "app/client/impl/magic/magic_handler.h"
#include "base/configuration.h"
#include "base/log.h"
#include "base/logstack.h"
#include "util/data_chunk.h"
#include "util/http_utils.h"

#include <cstdlib>
#include <cstring>
#include <string>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

ApiRequestHandler::ApiRequestHandler(const std::shared_ptr<SessionInterface>& session,
                                     PostDataReceiverInterface* postDataReceiver, const char* url, char** result,
                                     uint64_t* resultLength, char** mimeType, const ArhDependencyOverrides* overrides)
    : AbstractRequestHandler(session, url, overrides),
      session_(session),
      postDataReceiver_(postDataReceiver),
      result_(result),
      resultLength_(resultLength),
      mimeType_(mimeType)
{
}

bool ApiRequestHandler::handleMagicRequest(const char* url)
{
    // Without a receiver the request is a plain get, and MagicHandler is passed the null pointer
    // as well.
    if (postDataReceiver_) {
        const bool post = postDataReceiver_->isPostRequest();
        const bool withData = postDataReceiver_->isPostRequestWithData();
        ZLOG_DEBUG << "Handling magic API request " << url << ", post method? " << post
                   << ", post data available? " << withData;
    } else {
        ZLOG_DEBUG << "Handling magic API get request " << url;
    }
    std::shared_ptr<DataChunk> response;
    std::string mimeType;
    const int result = MagicHandler(url, response, postDataReceiver_, session_).handleRequest(mimeType);
    switch (result) {
    case MagicHandler::ANSWERED:
        ZLOG_INFO << "Successfully handled magic URL " << url << ", mimetype of generated response: " << mimeType;
        storeResponse(response.get(), mimeType);
        return true;
    case MagicHandler::NO_COMMAND:
        ZLOG_WARN << "Invalid magic URL: " << url;
        return false;
    case MagicHandler::FAILED:
        ZLOG_ERROR << "Handling of magic URL " << url << " failed";
        return false;
    // MagicHandler's result for a URL that is not magic; the caller is expected to have sorted
    // those out.
    case 0:
        ZLOG_WARN << "Assertion failed - should have checked if url was magic before invoke handleMagicRequest";
        return false;
    default:
        ZLOG_FATAL << "Never here point reached: " << "magicResult default";
        // There is no return value for this path, so it relies on this call not coming back.
        logStackAndExit(__FILE__, __LINE__);
    }
}

void ApiRequestHandler::storeResponse(const DataChunk* response, const std::string& mimeType)
{
    // An answer may come without a body. It then counts as size 0: the caller gets a pointer that
    // can be freed and a length of 0, and the null response is not dereferenced.
    const size_t size = response ? response->getSize() : 0;
    // One byte more keeps malloc from answering a request for nothing with NULL.
    char* copy = static_cast<char*>(std::malloc(size + 1));
    if (size > 0)
        std::memcpy(copy, response->getBuffer(), size);
    *result_ = copy;
    *resultLength_ = size;
    *mimeType_ = strdup(mimeType.c_str());
}

bool ApiRequestHandler::handleError(int eventCode, const char* url)
{
    ZLOG_ERROR << "An error occurred when handling url " << url << ": " << eventCode;
    const std::string errorUrl = ShowErrorCommand::createUrl(eventCode, url);
    // True means that the error page was produced, not that the original request worked.
    return handleMagicRequest(errorUrl.c_str());
}

} // namespace zarvo
