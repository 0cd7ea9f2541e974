#include "util/http_client/sync_http_client.h"

#include "util/http_client/curl/curl_client.h"

namespace zarvo {

std::optional<HttpResponse> SyncHttpClient::httpRequest(const HttpRequest& request)
{
    // A fresh client per call: no handle, connection or setting is shared.
    CurlClient client;
    return client.executeRequest(request);
}

} // namespace zarvo
