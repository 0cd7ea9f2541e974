/*
 * Turns one query's model and values into symbols in the parameters of the request context, then
 * renders a template there. The populate methods come first and the render methods after them,
 * since the context is what they share. The two row builders also call populateCommonSymbols,
 * which itself ends in populateHostSymbol, so one call sets the rows and the general symbols
 * together. For a user view, calcUserTemplatePath works out the file from the driver of the URL
 * and hands it to renderView, while plugin views go straight to the context.
 */
#include "app/client/impl/uzarvo/magic_rendering_helper.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_context_impl.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/uzarvo/cached_connection_info.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/util.h"

#include <map>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// Flattens a container into a map from parameter name to display text. A list parameter becomes
// one entry holding its JSON text, and if two values share a name the later one wins.
std::map<std::string, std::string> namesAndTexts(const ParameterInstanceContainer& values)
{
    std::map<std::string, std::string> texts;
    for (const ParameterInstancePtr& value : values.values())
        texts[value->model()->name_] = value->toString();
    return texts;
}

} // namespace

MagicRenderingHelper::MagicRenderingHelper(MagicContext* context) : context_(context) {}

bool MagicRenderingHelper::populateCommonSymbols(const QueryModelPtr& model)
{
    if (!model) {
        ZLOG_ERROR << "internal error: query empty";
        return false;
    }
    MagicParameters& parameters = context_->params();
    parameters.set("_query", model->name_, false);
    parameters.set("_description", model->description_, false);
    parameters.set("_email", context_->impl().sessionEmail(), false);
    // The two connection symbols are optional: without a host or a cached connection they are not
    // set here, and the method goes on.
    std::string host;
    CachedConnectionInfo connection;
    if (HttpUtils::extractHostFromUrl(context_->getUrl(), host) &&
        findCachedConnectionInfo(context_->zarvoSession(), host, connection)) {
        parameters.set("_hw_version", connection.microVersion, false);
        parameters.set("_connection_type", connection.connectionType, false);
    }
    // The result depends on the host alone. On false, the symbols set above stay in the context.
    return populateHostSymbol();
}

bool MagicRenderingHelper::populateHostSymbol()
{
    std::string host;
    if (!HttpUtils::extractHostFromUrl(context_->getUrl(), host))
        return false;
    context_->params().set("_host", host, false);
    return true;
}

// The instance must not be null, and its response should already be decoded or filled: an empty
// response gives no single symbols and an empty "_RESPONSE" map.
bool MagicRenderingHelper::populateMapSymbols(const QueryInstancePtr& instance)
{
    const std::map<std::string, std::string> response = namesAndTexts(instance->response());
    for (const ParameterInstancePtr& value : instance->response().values())
        context_->params().set(value->model()->name_, value->toString(), false);
    context_->params().set("_RESPONSE", response);
    context_->params().set("_REQUEST", namesAndTexts(instance->request()));
    return true;
}

bool MagicRenderingHelper::populateInputRowsFromRequest(const QueryModelPtr& model)
{
    if (!model) {
        ZLOG_WARN << "No query model to receive input field information from";
        return false;
    }
    std::string rows;
    for (const ParameterModelPtr& parameter : model->request_->parameters_) {
        // Set inside the loop so that a query without parameters leaves it unset; repeating it for
        // further parameters sets the same value again.
        context_->params().set("show_legend", "jeps", false);
        const std::string& name = parameter->name_;
        // The parameter name serves as label target, element id and field name, so the label finds
        // its input and the form submits the value under the name the model uses. A parameter
        // "speed" gets the label "speed*" followed by its type in brackets.
        rows += "<tr><td><label class=\"labelTemplate\" for=\"" + name + "\">" + name + "*" + " (" +
                parameterTypeToString(parameter->type_) + ")</label></td>" + "<td><input type=\"text\" id=\"" +
                name + "\" name=\"" + name + "\" " + "class=\"inputTemplate\"/></td></tr>\n";
    }
    // The result is dropped on purpose of the flow: the model was tested above, so false can only
    // mean a URL without host, and the form rows are still wanted then.
    populateCommonSymbols(model);
    context_->params().set("input_rows", rows, false);
    return true;
}

// Builds one table row per response value, in the order the values were appended. A list takes a
// single row with its JSON text, and a response without values still sets "output_rows".
bool MagicRenderingHelper::populateOutputRowsFromResponse(const QueryInstancePtr& instance)
{
    std::string rows;
    for (const ParameterInstancePtr& value : instance->response().values())
        rows += "<tr><td>" + value->model()->name_ + "</td>" + "<td><b>" + value->toString() + "</b></td></tr>" + "\n";
    populateCommonSymbols(instance->model());
    context_->params().set("output_rows", rows, false);
    return true;
}

bool MagicRenderingHelper::renderView(const std::string& path)
{
    ZLOG_TRACE << "renderView";
    // The outcome of render() is not passed on, so true tells the caller only that rendering was
    // started.
    MagicDocument(*context_, path, "").render();
    return true;
}

bool MagicRenderingHelper::renderUserView(const std::string& name)
{
    ZLOG_TRACE << "renderUserView";
    std::string path;
    // False arises only when the driver's directory cannot be worked out. A refused name comes
    // back as true with an empty path.
    if (!calcUserTemplatePath(context_->getUrl(), name, path))
        return false;
    return renderView(path);
}

bool MagicRenderingHelper::renderPluginView(const std::string& name)
{
    context_->renderPluginTemplate(name);
    return true;
}

bool MagicRenderingHelper::calcUserTemplatePath(const std::string& url, const std::string& name, std::string& path)
{
    std::string base;
    std::string dir;
    // The order matters: the first call fills base, which the second needs to find the driver's
    // subdirectory. The || stops after a failed first call, so the second does not run on an
    // unfilled base.
    if (!Environment::accessInstance()->getZarvoUserDataDir(base, Configuration::instance->dataDir(false)) ||
        !HtmlDeviceDriverDescriptor::createForUrl(url, "")->getZarvoSubDirName(base, dir))
        return false;
    // The name comes from the device's XML: "../../etc/passwd" would render
    // any local file into the device's page.
    if (!MagicContextImpl::isValidUserPath(name) || hasParentComponent(name)) {
        ZLOG_WARN << "Refusing template name '" << name << "' of the query model of " << url;
        path.clear();
        return true;
    }
    path = dir + "/" + name;
    return true;
}

bool MagicRenderingHelper::calcPluginTemplatePath(const std::string& name, std::string& path)
{
    std::string skin;
    // The URL's prefix selects the skin; a missing prefix and an empty one both fall back to
    // "zarvo".
    if (!HttpUtils::extractPrefixFromUrl(context_->getUrl(), skin) || skin.empty())
        skin = "zarvo";
    return MagicContext::qualifySkinFileName(skin, name, path);
}

HtmlDeviceDriverDescriptorPtr MagicRenderingHelper::createHtmlDdDescriptor(MagicContext& context,
                                                                           const std::string& host)
{
    // The host is only the key for the cache lookup; the descriptor itself is built from the
    // context's URL in both branches.
    CachedConnectionInfo connection;
    if (findCachedConnectionInfo(context.zarvoSession(), host, connection))
        return HtmlDeviceDriverDescriptor::createForUrlWithOverride(context.getUrl(), connection.microVersion,
                                                                    connection.customUrl);
    ZLOG_WARN << "No cached connection for " << host
              << " - any HTML DD override directive from device has been lost and default HTML DD will be used";
    return HtmlDeviceDriverDescriptor::createForUrl(context.getUrl(), "");
}

} // namespace zarvo
