/*
 * Turns what the receiver hands out into form fields. The body and its MIME type are fetched
 * together, a header block in front of the body is cut off, and HttpUtils parses the rest
 * according to the MIME type. A failure status of the receiver is passed on as it came, while
 * failures found here become kEmptyMimeType or kParseFailure.
 */
#include "app/client/impl/http_post/post_data_receiver_helper.h"

#include "base/log.h"
#include "util/http_utils.h"

#include <cstdlib>
#include <memory>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// The receiver allocates with malloc, so the default delete of unique_ptr would not match.
struct FreeDeleter
{
    void operator()(char* p) const { std::free(p); }
};
typedef std::unique_ptr<char, FreeDeleter> MallocBuffer;

} // namespace

PostDataReceiverHelper::PostDataReceiverHelper(PostDataReceiverInterface* receiver)
    : receiver_(receiver)
{
}

int PostDataReceiverHelper::receiveAndParsePostData(ParameterMap& parameters)
{
    char* rawData = nullptr;
    char* rawMimeType = nullptr;
    unsigned long size = 0;
    const int status = receiver_->receivePostData(&rawData, size, &rawMimeType);
    if (status != 0) {
        ZLOG_ERROR << "Failure when receiving post data from browser, status=" << status;
        return status;
    }
    // Both buffers get their owner before the next early return, so that path releases them too.
    const MallocBuffer data(rawData);
    const MallocBuffer mimeTypeBuffer(rawMimeType);
    const std::string mimeType = rawMimeType ? rawMimeType : "";
    if (mimeType.empty()) {
        ZLOG_ERROR << "MIME type was empty";
        return kEmptyMimeType;
    }

    // The buffer has no terminating NUL: exactly size bytes are the body.
    std::string body = rawData ? std::string(rawData, size) : std::string();
    ZLOG_DEBUG << "Got POST request of size " << size << " and MIME type " << mimeType
               << ", parsing it";
    ZLOG_AT(LogMask::user1) << "Raw post data: [" << body << "]";
    if (!body.empty() && !stripHeader(body)) {
        ZLOG_ERROR << "Could not strip HTTP header from form data";
        return kParseFailure;
    }
    ZLOG_AT(LogMask::user1) << "Stripped post data: [" << body << "]";

    const bool parsed = HttpUtils::parsePostData(body, mimeType, parameters);
    ZLOG_TRACE << "Parsed post data into map with " << parameters.size() << " entries";
    return parsed ? kOk : kParseFailure;
}

bool PostDataReceiverHelper::stripHeader(std::string& text)
{
    // A header block ends where two line feeds follow each other, carriage
    // returns between them being ignored.
    int lineFeeds = 0;
    // Tells a bare body from a broken header block: "a=1&b=2" has no line break and passes
    // unchanged, while "A: b\r\nc" has one but no empty line and fails.
    bool hasLineBreak = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            hasLineBreak = true;
            // In "A: b\r\n\r\nx=1" the second line feed is at index 7, so eight characters go and
            // "x=1" stays.
            if (++lineFeeds == 2) {
                text.erase(0, i + 1);
                return true;
            }
        } else if (c == '\r') {
            hasLineBreak = true;
        } else {
            lineFeeds = 0;
        }
    }
    return !hasLineBreak;
}

bool PostDataReceiverHelper::parseQueryString(const std::string& query,
                                              ParameterMap& parameters, bool decodeValues)
{
    return HttpUtils::parseQueryString(query, parameters, decodeValues);
}

} // namespace zarvo
