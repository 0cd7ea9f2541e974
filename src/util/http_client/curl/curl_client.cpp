/*
 * Runs HTTP requests through one libcurl easy handle that lives as long as the client. The
 * constructor creates the handle and looks for a CA bundle; executeRequest() then checks the
 * headers, resets the handle, sets the options, performs the transfer and reads the result from
 * the same handle. Body bytes flow through writer() into a sink, which points at the caller's
 * stream or at an in-memory one. Because the handle carries the state of the current transfer, one
 * client must not run two requests at once.
 */
#include "util/http_client/curl/curl_client.h"

#include <memory>
#include <sstream>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/static_resources.h"

ZARVO_LOG_MODULE(APP);

namespace zarvo {

namespace {

// libcurl's global state: set up by the first client, torn down at exit.
class CurlInitializer
{
public:
    CurlInitializer() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlInitializer() { curl_global_cleanup(); }
};

// A transfer slower than this many bytes per second for this long is given
// up; the connect phase has its own limit.
constexpr long lowSpeedLimitBytes = 1;
constexpr long lowSpeedTimeSeconds = 15;
constexpr long connectTimeoutSeconds = 15;

// Links in device content name the URLs we fetch: no scheme but these, also
// not through a redirect.
constexpr const char* allowedProtocols = "http,https";

bool hasLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// A header with a line break would let its text start headers of its own.
bool headersAreSafe(const std::map<std::string, std::string>& headers)
{
    for (const auto& [key, value] : headers) {
        if (hasLineBreak(key) || hasLineBreak(value))
            return false;
    }
    return true;
}

} // namespace

// ------------------------------------------------------------ CurlClient

CurlClient::CurlClient()
{
    // Must come before curl_easy_init(), which relies on the global state. A function-local static
    // is initialised once, even when several threads create clients together.
    static CurlInitializer initializer;
    curl_ = curl_easy_init();

    const Configuration& configuration = *Configuration::instance;
    const std::string relativePath =
        configuration.caBundleDir(false) + "/" + configuration.caBundleFile(false);
    // Looks first and installs the packaged certificates only on a miss, then looks again. If both
    // lookups fail, caBundlePath_ stays empty and the client remains usable.
    if (findCaBundle(relativePath))
        return;
    StaticResources::installCurlCertificates();
    if (!findCaBundle(relativePath)) {
        ZLOG_ERROR << "Cert bundle missing: " << relativePath << " using system default path";
    }
}

CurlClient::~CurlClient()
{
    if (curl_)
        curl_easy_cleanup(curl_);
}

bool CurlClient::findCaBundle(const std::string& relativePath)
{
    std::string path;
    if (!Environment::accessInstance()->findUserOrDeviceFile(path, relativePath))
        return false;
    caBundlePath_ = path;
    return true;
}

std::optional<HttpResponse> CurlClient::executeRequest(const HttpRequest& request)
{
    // The constructor cannot report a failed curl_easy_init(), so the null handle is caught here.
    if (!curl_) {
        ZLOG_ERROR << "Curl could not create a transfer handle for " << request.url;
        return std::nullopt;
    }
    if (!headersAreSafe(request.headers)) {
        ZLOG_ERROR << "Refusing request with a line break in a header name or value: "
                   << request.url;
        return std::nullopt;
    }
    CurlSlist headers;
    if (!headers.addHeaders(request.headers)) {
        ZLOG_ERROR << "Could not build the header list for " << request.url;
        return std::nullopt;
    }
    std::shared_ptr<std::ostringstream> collected;
    if (!request.outputStream)
        collected = std::make_shared<std::ostringstream>();
    // Held until the call returns, whoever else owns the caller's stream.
    const std::shared_ptr<std::ostream> stream =
        request.outputStream ? request.outputStream : collected;
    BodySink sink;
    sink.stream = stream.get();
    sink.limit = request.maxFileSize;
    // The default cap applies only to bodies kept in memory. A caller's own stream without
    // maxFileSize has no limit.
    if (!sink.limit && collected)
        sink.limit = defaultMaxCollectedBody;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Clears the previous request's options, among them pointers to its sink, error buffer and
    // headers, which no longer exist. Open connections survive the reset and can be reused.
    curl_easy_reset(curl_);
    setOptions(request, &sink, errorBuffer, headers.get());

    ZLOG_TRACE << "Submitting curl http(s) request for url " << request.url;
    const CURLcode code = curl_easy_perform(curl_);
    // When writer() stops an oversized body, libcurl reports a write error and not
    // CURLE_FILESIZE_EXCEEDED, so the sink is asked as well.
    if (code == CURLE_FILESIZE_EXCEEDED || sink.overLimit()) {
        ZLOG_ERROR << "Response body exceeds the size limit of " << *sink.limit
                   << " bytes: " << request.url;
    }
    // Only a failed transfer ends here. An HTTP error such as 404 still counts as CURLE_OK and
    // reaches the caller through the response's status.
    if (code != CURLE_OK) {
        ZLOG_ERROR << "Curl returned error " << code << " when handling request: " << request.url
                   << " error: " << errorBuffer;
        return std::nullopt;
    }
    ZLOG_TRACE << "CURLE_OK";
    std::optional<HttpResponse> response = readResponse(request);
    if (response && collected)
        response->body = collected->str();
    return response;
}

void CurlClient::setOptions(const HttpRequest& request, BodySink* sink, char* errorBuffer,
                            curl_slist* headers)
{
    const std::string userAgent =
        "Zarvo " + Environment::accessInstance()->getPlatformDisplayName();

    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, allowedProtocols);
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, allowedProtocols);
    curl_easy_setopt(curl_, CURLOPT_HEADER, 0L);
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlClient::writer);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, sink);
    // Set again for each request because the reset drops it. With an empty path libcurl keeps its
    // built-in default.
    if (!caBundlePath_.empty())
        curl_easy_setopt(curl_, CURLOPT_CAINFO, caBundlePath_.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, userAgent.c_str()); // libcurl copies strings
    curl_easy_setopt(curl_, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    // Transfers run on worker threads, where signals cannot time them out.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, lowSpeedLimitBytes);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, lowSpeedTimeSeconds);
    if (request.maxReceiveSpeed)
        curl_easy_setopt(curl_, CURLOPT_MAX_RECV_SPEED_LARGE,
                         static_cast<curl_off_t>(*request.maxReceiveSpeed));
    // Refuses a body whose announced length is too large before any of it
    // comes; the write callback bounds the others.
    if (sink->limit)
        curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*sink->limit));
    if (headers)
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    if (!request.body.empty()) {
        // The explicit size lets the body contain zero bytes. libcurl does not copy this data, so
        // request.body must stay unchanged until the transfer ends. Setting it also makes the
        // request a POST; an empty body leaves a GET.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.credentials && !request.credentials->first.empty())
        curl_easy_setopt(curl_, CURLOPT_USERNAME, request.credentials->first.c_str());
    if (request.credentials && !request.credentials->second.empty())
        curl_easy_setopt(curl_, CURLOPT_PASSWORD, request.credentials->second.c_str());
    // Without this there is no overall limit: only the connect and low-speed limits apply, so a
    // slow but steady transfer may run on.
    if (request.timeoutMs)
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, *request.timeoutMs);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
}

std::optional<HttpResponse> CurlClient::readResponse(const HttpRequest& request)
{
    HttpResponse response;
    long status = 0;
    if (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        ZLOG_ERROR << "Could not extract HTTP status for " << request.url;
        return std::nullopt;
    }
    ZLOG_DEBUG << "Successfully submitted data to " << request.url
               << " using libcurl, HTTP response code " << status;
    response.status = static_cast<int>(status);

    curl_off_t fileTime = -1;
    // The call also succeeds when the server sent no time; the value is then -1 and is passed on
    // as such.
    if (curl_easy_getinfo(curl_, CURLINFO_FILETIME_T, &fileTime) == CURLE_OK) {
        ZLOG_DEBUG << "Got remote modification time for " << request.url << ": " << fileTime;
        response.fileTime = static_cast<int64_t>(fileTime);
    } else {
        ZLOG_DEBUG << "Could not get remote modification time for " << request.url
                   << ", no biggie";
    }

    const char* contentType = nullptr;
    // Success with a null pointer means the server sent no such header. That is logged, but the
    // response is still returned.
    if (curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
        response.contentType = contentType;
        ZLOG_DEBUG << "Got Content-Type for " << request.url << ": " << contentType;
    } else {
        ZLOG_ERROR << "Could not get Content-Type for " << request.url;
    }
    return response;
}

// libcurl calls this for each piece of the body and aborts the transfer when the result differs
// from the bytes offered. The count is raised before the limit is checked, so the piece that
// crosses the limit is not written at all.
size_t CurlClient::writer(char* data, size_t size, size_t count, BodySink* sink)
{
    if (!sink || !sink->stream)
        return 0;
    const size_t bytes = size * count;
    sink->received += static_cast<int64_t>(bytes);
    if (sink->overLimit())
        return 0;
    sink->stream->write(data, static_cast<std::streamsize>(bytes));
    // A sink that went bad (a full disk, say) must fail the transfer rather
    // than report a truncated body as complete.
    return *sink->stream ? bytes : 0;
}

// ------------------------------------------------------------ CurlSlist

CurlSlist::~CurlSlist()
{
    if (list_)
        curl_slist_free_all(list_);
}

bool CurlSlist::addHeaders(const std::map<std::string, std::string>& headers)
{
    for (const auto& [key, value] : headers) {
        // libcurl copies the string, so the temporary may go. On failure it returns null and
        // leaves the old list intact; keeping that in list_ lets the destructor free it.
        curl_slist* extended = curl_slist_append(list_, (key + ": " + value).c_str());
        if (!extended)
            return false;
        list_ = extended;
    }
    return true;
}

} // namespace zarvo
