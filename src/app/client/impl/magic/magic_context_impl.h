// The request context behind MagicContext: request state, the response
// slot, and the skin, template and error-page services.
#pragma once

#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/web_ui_link.h"

#include <json/value.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

// These two names belong to the global namespace; declared inside zarvo they would be new,
// unrelated types.
class DataChunk;
class PostDataReceiverInterface;

namespace zarvo {

class MagicContext;
class SessionInterface;

// Holds the state of one request. It cannot be copied: response_ is bound to one caller's slot for
// life, and mutex_ has no copy.
class MagicContextImpl
{
public:
    static const char* const defaultSkin;

    // Binds response by reference, so the caller's shared pointer must outlive this object. The
    // slot may hold null.
    MagicContextImpl(const std::string& url, std::shared_ptr<DataChunk>& response,
                     PostDataReceiverInterface* postDataReceiver, const std::shared_ptr<SessionInterface>& session,
                     bool hosted, MagicContext* front);
    virtual ~MagicContextImpl();
    MagicContextImpl(const MagicContextImpl&) = delete;
    MagicContextImpl& operator=(const MagicContextImpl&) = delete;

    virtual bool writeDocument(const std::string& content, const std::string& mimeType);
    virtual void handleError(int code, const std::string& detail, const std::string& email,
                             const std::string& previousUrl);
    virtual void renderJSONError(int code, const std::string& header, const std::string& body,
                                 const std::string& detail);
    virtual void redirect(const std::string& url);
    virtual bool readMimeObjectToContext(const std::string& dir, const std::string& relativePath);
    // Hands out a modifiable reference, so a change made through it stays for later readers in the
    // same request, such as MagicDocument when it fills its symbols and its session snapshot.
    virtual MagicParameters& params();

    std::string getUrl();
    void setUrl(const std::string& url);
    // The result tells whether id was filled. MagicDocument stores no snapshot when the context
    // answers false.
    bool getSessionId(std::string& id);
    bool startOrJoinSession();
    std::string getSessionPropagationString(const std::map<std::string, std::string>& extra = {});
    PostDataReceiverInterface* getPostDataReceiver() { return postDataReceiver_; }
    std::shared_ptr<SessionInterface> zarvoSession() { return session_; }
    std::string magicPrefix();
    // Takes the URL and the hosted flag as arguments, so the prefix can be worked out without a
    // context.
    static std::string magicPrefix(const std::string& url, bool hosted);
    std::string linkWithin(const std::string& url, LinkReach reach);
    void writeBuffer(const std::shared_ptr<DataChunk>& chunk, const std::string& mimeType);
    void setMimeType(const std::string& mimeType);
    // False means that no type was given. MagicHandler::runCommand then reports FAILED even if the
    // command itself succeeded, so a command has to leave a MIME type behind.
    bool getMimeType(std::string& mimeType);
    static bool isValidUserPath(const std::string& path);
    bool readPluginImageFileToContext(const std::string& name);
    bool getBasestation(std::string& host);

    // The e-mail of the session's logged-in user, empty without one.
    std::string sessionEmail();
    // The e-mail of the session's latest login attempt, logged in or not;
    // empty without a session.
    std::string lastUsedEmail();
    bool readTemplateFile(const std::string& name, std::string& content);
    void renderPluginTemplate(const std::string& name);
    Json::Value handleErrorJson(int code, const std::string& detail, const std::string& email,
                                const std::string& previousUrl);
    static Json::Value renderJSONErrorValue(int code, const std::string& header, const std::string& body,
                                            const std::string& detail);

    // The skin that serves this request: its URL's scheme.
    std::string requestSkin();
    // The static skin functions run without a context. They cannot rely on mutex_, which belongs
    // to a single object.
    static bool getSpecificTargetSkinDir(const std::string& skin, std::string& dir);
    static bool qualifySkinFileName(const std::string& skin, const std::string& file, std::string& path);
    static bool getSkinBundleSourceDir(const std::string& skin, std::string& dir);
    static bool getDefaultHtmlDdAsFileUrl(const std::string& url, std::string& fileUrl);
    // The skin's file, else the default skin's, installing either bundle
    // when it is missing.
    static bool prepareSkinFile(const std::string& skin, const std::string& file, std::string& path);
    static bool ensureSkinContentFileExists(const std::string& skin, const std::string& file, std::string& path);
    static bool installPluginBundle(const std::string& skin);
    static bool findSkinRoot(const std::string& skin, const std::string& file, std::string& root);
    static bool isSkinInstalled(const std::string& skin);

private:
    // The title and HTML text of the event's message, logged as an error.
    void describeError(int code, const std::string& detail, const std::string& email, std::string& header,
                       std::string& body);
    // uintmax_t can be wider than size_t, so the size needs a range check before it is narrowed
    // for a buffer.
    bool readFileToResponse(const std::string& full, uintmax_t size, const std::string& mimeType);

    std::string url_;
    // An alias of the caller's slot, not a copy: assigning a chunk here is what makes it visible
    // to the caller.
    std::shared_ptr<DataChunk>& response_;
    PostDataReceiverInterface* postDataReceiver_;
    MagicParameters parameters_;
    std::string mimeType_;
    // Kept beside mimeType_ because an empty string alone cannot tell a type never given from one
    // given as empty.
    bool mimeTypeSet_ = false;
    // A share in the session, which keeps it alive at least as long as this context.
    std::shared_ptr<SessionInterface> session_;
    // A plain pointer, so it does not keep the front object alive.
    MagicContext* front_;
    std::string magicSessionId_;
    // Recursive, so a method that holds the lock may call another that takes it again on the same
    // thread; with a plain mutex that would be undefined behaviour.
    std::recursive_mutex mutex_;
};

} // namespace zarvo
