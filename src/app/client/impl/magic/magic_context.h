// Everything a web-UI command or the device controller sees of one request:
// the URL, its parameters, the session, and the response it writes (a chunk
// and a MIME type); plus the common services of the web UI: its URLs, skin
// files and templates, and error pages. A front over MagicContextImpl.
#pragma once

#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/web_ui_link.h"

#include <json/value.h>

#include <map>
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

    // The URL, or with a magic session its part before the query followed
    // by the session's id alone.
    std::string getUrl();
    void setUrl(const std::string& url);
    // False when the request belongs to no magic session.
    bool getSessionId(std::string& id);
    // Joins the request's magic session, or starts one; false when no id
    // could be made.
    bool startOrJoinSession();
    // "?_session_id=" + id, then "&" + name + "=" + value for every extra
    // entry; without an id the first extra pair follows "?&"; empty with
    // neither.
    std::string getSessionPropagationString(const std::map<std::string, std::string>& extra = {});
    PostDataReceiverInterface* getPostDataReceiver();
    std::shared_ptr<SessionInterface> zarvoSession();

    // The web UI's address prefix: scheme + "://" + its host name, or for a
    // hosted-plugin URL scheme://host:port/zarvo/hosted_plugin.
    std::string magicPrefix();
    static std::string magicPrefix(const std::string& url);
    // url when a browser that follows it from this page stays within reach
    // (isLinkWithin, with the scheme of magicPrefix), else the web UI's start
    // page, with a trace line.
    std::string linkWithin(const std::string& url, LinkReach reach);

    // The chunk becomes the response as it is.
    void writeBuffer(const std::shared_ptr<DataChunk>& chunk, const std::string& mimeType);
    void setMimeType(const std::string& mimeType);
    bool getMimeType(std::string& mimeType);
    // Serves the skin file "images/" + name as readMimeObjectToContext does.
    bool readPluginImageFileToContext(const std::string& name);
    // The portal host that the skin's "basestation.txt" names.
    bool getBasestation(std::string& host);
    // Whether a path taken from a request may be used below a base directory.
    bool isValidUserPath(const std::string& path);

    // The skin's "templates/" + name, trimmed of blanks and line ends.
    bool readTemplateFile(const std::string& name, std::string& content);
    void renderPluginTemplate(const std::string& name);
    // The JSON error object that handleError would answer; writes nothing.
    Json::Value handleErrorJson(int code, const std::string& detail, const std::string& email,
                                const std::string& previousUrl);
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
