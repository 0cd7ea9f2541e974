/*
 * Hands the body and MIME type of a submission to the request code as malloc'ed copies, or reports
 * that there is no POST. The constructor settles which bytes are body and which name the type; the
 * later calls only read that state. The caller's buffer is referenced, so it must stay valid until
 * receivePostData has copied it.
 */
#include "app/client/api/api_post_data_receiver.h"

#include "base/log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

const char contentTypePrefix[] = "Content-Type: ";
const char lineEnd[] = "\r\n";
const int notAPost = 7;

} // namespace

ApiPostDataReceiver::ApiPostDataReceiver() = default;

ApiPostDataReceiver::ApiPostDataReceiver(const char* data, size_t length, const std::string& mimeType)
    : data_(data), length_(length), mimeType_(mimeType), post_(true)
{
    if (mimeType_.empty())
        takeMimeTypeFromData();
}

// The data may hold NUL bytes and end without one: only the given length is searched.
void ApiPostDataReceiver::takeMimeTypeFromData()
{
    const size_t prefixLength = sizeof(contentTypePrefix) - 1;
    if (length_ < prefixLength || std::memcmp(data_, contentTypePrefix, prefixLength) != 0)
        return;
    const char* end = data_ + length_;
    const char* found = std::search(data_, end, lineEnd, lineEnd + sizeof(lineEnd) - 1);
    if (found == end)
        return;
    mimeType_.assign(data_ + prefixLength, found);
    // The prefix holds no line end, so the match lies behind it. For "Content-Type:
    // text/plain\r\nabc" it is at offset 24: 26 bytes are consumed and the 3 of "abc" stay as
    // body.
    const size_t consumed = static_cast<size_t>(found - data_) + sizeof(lineEnd) - 1;
    data_ += consumed;
    length_ -= consumed;
}

int ApiPostDataReceiver::receivePostData(char** data, unsigned long& size, char** mimeType)
{
    // A plain fetch leaves the three outputs untouched.
    if (!post_)
        return notAPost;
    // One byte more keeps malloc from answering a request for nothing with NULL.
    char* copy = static_cast<char*>(std::malloc(length_ + 1));
    if (length_ > 0)
        std::memcpy(copy, data_, length_);
    *data = copy;
    size = length_;
    *mimeType = strdup(mimeType_.c_str());
    return 0;
}

bool ApiPostDataReceiver::isPostRequest()
{
    ZLOG_DEBUG << "API post data receiver - isPostRquest?" << (post_ ? "yes" : "no");
    return post_;
}

bool ApiPostDataReceiver::isPostRequestWithData()
{
    ZLOG_DEBUG << "API post data receiver - isPostRquest?" << (post_ ? "yes" : "no") << ", len=" << length_;
    // A submission of length 0 is still a POST, just one without data.
    return post_ && length_ != 0;
}

} // namespace zarvo
