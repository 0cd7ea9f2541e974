// PostDataReceiverInterface: the source of a request's POST body and MIME type.
#pragma once

class PostDataReceiverInterface
{
public:
    virtual ~PostDataReceiverInterface() = default;
    // 0 on success: data (size bytes) and a NUL-terminated MIME type are handed
    // out, both allocated with malloc, and the caller releases them with free.
    // Any other status is a failure and nothing is handed out.
    virtual int receivePostData(char** data, unsigned long& size, char** mimeType) = 0;
    virtual bool isPostRequest() = 0;
    virtual bool isPostRequestWithData() = 0;
};
