/*
 * Passes the calls of a web-UI command on to the MagicContextImpl created with it, so that
 * commands need not know that class. The link runs both ways: the implementation gets a pointer
 * back to this object and uses it to write JSON errors and to render templates, which lets an
 * override in a derived context take part. Calls that need no request go to static functions of
 * the implementation.
 */
#include "app/client/impl/magic/magic_context.h"

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_context_impl.h"

namespace zarvo {

// The pointer to this object is handed over while it is still under construction. The
// implementation's constructor may store it but must not call through it, since impl_ is not set
// yet and a derived class's overrides are not in place.
MagicContext::MagicContext(const std::string& url, std::shared_ptr<DataChunk>& response,
                           PostDataReceiverInterface* postDataReceiver,
                           const std::shared_ptr<SessionInterface>& session, bool hosted)
    : impl_(new MagicContextImpl(url, response, postDataReceiver, session, hosted, this))
{
}

// Defined here because unique_ptr needs the complete MagicContextImpl to delete it; the header
// only declares that class.
MagicContext::~MagicContext() = default;

bool MagicContext::writeDocument(const std::string& content, const std::string& mimeType)
{
    return impl_->writeDocument(content, mimeType);
}

void MagicContext::handleError(int code, const std::string& detail, const std::string& email,
                               const std::string& previousUrl)
{
    impl_->handleError(code, detail, email, previousUrl);
}

void MagicContext::redirect(const std::string& url) { impl_->redirect(url); }

bool MagicContext::readMimeObjectToContext(const std::string& dir, const std::string& relativePath)
{
    return impl_->readMimeObjectToContext(dir, relativePath);
}

// A reference, not a copy: what a command sets or removes stays so for the rest of the request.
// ShowTemplateMagicCommand relies on this when it removes symbols before it renders.
MagicParameters& MagicContext::params() { return impl_->params(); }

std::string MagicContext::getUrl() { return impl_->getUrl(); }

void MagicContext::setUrl(const std::string& url) { impl_->setUrl(url); }

bool MagicContext::getSessionId(std::string& id) { return impl_->getSessionId(id); }

bool MagicContext::startOrJoinSession() { return impl_->startOrJoinSession(); }

std::string MagicContext::getSessionPropagationString(const std::map<std::string, std::string>& extra)
{
    return impl_->getSessionPropagationString(extra);
}

PostDataReceiverInterface* MagicContext::getPostDataReceiver() { return impl_->getPostDataReceiver(); }

std::shared_ptr<SessionInterface> MagicContext::zarvoSession() { return impl_->zarvoSession(); }

std::string MagicContext::magicPrefix() { return impl_->magicPrefix(); }

std::string MagicContext::linkWithin(const std::string& url, LinkReach reach) { return impl_->linkWithin(url, reach); }

// With no request at hand, the path of the URL decides whether it is hosted; the member form goes
// by the "_hosted_plugin" parameter instead.
std::string MagicContext::magicPrefix(const std::string& url)
{
    return MagicContextImpl::magicPrefix(url, MagicCommand::isHostedMagic(url));
}

void MagicContext::writeBuffer(const std::shared_ptr<DataChunk>& chunk, const std::string& mimeType)
{
    impl_->writeBuffer(chunk, mimeType);
}

bool MagicContext::readPluginImageFileToContext(const std::string& name)
{
    return impl_->readPluginImageFileToContext(name);
}

bool MagicContext::getBasestation(std::string& host) { return impl_->getBasestation(host); }

bool MagicContext::readTemplateFile(const std::string& name, std::string& content)
{
    return impl_->readTemplateFile(name, content);
}

// NOT_LOGGED_IN gets no special treatment here: it becomes an error object like any other code,
// where handleError() would redirect to the login page.
Json::Value MagicContext::handleErrorJson(int code, const std::string& detail, const std::string& email,
                                          const std::string& previousUrl)
{
    return impl_->handleErrorJson(code, detail, email, previousUrl);
}

void MagicContext::setMimeType(const std::string& mimeType) { impl_->setMimeType(mimeType); }

bool MagicContext::getMimeType(std::string& mimeType) { return impl_->getMimeType(mimeType); }

// Judges the text alone; whether the file exists is left to the later read.
bool MagicContext::isValidUserPath(const std::string& path) { return MagicContextImpl::isValidUserPath(path); }

void MagicContext::renderPluginTemplate(const std::string& name) { impl_->renderPluginTemplate(name); }

void MagicContext::renderJSONError(int code, const std::string& header, const std::string& body,
                                   const std::string& detail)
{
    impl_->renderJSONError(code, header, body, detail);
}

Json::Value MagicContext::renderJSONErrorValue(int code, const std::string& header, const std::string& body,
                                               const std::string& detail)
{
    return MagicContextImpl::renderJSONErrorValue(code, header, body, detail);
}

bool MagicContext::qualifySkinFileName(const std::string& skin, const std::string& file, std::string& path)
{
    return MagicContextImpl::qualifySkinFileName(skin, file, path);
}

bool MagicContext::getSkinBundleSourceDir(const std::string& skin, std::string& dir)
{
    return MagicContextImpl::getSkinBundleSourceDir(skin, dir);
}

bool MagicContext::getDefaultHtmlDdAsFileUrl(const std::string& url, std::string& fileUrl)
{
    return MagicContextImpl::getDefaultHtmlDdAsFileUrl(url, fileUrl);
}

} // namespace zarvo
