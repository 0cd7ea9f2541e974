// The system's blocking HTTP(S) client: one whole transfer per call, on the
// caller's thread, with TLS peer and host verification always on.
#pragma once

#include <optional>

#include "util/http_client/http_request.h"
#include "util/http_client/http_response.h"

namespace zarvo {

class SyncHttpClient
{
public:
    // Empty when the transfer failed; HTTP error statuses are results.
    static std::optional<HttpResponse> httpRequest(const HttpRequest& request);
};

} // namespace zarvo
