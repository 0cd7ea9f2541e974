// Everything a web-UI command or the device controller sees of one request:
// the URL, its parameters, the session, and the response it writes (a chunk
// and a MIME type); plus the common services of the web UI: its URLs, skin
// files and templates, and error pages. A front over MagicContextImpl.
#pragma once

#include "app/client/impl/magic/magic_parameters.h"

#include <json/value.h>

#include <memory>
#include <string>

class DataChunk;
class PostDataReceiverInterface;

namespace zarvo {

class MagicContextImpl;
class SessionInterface;

class MagicContext
{
public:
    // session may be empty (an error document made outside any session);
    // hosted: the URL is a hosted-plugin URL.
    MagicContext(const std::string& url, std::shared_ptr<DataChunk>& response,
                 PostDataReceiverInterface* postDataReceiver, const std::shared_ptr<SessionInterface>& session,
                 bool hosted);
    virtual ~MagicContext();
    MagicContext(const MagicContext&) = delete;
    MagicContext& operator=(const MagicContext&) = delete;

    // Always true: content becomes the whole response.
    virtual bool writeDocument(const std::string& content, const std::string& mimeType);
    // Always answers the request: a login redirect for 2000014, else the JSON
    // error object (for ".json" paths) or the skin's "error.tpt".
    virtual void handleError(int code, const std::string& detail, const std::string& email,
                             const std::string& previousUrl);
    // Renders the skin's "redirect.tpt" with "_url" set to url.
    virtual void redirect(const std::string& url);
    // Serves dir/relativePath with the MIME type of its extension. True when
    // answered (also with the error page of a missing file or an unsupported
    // type); false for a refused path, a directory, an empty file or a
    // failed read.
    virtual bool readMimeObjectToContext(const std::string& dir, const std::string& relativePath);
    virtual MagicParameters& params();

    std::string getUrl();
    void setUrl(const std::string& url);
    PostDataReceiverInterface* getPostDataReceiver();
    std::shared_ptr<SessionInterface> zarvoSession();

    // The web UI's address prefix: scheme + "://" + its host name, or for a
    // hosted-plugin URL scheme://host:port/zarvo/hosted_plugin.
    std::string magicPrefix();
    static std::string magicPrefix(const std::string& url);

    void setMimeType(const std::string& mimeType);
    bool getMimeType(std::string& mimeType);
    // Whether a path taken from a request may be used below a base directory.
    bool isValidUserPath(const std::string& path);

    void renderPluginTemplate(const std::string& name);
    void renderJSONError(int code, const std::string& header, const std::string& body, const std::string& detail);
    static Json::Value renderJSONErrorValue(int code, const std::string& header, const std::string& body,
                                            const std::string& detail);

    // The path of a file of a skin's installed directory; false when there
    // is no user data directory.
    static bool qualifySkinFileName(const std::string& skin, const std::string& file, std::string& path);
    static bool getSkinBundleSourceDir(const std::string& skin, std::string& dir);
    // "file://" + the packaged default driver bundle for the URL's scheme.
    static bool getDefaultHtmlDdAsFileUrl(const std::string& url, std::string& fileUrl);

    MagicContextImpl& impl() { return *impl_; }

private:
    std::unique_ptr<MagicContextImpl> impl_;
};

} // namespace zarvo
