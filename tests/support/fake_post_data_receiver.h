// A request's POST side for tests. Keeps the client API's receiver contract:
// status 7 and nothing handed out for a request that is not a POST, else
// status 0 with a malloc'd copy of the data (no terminating NUL) and a
// strdup'd MIME type.
#pragma once

#include "app/client/impl/http_post/post_data_receiver_interface.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace zarvo_test {

class FakePostDataReceiver : public PostDataReceiverInterface
{
public:
    FakePostDataReceiver(bool post, std::string data, std::string mimeType)
        : post_(post), data_(std::move(data)), mimeType_(std::move(mimeType))
    {
    }

    int receivePostData(char** data, unsigned long& size, char** mimeType) override
    {
        if (!post_)
            return 7;
        *data = static_cast<char*>(std::malloc(data_.size() ? data_.size() : 1));
        std::memcpy(*data, data_.data(), data_.size());
        size = data_.size();
        *mimeType = strdup(mimeType_.c_str());
        return 0;
    }
    bool isPostRequest() override { return post_; }
    bool isPostRequestWithData() override { return post_ && !data_.empty(); }

private:
    bool post_;
    std::string data_;
    std::string mimeType_;
};

} // namespace zarvo_test
