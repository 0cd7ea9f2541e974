/*
 * Picks the form in which a finished device query is answered. It finds the driver and the query
 * model again from the request's URL, fills the common symbols, and then writes JSON, the query's
 * own template or the generic form. False means that no answer was produced here, so the caller
 * still has to give one.
 */
#include "app/client/impl/uzarvo/device_request_success_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/uzarvo/magic_rendering_helper.h"
#include "app/client/impl/uzarvo/request_complete_command.h"
#include "app/client/impl/uzarvo/uzarvo_request_helper.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/event.h"
#include "util/file_utils.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

DeviceRequestSuccessCommand::~DeviceRequestSuccessCommand() = default;

bool DeviceRequestSuccessCommand::handleUzarvoTaskComplete(MagicContext* context, const QueryInstancePtr& instance)
{
    if (!instance)
        return false;
    std::string base;
    if (!Environment::accessInstance()->getZarvoUserDataDir(base, Configuration::instance->dataDir(false)))
        return false;
    HtmlDeviceDriverPtr driver;
    // Returns true although no driver was found: the request counts as answered.
    if (!UZarvoRequestHelper::findHtmlDeviceDriver(*context, driver))
        return true;
    int code = 0;
    const QueryModelPtr model = driver->getQueryModelFromUrl(context->getUrl(), code);
    if (!model) {
        // The lookup's own code wins; a code of 0 means it gave no reason, and the general "no
        // such request" is reported.
        context->handleError(code != 0 ? code : Event::QUERY_MODEL_NO_SUCH_REQUEST, "", "", "");
        return true;
    }
    MagicRenderingHelper helper(context);
    if (!helper.populateCommonSymbols(model))
        return false;
    std::string templatePath;
    if (!MagicRenderingHelper::calcUserTemplatePath(context->getUrl(), model->template_, templatePath)) {
        ZLOG_ERROR << "Could not get user template path";
        return false;
    }
    // Tested before the template file, so a JSON query needs none.
    if (instance->model()->response_->json_)
        return context->writeDocument(instance->toJSON(), "text/html; charset=utf-8");
    if (!existsAsAnything(templatePath)) {
        // Without a template, the generic form shows the query's inputs and the device's outputs,
        // with a notice naming the missing file.
        helper.populateInputRowsFromRequest(model);
        helper.populateOutputRowsFromResponse(instance);
        RequestCompleteCommand::addMissingTemplateNotice(context, templatePath);
        return helper.renderPluginView("show_form.tpt");
    }
    helper.populateMapSymbols(instance);
    return helper.renderUserView(model->template_);
}

} // namespace zarvo
