/*
 * Shows a driver's page without calling the device. A URL that names a query gets that query's
 * template with blank request and response values, or the generic form plus a notice when the
 * template file does not exist. Any other URL is taken as the name of a template in the driver's
 * static directory.
 */
#include "app/client/impl/uzarvo/show_template_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/uzarvo/magic_rendering_helper.h"
#include "app/client/impl/uzarvo/uzarvo_request_helper.h"
#include "base/log.h"
#include "util/event.h"
#include "util/file_utils.h"
#include "util/http_utils.h"
#include "util/util.h"

#include <map>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

bool ShowTemplateCommand::handleUzarvoTaskComplete(MagicContext* context)
{
    HtmlDeviceDriverPtr driver;
    if (!UZarvoRequestHelper::findHtmlDeviceDriver(*context, driver))
        return true;
    int code = 0;
    const QueryModelPtr model = driver->getQueryModelFromUrl(context->getUrl(), code);
    if (model)
        return renderQueryTemplate(context, model);
    // No model with a code is a real error and is reported; no model with code 0 means that the
    // path names no query, and the static template is tried.
    if (code != 0) {
        context->handleError(code, "", "", "");
        return true;
    }
    return renderStaticTemplate(context, driver->getStaticDir());
}

bool ShowTemplateCommand::renderQueryTemplate(MagicContext* context, const QueryModelPtr& model)
{
    MagicRenderingHelper helper(context);
    if (!helper.populateCommonSymbols(model))
        return false;
    std::string templatePath;
    if (!MagicRenderingHelper::calcUserTemplatePath(context->getUrl(), model->template_, templatePath))
        return false;
    if (!existsAsAnything(templatePath)) {
        // The generic form needs input rows, which the query's own template does not get here.
        helper.populateInputRowsFromRequest(model);
        addMissingTemplateNotice(context, templatePath);
        return helper.renderPluginView("show_form.tpt");
    }
    std::map<std::string, std::string> response;
    for (const ParameterModelPtr& parameter : model->response_->parameters_) {
        // Each response value is set blank both under its own name and in the "_RESPONSE" map, so
        // a template can use either form before any call was made.
        context->params().set(parameter->name_, "", false);
        response[parameter->name_] = "";
    }
    std::map<std::string, std::string> request;
    for (const ParameterModelPtr& parameter : model->request_->parameters_)
        request[parameter->name_] = "";
    // Set again because the loop above may have blanked a common symbol that shares its name with
    // a response parameter.
    helper.populateCommonSymbols(model);
    context->params().set("_RESPONSE", response);
    context->params().set("_REQUEST", request);
    return helper.renderUserView(model->template_);
}

bool ShowTemplateCommand::renderStaticTemplate(MagicContext* context, const std::string& staticDir)
{
    std::string path;
    // Not normalised: "/../../<other host>/static/x" would render another
    // driver's or a skin's template with this session's symbols.
    if (!HttpUtils::extractPathFromUrl(context->getUrl(), path, true) || path.empty() ||
        hasParentComponent(path) || staticDir.empty()) {
        context->handleError(Event::INVALID_URL, "", "", "");
        return true;
    }
    // The extension is added here, so the URL leaves it out: path "help" renders "help.tpt" from
    // the static directory.
    MagicDocument(*context, staticDir + "/" + path + ".tpt", "").render();
    return true;
}

} // namespace zarvo
