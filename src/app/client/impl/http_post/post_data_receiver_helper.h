// PostDataReceiverHelper: fetches a request's POST body from its receiver,
// strips an HTTP header block in front of it and parses the form fields.
#pragma once

#include "app/client/impl/http_post/post_data_receiver_interface.h"

#include <map>
#include <string>

namespace zarvo {

class PostDataReceiverHelper
{
public:
    typedef std::map<std::string, std::string> ParameterMap;

    // Status values of receiveAndParsePostData besides the receiver's own.
    static const int kOk = 0;
    static const int kEmptyMimeType = 4;
    static const int kParseFailure = 5;

    explicit PostDataReceiverHelper(PostDataReceiverInterface* receiver);

    // 0, kEmptyMimeType, kParseFailure or the receiver's failure status. Every
    // buffer the receiver hands out is released.
    int receiveAndParsePostData(ParameterMap& parameters);

    // Removes everything up to and including the first empty line. False, with
    // the text unchanged, when it has line breaks but no empty line.
    static bool stripHeader(std::string& text);

    static bool parseQueryString(const std::string& query, ParameterMap& parameters,
                                 bool decodeValues);

private:
    PostDataReceiverInterface* receiver_;
};

} // namespace zarvo
