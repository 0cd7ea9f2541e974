// Fetches web-UI URLs built from arbitrary bytes through the C API: the
// request entry, the real command registry, a session and the default skin.
// Every value the input hands in (but a skin file's name) carries a marker
// of a quote, an apostrophe and a tag; a page that shows any part of the
// marker raw lets a request write markup into it, and is a finding.
//
// Input: the first byte chooses the URL's form and GET or POST; the first
// line after it is the path, every further line a "name=value" parameter.
#include "app/client/api/zarvo_client_api.h"
#include "base/configuration.h"
#include "util/http_utils.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace fs = boost::filesystem;

// "'<zq> once decoded.
const std::string kEncodedMarker = "%22%27%3Czq%3E";
const std::string kRawMarker = "\"'<zq>";
// Raw pieces of the marker: a quote that could end an attribute, a tag.
const char* const kRawPieces[] = {"\"'", "<zq", "zq>"};

// No discovery broadcasts from the host's own network.
const char kConfiguration[] = "disableLocalDiscovery=1\n"
                              "logSetting=*.none\n";

enum UrlForm
{
    // zarvo://self/<path>
    SELF,
    // a scheme of the input's path line followed by the marker
    SCHEME,
    // http://<marker>:8081/zarvo/hosted_plugin/<path>
    HOSTED,
    FORMS
};

struct Client
{
    Client()
    {
        dataDir = (fs::temp_directory_path() / ("zarvo-fuzz-webui-" + std::to_string(getpid()))).string();
        fs::remove_all(dataDir);
        fs::create_directories(dataDir + "/config");
        if (zarvoStartup(dataDir.c_str()) != ZARVO_OK || zarvoOpenSessionBare(&session) != ZARVO_OK) {
            std::cerr << "the client did not start" << std::endl;
            std::abort();
        }
        const std::string name = zarvo::Configuration::defaultConfigFileName();
        std::ofstream(dataDir + "/config/" + name) << kConfiguration;
        zarvo::Configuration::instance->readConfigFile(dataDir + "/config", true, name);
    }
    ~Client()
    {
        zarvoShutdown();
        boost::system::error_code ignored;
        fs::remove_all(dataDir, ignored);
    }

    std::string dataDir;
    zarvo_opaque_handle session = nullptr;
};

struct Request
{
    std::string url;
    std::string form;
    bool post = false;
};

Request requestOf(const uint8_t* data, size_t size)
{
    Request request;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::istringstream lines(text);
    std::string path;
    std::getline(lines, path);
    std::string line;
    std::string query;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        const std::string name = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        // "name" picks the skin file of /show_template and /show_image: with
        // the marker it would name none.
        const std::string marker = name == "name" ? "" : kEncodedMarker;
        query += (query.empty() ? "" : "&") + HttpUtils::urlencode(name) + "=" + HttpUtils::urlencode(value) + marker;
    }
    const int form = data[0] % FORMS;
    request.post = (data[0] / FORMS) % 2 == 1;
    switch (form) {
    case SELF:
        request.url = "zarvo://self/" + path;
        break;
    case SCHEME:
        request.url = path + kRawMarker + "://self/about";
        break;
    default:
        request.url = "http://" + kRawMarker + ":8081/zarvo/hosted_plugin/" + path;
        break;
    }
    if (request.post)
        request.form = query;
    else if (!query.empty())
        request.url += "?" + query;
    return request;
}

// A page of the skin: markup from its first byte (JSONP answers begin with
// their callback and carry JSON).
bool isPage(const std::string& document)
{
    const size_t first = document.find_first_not_of(" \t\r\n");
    return first != std::string::npos && document[first] == '<';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Client client;
    if (size < 1)
        return 0;
    const Request request = requestOf(data, size);
    char* result = nullptr;
    uint64_t length = 0;
    char* mimeType = nullptr;
    const zarvo_status status =
        request.post ? zarvoSubmitPostData(client.session, request.url.c_str(), request.form.data(),
                                           request.form.size(), "application/x-www-form-urlencoded", &result,
                                           &length, &mimeType)
                     : zarvoFetchUrl(client.session, request.url.c_str(), &result, &length, &mimeType);
    const std::string document = status == ZARVO_OK && result ? std::string(result, length) : "";
    zarvoFree(result);
    zarvoFree(mimeType);
    if (!isPage(document))
        return 0;
    for (const char* piece : kRawPieces) {
        if (document.find(piece) != std::string::npos) {
            std::cerr << "request bytes reached the page raw (" << piece << ") for " << request.url << " ["
                      << request.form << "]:\n"
                      << document << std::endl;
            std::abort();
        }
    }
    return 0;
}
