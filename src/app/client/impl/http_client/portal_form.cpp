/*
 * Collects form fields, encoding values as they are added, and sends them in one blocking POST.
 * The body is built from the stored fields on each request for it, by the same loop for sending
 * and for logging, so the two texts differ only in the masked value.
 */
#include "app/client/impl/http_client/portal_form.h"

#include "base/configuration.h"
#include "util/http_client/sync_http_client.h"
#include "util/http_utils.h"

namespace zarvo {

namespace {

constexpr const char* maskedValue = "***";

bool isSuccess(int httpStatus)
{
    return httpStatus >= 200 && httpStatus <= 299;
}

} // namespace

PortalForm::PortalForm(const std::string& portalHost, const std::string& path)
    : url_(Configuration::instance->portalUrlScheme(false) + portalHost + path)
{
}

void PortalForm::add(const std::string& name, const std::string& value)
{
    fields_.emplace_back(name, HttpUtils::urlencode(value));
}

void PortalForm::addVerbatim(const std::string& name, const std::string& value)
{
    fields_.emplace_back(name, value);
}

std::string PortalForm::body() const
{
    // An empty name masks nothing, so this is the real body.
    return maskedBody(std::string());
}

std::string PortalForm::maskedBody(const std::string& name) const
{
    std::string body;
    for (const auto& [field, value] : fields_) {
        // Empty only before the first field, since even an empty name and value add "=".
        if (!body.empty())
            body += "&";
        body += field + "=" + (!name.empty() && field == name ? maskedValue : value);
    }
    return body;
}

bool PortalForm::post(std::string& reply) const
{
    HttpRequest request;
    request.url = url_;
    request.method = "POST";
    request.body = body();
    request.setContentType("application/x-www-form-urlencoded");
    const std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
    // The reply is written only on success; otherwise the caller's string stays as it was.
    if (!response || !isSuccess(response->status))
        return false;
    reply = response->body;
    return true;
}

} // namespace zarvo
