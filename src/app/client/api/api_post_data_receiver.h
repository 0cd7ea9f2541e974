// The POST data of a C API submission (or their absence for a plain fetch),
// as the web UI and the request classifier ask for them.
#pragma once

#include "app/client/impl/http_post/post_data_receiver_interface.h"

#include <cstddef>
#include <string>

namespace zarvo {

class ApiPostDataReceiver : public PostDataReceiverInterface
{
public:
    // A plain fetch: no POST, no data.
    ApiPostDataReceiver();
    // A submission. data are not copied and need no NUL. With an empty
    // mimeType, a leading "Content-Type: <type>\r\n" of the data supplies it.
    ApiPostDataReceiver(const char* data, size_t length, const std::string& mimeType);
    ApiPostDataReceiver(const ApiPostDataReceiver&) = delete;
    ApiPostDataReceiver& operator=(const ApiPostDataReceiver&) = delete;

    // 7 for a plain fetch.
    int receivePostData(char** data, unsigned long& size, char** mimeType) override;
    bool isPostRequest() override;
    bool isPostRequestWithData() override;

private:
    void takeMimeTypeFromData();

    const char* data_ = nullptr;
    size_t length_ = 0;
    std::string mimeType_;
    bool post_ = false;
};

} // namespace zarvo
