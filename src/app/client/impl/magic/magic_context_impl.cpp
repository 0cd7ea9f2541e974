/*
 * Carries out one web-UI request: it gathers parameters from the query, the post data and the
 * magic session, then produces a response chunk and a MIME type. Templates and images come from
 * the skin named by the URL's scheme, with the default skin as fallback, and a skin's bundle is
 * installed into the user data directory when a file is first needed. Redirects and errors are
 * rendered as templates too, after their values were placed among the parameters; JSON errors are
 * written directly. Locked methods call one another, so the mutex has to be recursive.
 */
#include "app/client/impl/magic/magic_context_impl.h"

#include "app/client/impl/guirep/gui_rep_installer.h"
#include "app/client/impl/guirep/plugin_skin_descriptor.h"
#include "app/client/impl/http_post/post_data_receiver_helper.h"
#include "app/client/impl/http_post/post_data_receiver_interface.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/magic/magic_session_store.h"
#include "app/client/impl/magic/mime_types.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/tpt/tpt_template.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/data_chunk.h"
#include "util/detailed_message.h"
#include "util/event.h"
#include "util/http_utils.h"
#include "util/util.h"

#include <json/writer.h>

#include <boost/filesystem.hpp>

#include <cstring>
#include <fstream>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace fs = boost::filesystem;

namespace {

const std::string hostedPluginPath = "/zarvo/hosted_plugin";
const std::string sessionIdParameter = "_session_id";

// The error_code form does not throw: a path that cannot be examined counts as absent.
bool entryExists(const std::string& path)
{
    boost::system::error_code error;
    return fs::exists(path, error);
}

// A redirect target comes from request parameters and stored home pages, and
// the skin's redirect page writes it into an attribute as it is. The bytes
// that could end the attribute or open a tag, blanks and controls are
// percent-encoded, which leaves the same URL to navigate to.
std::string attributeSafeUrl(const std::string& url)
{
    std::string safe;
    safe.reserve(url.size());
    for (const char c : url) {
        // Where char is signed, bytes above 0x7f would be negative and fall under the test for
        // 0x20. As unsigned values the bytes of UTF-8 text pass unchanged, while a blank becomes
        // "%20" and a double quote "%22".
        const auto byte = static_cast<unsigned char>(c);
        const bool breaks = byte <= 0x20 || byte == 0x7f || std::strchr("\"'<>`", c) != nullptr;
        if (breaks)
            safe += HttpUtils::encodeCharacter(c);
        else
            safe += c;
    }
    return safe;
}

} // namespace

const char* const MagicContextImpl::defaultSkin = "zarvo";

MagicContextImpl::MagicContextImpl(const std::string& url, std::shared_ptr<DataChunk>& response,
                                   PostDataReceiverInterface* postDataReceiver,
                                   const std::shared_ptr<SessionInterface>& session, bool hosted, MagicContext* front)
    : url_(url), response_(response), postDataReceiver_(postDataReceiver), session_(session), front_(front)
{
    // The query and the post data are read before the session, because either of them may carry
    // the session id that is looked up last.
    const size_t question = url_.find('?');
    if (question != std::string::npos)
        PostDataReceiverHelper::parseQueryString(url_.substr(question + 1), parameters_.getSimpleParameters(), true);
    // The receiver may be null, so it is tested first. A failed read is only logged, and the
    // request goes on with the parameters it has.
    if (postDataReceiver_ && postDataReceiver_->isPostRequestWithData() &&
        PostDataReceiverHelper(postDataReceiver_).receiveAndParsePostData(parameters_.getSimpleParameters()) != 0)
        ZLOG_WARN << "Could not read post data";
    // Kept as a parameter so that magicPrefix() can tell later that this request is a hosted one.
    if (hosted)
        parameters_.set("_hosted_plugin", "1", false);
    // This is where an existing session is joined; startOrJoinSession() then finds the id set and
    // has nothing to do.
    if (parameters_.get(sessionIdParameter, magicSessionId_))
        parameters_.merge(MagicSessionStore::instance().getSessionData(magicSessionId_));
}

MagicContextImpl::~MagicContextImpl() = default;

MagicParameters& MagicContextImpl::params() { return parameters_; }

std::string MagicContextImpl::getUrl()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (magicSessionId_.empty())
        return url_;
    return url_.substr(0, url_.find('?')) + getSessionPropagationString();
}

bool MagicContextImpl::getSessionId(std::string& id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (magicSessionId_.empty())
        return false;
    id = magicSessionId_;
    return true;
}

bool MagicContextImpl::startOrJoinSession()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!magicSessionId_.empty())
        return true;
    if (!MagicSessionStore::instance().createSessionId(magicSessionId_))
        return false;
    // Reached only with a new id. The parameter is set as well, so code that reads the parameters
    // sees the same id as getSessionId().
    parameters_.set(sessionIdParameter, magicSessionId_, false);
    return true;
}

std::string MagicContextImpl::getSessionPropagationString(const std::map<std::string, std::string>& extra)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (magicSessionId_.empty() && extra.empty())
        return "";
    // The id came from the request as it was: encoded, it cannot add
    // parameters of its own to the links.
    std::string query = "?";
    // With the id "ab12" and the extra pair "url", "a&b" the result is
    // "?_session_id=ab12&url=a%26b". Only values are encoded, so the names in extra must be fit
    // for a URL as they are. The map puts the pairs in the order of their names.
    if (!magicSessionId_.empty())
        query += sessionIdParameter + "=" + HttpUtils::urlencode(magicSessionId_);
    for (const auto& entry : extra)
        query += "&" + entry.first + "=" + HttpUtils::urlencode(entry.second);
    return query;
}

void MagicContextImpl::setUrl(const std::string& url)
{
    // Only the URL changes: its query is not parsed, and parameters and session id stay as they
    // were. The skin and the address prefix follow the new URL from now on.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ZLOG_TRACE << "New URL forced (from " << url_ << " to " << url << ")";
    url_ = url;
}

std::string MagicContextImpl::magicPrefix() { return magicPrefix(getUrl(), parameters_.isset("_hosted_plugin")); }

std::string MagicContextImpl::magicPrefix(const std::string& url, bool hosted)
{
    std::string scheme;
    std::string host;
    unsigned short port = 0;
    // The null arguments are URL parts that are not needed here. A URL that cannot be split gets
    // the default prefix, so callers have a prefix to build on in either case.
    if (!HttpUtils::splitUrl(url, &scheme, &host, &port, nullptr, nullptr, nullptr))
        return defaultMagicPrefix();
    if (hosted)
        return scheme + "://" + host + ":" + std::to_string(port) + hostedPluginPath;
    return scheme + "://" + Configuration::instance->magicHostName(false);
}

std::string MagicContextImpl::linkWithin(const std::string& url, LinkReach reach)
{
    const std::string prefix = magicPrefix();
    if (isLinkWithin(url, prefix.substr(0, prefix.find("://")), reach))
        return url;
    ZLOG_TRACE << "Link to " << url << " leaves the web UI, the start page takes its place";
    return prefix + startPagePath;
}

void MagicContextImpl::setMimeType(const std::string& mimeType)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mimeType_ = mimeType;
    // A flag of its own, so that an empty type that was set differs from no type at all.
    mimeTypeSet_ = true;
}

bool MagicContextImpl::getMimeType(std::string& mimeType)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!mimeTypeSet_)
        return false;
    mimeType = mimeType_;
    return true;
}

void MagicContextImpl::writeBuffer(const std::shared_ptr<DataChunk>& chunk, const std::string& mimeType)
{
    // setMimeType() takes the same mutex again. Holding it across both steps keeps another locked
    // writer from pairing this chunk with its own type.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    response_ = chunk;
    setMimeType(mimeType);
}

bool MagicContextImpl::writeDocument(const std::string& content, const std::string& mimeType)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto chunk = std::make_shared<DataChunk>(static_cast<unsigned int>(content.size()));
    chunk->assign(content);
    // The chunk is filled before it becomes the response. It replaces an earlier one instead of
    // adding to it, so the last document written is the one that counts.
    response_ = chunk;
    setMimeType(mimeType);
    ZLOG_AT(LogMask::user2) << "Rendered document (" << mimeType << "):\n" << content;
    return true;
}

bool MagicContextImpl::isValidUserPath(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    // The two dots are searched in the whole text and not per path element, so "a..b" is refused
    // as well as "../a". A single character cannot contain them.
    return path.size() == 1 || path.find("..") == std::string::npos;
}

std::string MagicContextImpl::sessionEmail()
{
    // Empty while nobody is logged in, whereas lastUsedEmail() asks any session that exists.
    if (!session_ || !session_->isLoggedIn())
        return "";
    return lastUsedEmail();
}

std::string MagicContextImpl::lastUsedEmail()
{
    std::string email;
    if (session_)
        session_->getLastUsedEmail(email);
    return email;
}

bool MagicContextImpl::readMimeObjectToContext(const std::string& dir, const std::string& relativePath)
{
    if (dir.empty()) {
        ZLOG_ERROR << "Cannot send mime object to browser, invalid path to source: " << dir;
        return false;
    }
    // The test sees the joined path: for an image it is "images/" plus the requested name, and two
    // dots within the name are still found.
    if (relativePath.empty() || relativePath[0] == '/' || relativePath.find("..") != std::string::npos) {
        ZLOG_ERROR << "Cannot send mime object to browser, invalid path to source: '" << relativePath << "'";
        return false;
    }
    const std::string full = dir + "/" + relativePath;
    boost::system::error_code error;
    const fs::file_status status = fs::status(full, error);
    // status() with an error_code reports trouble through the type. A path that cannot be examined
    // gets the same error page as a missing file.
    if (status.type() == fs::file_not_found || status.type() == fs::status_error) {
        ZLOG_ERROR << "File not found: " << full;
        // The detail is the request's URL, from which handleError() takes the path that decides
        // between JSON and a page.
        handleError(Event::FILE_NOT_FOUND, getUrl(), "", "");
        return true;
    }
    if (status.type() == fs::directory_file) {
        ZLOG_WARN << "Not an image file: " << full << ": " << error.message() << ":" << error.value();
        return false;
    }
    const uintmax_t size = fs::file_size(full, error);
    if (error) {
        ZLOG_WARN << "Could not get file size on file " << full << ": " << error.message() << ":" << error.value();
        return false;
    }
    if (size == 0) {
        ZLOG_WARN << "Empty file: " << full;
        return false;
    }
    // "images/a.b.png" gives ".png", and "png" is looked up. A name without an extension, such as
    // "readme", returns false with no answer, while an unknown extension is answered with an error
    // page.
    const std::string extension = fs::path(relativePath).extension().string();
    if (extension.empty() || extension[0] != '.') {
        ZLOG_ERROR << "Could not read file extension from " << relativePath;
        return false;
    }
    std::string mimeType;
    if (!Singleton<MimeTypes>::accessInstance()->getMimeType(mimeType, extension.substr(1))) {
        const std::string message = "Object of unsupported mime type requested: " + relativePath;
        ZLOG_ERROR << message;
        handleError(Event::UNSUPPORTED_OBJECT_TYPE, message, "", "");
        return true;
    }
    ZLOG_TRACE << "Got mimetype for " << extension << ": " << mimeType;
    const bool read = readFileToResponse(full, size, mimeType);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mimeType_ = mimeType;
    // After a failed read no type counts as set, although the name of the type was stored. The
    // file is read before this lock is taken, so a slow disk does not hold up the locked methods.
    mimeTypeSet_ = read;
    return read;
}

bool MagicContextImpl::readFileToResponse(const std::string& full, uintmax_t size, const std::string& mimeType)
{
    // The chunk takes an unsigned int as its length. A file of 4294967297 bytes would be cut to a
    // length of 1; the comparison below notices the difference and refuses the file instead of
    // serving a part of it.
    const auto length = static_cast<unsigned int>(size);
    auto chunk = std::make_shared<DataChunk>(length);
    response_ = chunk;
    std::ifstream in(full, std::ios::binary);
    if (size != length || !in.read(chunk->getBuffer(), length)) {
        ZLOG_ERROR << "Error reading content of file " << full;
        ZLOG_ERROR << "Error reading file " << full;
        return false;
    }
    // The bytes went straight into the buffer, so the chunk has to be told how many there are
    // before it is committed.
    chunk->incrementOffset(length);
    chunk->commit();
    chunk->setLast(true);
    ZLOG_TRACE << "Successfully read file " << full << ", mimetype " << mimeType << ", size " << size;
    return true;
}

void MagicContextImpl::redirect(const std::string& url)
{
    // The redirect is a page that carries the target, so "_url" has to be in place before the
    // template is rendered.
    parameters_.set("_url", attributeSafeUrl(url), false);
    renderPluginTemplate("redirect.tpt");
}

void MagicContextImpl::handleError(int code, const std::string& detail, const std::string& email,
                                   const std::string& previousUrl)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Comes before the test for ".json", so such a request is also sent to the login page. If
    // previousUrl cannot be split, magicPrefix() supplies the default prefix and the login address
    // still works.
    if (code == Event::NOT_LOGGED_IN) {
        // The previous URL is one query value: encoded, or its own "&" and
        // "#" would cut it short.
        redirect(MagicContext::magicPrefix(previousUrl) + "/login/form" + "?url=" + HttpUtils::urlencode(previousUrl));
        return;
    }
    std::string header;
    std::string body;
    describeError(code, detail, email, header, body);
    std::string path;
    // The detail may itself be a URL, and then its path decides. For plain text, from which no
    // path can be taken, the request's URL is used.
    if (!HttpUtils::extractPathFromUrl(detail, path, false))
        HttpUtils::extractPathFromUrl(url_, path, false);
    if (endsWith(path, ".json")) {
        renderJSONError(code, header, body, detail);
        return;
    }
    // The template gets the error through these parameters, so they are set before rendering.
    parameters_.set("_error_header", header, false);
    parameters_.set("_error_body", body, false);
    parameters_.set("prev_url", previousUrl, false);
    renderPluginTemplate("error.tpt");
}

Json::Value MagicContextImpl::handleErrorJson(int code, const std::string& detail, const std::string& email,
                                              const std::string& previousUrl)
{
    std::string header;
    std::string body;
    describeError(code, detail, email, header, body);
    return renderJSONErrorValue(code, header, body, detail);
}

void MagicContextImpl::describeError(int code, const std::string& detail, const std::string& email,
                                     std::string& header, std::string& body)
{
    // The link is made first because detailedMessage() works it into the texts. An email given by
    // the caller has priority; otherwise the last used one serves, also after a logout.
    const std::string link = TptTemplate::supportLink(code, detail);
    detailedMessage(code, header, body, email.empty() ? lastUsedEmail() : email, link, detail);
    ZLOG_ERROR << "An error occurred when handling magic url: " << Event::name(code)
               << ", returning error document to client";
}

Json::Value MagicContextImpl::renderJSONErrorValue(int code, const std::string& header, const std::string& body,
                                                   const std::string& detail)
{
    // The shape is {"error": {"event", "header", "detail", "body"}}, with the numeric code under
    // "event".
    Json::Value error(Json::objectValue);
    error["event"] = code;
    error["header"] = header;
    error["detail"] = detail;
    error["body"] = body;
    Json::Value root(Json::objectValue);
    root["error"] = error;
    return root;
}

void MagicContextImpl::renderJSONError(int code, const std::string& header, const std::string& body,
                                       const std::string& detail)
{
    // Goes through the front, where writeDocument() is virtual, so an override there also receives
    // JSON errors.
    front_->writeDocument(Json::writeString(Json::StreamWriterBuilder(), renderJSONErrorValue(code, header, body, detail)),
                          "text/html");
}

std::string MagicContextImpl::requestSkin()
{
    const std::string url = getUrl();
    std::string scheme;
    if (HttpUtils::extractPrefixFromUrl(url, scheme) && !scheme.empty())
        return scheme;
    ZLOG_WARN << "Could not extract prefix from url " << url << ", using default";
    return Configuration::instance->urlScheme(false);
}

bool MagicContextImpl::readTemplateFile(const std::string& name, std::string& content)
{
    std::string path;
    if (!prepareSkinFile(requestSkin(), "templates/" + name, path))
        return false;
    boost::system::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    // A failed file_size() returns the largest uintmax_t, which no string can hold; size 0 is
    // taken instead and the error is handled below. An empty file is read successfully as empty
    // text.
    std::string text(error ? 0 : size, '\0');
    std::ifstream in(path, std::ios::binary);
    if (error || !in.read(&text[0], static_cast<std::streamsize>(text.size()))) {
        ZLOG_ERROR << "Error reading " << path;
        return false;
    }
    // getBasestation() uses the whole text as a host name, so "host1\r\n" has to become "host1".
    content = strip(text, " \t\r\n");
    ZLOG_TRACE << "Read file " << path << " of size " << size;
    return true;
}

bool MagicContextImpl::getBasestation(std::string& host) { return readTemplateFile("basestation.txt", host); }

bool MagicContextImpl::readPluginImageFileToContext(const std::string& name)
{
    const std::string skin = requestSkin();
    const std::string file = "images/" + name;
    std::string path;
    if (!prepareSkinFile(skin, file, path)) {
        ZLOG_WARN << "Cannot read file from skin bundle " << file
                  << " - either an invalid file was specified or bundle could not be installed, see log above for "
                     "details";
        return false;
    }
    // prepareSkinFile() yields one full path, but readMimeObjectToContext() takes directory and
    // relative path apart. The directory is searched after the preparation, since before it the
    // skin may not be installed yet.
    std::string root;
    return findSkinRoot(skin, file, root) && readMimeObjectToContext(root, file);
}

void MagicContextImpl::renderPluginTemplate(const std::string& name)
{
    const std::string skin = requestSkin();
    std::string path;
    // The name is appended as it is: a command that takes it from the request tests it with
    // isValidUserPath() first, as ShowTemplateMagicCommand does. On failure the document is still
    // rendered, with an empty path instead of the one a failed attempt may have left behind.
    if (!prepareSkinFile(skin, "templates/" + name, path)) {
        ZLOG_WARN << "Could not install skin - see log above for details";
        setMimeType("text/html");
        path.clear();
    }
    std::string includeDir;
    // Includes are looked up in the request's own skin, even when the template itself came from
    // the default skin. Without a user data directory there is no such path.
    if (getSpecificTargetSkinDir(skin, includeDir))
        includeDir += "/templates";
    MagicDocument(*front_, path, includeDir).render();
}

bool MagicContextImpl::getSpecificTargetSkinDir(const std::string& skin, std::string& dir)
{
    std::string base;
    return Environment::userDataDir(base) && PluginSkinDescriptor(skin, "").getBundleSubDir(base, dir);
}

bool MagicContextImpl::qualifySkinFileName(const std::string& skin, const std::string& file, std::string& path)
{
    std::string dir;
    if (!getSpecificTargetSkinDir(skin, dir))
        return false;
    // Only joins the parts. Whether the file is there is for the caller to test.
    path = dir + "/" + file;
    return true;
}

// Tries three cases in order. A file present in the skin is used directly. An installed skin that
// lacks the file is left as it is and the default skin supplies it, so a skin may hold just the
// files it changes. A skin not yet installed is installed first, and the default skin follows if
// that brings no file.
bool MagicContextImpl::prepareSkinFile(const std::string& skin, const std::string& file, std::string& path)
{
    std::string qualified;
    const bool found = qualifySkinFileName(skin, file, qualified) && entryExists(qualified);
    ZLOG_AT(LogMask::user3) << "prepareSkinFile: customPrefix=" << skin << ", fileName=" << file
                            << ", qualifiedSkinFileName=" << qualified;
    if (found) {
        path = qualified;
        return true;
    }
    if (isSkinInstalled(skin)) {
        ZLOG_AT(LogMask::user3) << "skin installed but does not provide requested file - try default";
        return ensureSkinContentFileExists(defaultSkin, file, path);
    }
    ZLOG_AT(LogMask::user3) << "custom skin not installed - install or use default";
    return ensureSkinContentFileExists(skin, file, path) || ensureSkinContentFileExists(defaultSkin, file, path);
}

bool MagicContextImpl::ensureSkinContentFileExists(const std::string& skin, const std::string& file,
                                                   std::string& path)
{
    if (qualifySkinFileName(skin, file, path) && entryExists(path)) {
        ZLOG_TRACE << "Skin bundle already installed for file " << file;
        return true;
    }
    ZLOG_AT(LogMask::user3) << "ensureSkinContentFileExists, qualifiedSkinFilename failed";
    // Tested again after the install, because a bundle can install well and still lack the file.
    // The path may be set even when the result is false, so callers must go by the result.
    return installPluginBundle(skin) && qualifySkinFileName(skin, file, path) && entryExists(path);
}

bool MagicContextImpl::installPluginBundle(const std::string& skin)
{
    std::string sourceDir;
    if (!getSkinBundleSourceDir(skin, sourceDir)) {
        ZLOG_AT(LogMask::user3) << "getSkinBundleSourceDir failed";
        ZLOG_TRACE << "installPluginBundle - could not find bundle";
        return false;
    }
    const std::string bundle = sourceDir + "/skin.zip";
    // getSkinBundleSourceDir() only composes a name, so the bundle's existence is settled here.
    if (!entryExists(bundle)) {
        ZLOG_TRACE << "findBundle could not find bundle at " << bundle;
        ZLOG_TRACE << "installPluginBundle - could not find bundle";
        return false;
    }
    ZLOG_TRACE << "Found bundle at " << bundle;
    ZLOG_AT(LogMask::user3) << "installPluginBundle - found bundle at " << bundle;
    std::string base;
    int code = 0;
    std::string text;
    bool installed = false;
    // userDataDir() fills base and must run first. Lookups start from the same directory, so they
    // find what is installed here.
    if (!Environment::userDataDir(base) ||
        !GuiRepInstaller().install(base, std::make_shared<PluginSkinDescriptor>(skin, "file://" + bundle), code, text,
                                   installed, false)) {
        ZLOG_ERROR << "Could not install skin bundle";
        return false;
    }
    return true;
}

bool MagicContextImpl::getSkinBundleSourceDir(const std::string& skin, std::string& dir)
{
    const std::string override = Configuration::instance->skinBundleDirOverride(false);
    // The override applies when the two forms of the setting differ. It is used without the skin's
    // name, so all skins then share one source directory.
    if (override != Configuration::instance->skinBundleDirOverride(true)) {
        dir = override;
        return true;
    }
    std::string resourceDir;
    if (!Environment::accessInstance()->getResourceDir(resourceDir, "skins/zarvo/skin.zip")) {
        ZLOG_AT(LogMask::user3) << "could not get static res dir";
        return false;
    }
    ZLOG_AT(LogMask::user3) << "got static res dir: " << resourceDir;
    // With resources in "/res" and the skins directory "skins", the skin "abc" gives
    // "/res/skins/abc".
    dir = resourceDir + "/" + Configuration::instance->skinsDir(false) + "/" + skin;
    ZLOG_AT(LogMask::user3) << "got skin bundle dir: " << dir;
    return true;
}

bool MagicContextImpl::findSkinRoot(const std::string& skin, const std::string& file, std::string& root)
{
    // The same order as in prepareSkinFile(): own skin, then default. The second attempt
    // overwrites root, so root is meaningful only when the result is true.
    if (getSpecificTargetSkinDir(skin, root) && entryExists(root + "/" + file))
        return true;
    return getSpecificTargetSkinDir(defaultSkin, root) && entryExists(root + "/" + file);
}

bool MagicContextImpl::isSkinInstalled(const std::string& skin)
{
    std::string base;
    // Without a user data directory the skin counts as not installed, and prepareSkinFile() goes
    // on to its install branch.
    const bool installed = Environment::userDataDir(base) && PluginSkinDescriptor(skin, "").isInstalled(base);
    ZLOG_AT(LogMask::user3) << "isSkinInstalled for " << skin << " returns " << installed;
    return installed;
}

bool MagicContextImpl::getDefaultHtmlDdAsFileUrl(const std::string& url, std::string& fileUrl)
{
    std::string scheme;
    std::string sourceDir;
    // The order matters: the scheme read first is the skin whose source directory is then asked
    // for.
    if (!HttpUtils::extractPrefixFromUrl(url, scheme) || scheme.empty() || !getSkinBundleSourceDir(scheme, sourceDir))
        return false;
    const std::string path = sourceDir + "/default_html_dd.zip";
    if (!entryExists(path)) {
        ZLOG_AT(LogMask::user2) << "No such default html bundle " << path;
        return false;
    }
    ZLOG_TRACE << "Default html dd bundle exists at " << path;
    fileUrl = "file://" + path;
    return true;
}

} // namespace zarvo
