/*
 * Turns a device URL into one action and its answer. The driver is looked up first, then the URL
 * is classified and the kind picks the action: a device request runs a task and hands its query
 * instance to a success command, while a page kind runs a command object after a second driver
 * lookup. Most failures end in the context's handleError and still return true, because true means
 * the request has been answered. The helpers at the end rewrite the context's URL in place, and
 * later steps read it from there.
 */
#include "app/client/impl/uzarvo/uzarvo_controller_impl.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/uzarvo/device_request_success_command.h"
#include "app/client/impl/uzarvo/device_request_task.h"
#include "app/client/impl/uzarvo/magic_rendering_helper.h"
#include "app/client/impl/uzarvo/request_classifier.h"
#include "app/client/impl/uzarvo/show_form_command.h"
#include "app/client/impl/uzarvo/show_query_list_command.h"
#include "app/client/impl/uzarvo/show_static_data_command.h"
#include "app/client/impl/uzarvo/show_template_command.h"
#include "app/client/impl/uzarvo/uzarvo_request_helper.h"
#include "base/configuration.h"
#include "base/log.h"
#include "base/logstack.h"
#include "util/event.h"
#include "util/http_utils.h"

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

UZarvoControllerImpl::UZarvoControllerImpl(
    const std::shared_ptr<SessionInterface>& session,
    const std::shared_ptr<UZarvoConnectionFactoryInterface>& deviceConnectionFactory,
    const std::shared_ptr<ConnectionFactory>& connectionFactory)
    : session_(session), deviceConnectionFactory_(deviceConnectionFactory), connectionFactory_(connectionFactory)
{
}

// False comes from a URL whose host cannot be extracted, or from a command that itself reports
// false.
bool UZarvoControllerImpl::execute(MagicContext& context)
{
    const std::string url = context.getUrl();
    int code = 0;
    std::string text;
    // This lookup precedes classification, so a missing driver is answered under the lookup's own
    // code and not as an unmatched URL.
    if (!UZarvoRequestHelper::findHtmlDeviceDriver(context.zarvoSession(), url, code, text)) {
        context.handleError(code, "", "", "");
        return true;
    }
    const int kind = RequestClassifier::classify(context.zarvoSession(), url, context.getPostDataReceiver());
    ZLOG_DEBUG << "Executing uZarvo magic request " << url << ", kind is " << kind;
    std::string host;
    if (!HttpUtils::extractHostFromUrl(url, host)) {
        ZLOG_ERROR << "Bad url, could not extract hostname: " << url;
        return false;
    }
    descriptor_ = MagicRenderingHelper::createHtmlDdDescriptor(context, host);
    switch (kind) {
    case RequestClassifier::DEVICE_REQUEST:
        return executeDeviceRequest(context);
    case RequestClassifier::SHOW_FORM:
        return executeShowForm(context);
    case RequestClassifier::SHOW_TEMPLATE:
        return executeShowTemplate(context);
    case RequestClassifier::SHOW_STATIC_DATA:
        return executeShowStaticData(context);
    case RequestClassifier::SHOW_QUERY_LIST:
        return executeShowQueryList(context);
    case RequestClassifier::NO_MATCH:
        return executeNoMatch(context);
    default:
        ZLOG_FATAL << "Never here point reached: " << "Unexpected request kind: " << kind;
        // No return follows this call, so it must not come back. A new kind in RequestClassifier
        // needs its own case above.
        logStackAndExit(__FILE__, __LINE__);
    }
}

bool UZarvoControllerImpl::executeNoMatch(MagicContext& context)
{
    const std::string url = context.getUrl();
    std::string path;
    // When no path can be split off, the whole URL takes its place, so the error still names what
    // was requested.
    if (!HttpUtils::extractPathFromUrl(url, path, false))
        path = url;
    context.handleError(Event::QUERY_MODEL_NO_SUCH_REQUEST, path, "", "");
    return true;
}

bool UZarvoControllerImpl::executeDeviceRequest(MagicContext& context)
{
    DeviceRequestTask task(context.getUrl(), context.params().getSimpleParameters(), &context);
    const bool answered = task.run();
    // Runs for both outcomes and before the results are used: the query instance, event code and
    // error text are read after it, so cleanup has to leave them intact.
    task.cleanup();
    if (answered)
        return DeviceRequestSuccessCommand().handleUzarvoTaskComplete(&context, task.queryInstance());
    return handleError(context, task.eventCode(), task.errorText());
}

bool UZarvoControllerImpl::executeShowForm(MagicContext& context)
{
    return executeSimpleCommand(context, std::make_shared<ShowFormCommand>());
}

bool UZarvoControllerImpl::executeShowTemplate(MagicContext& context)
{
    return executeSimpleCommand(context, std::make_shared<ShowTemplateCommand>());
}

bool UZarvoControllerImpl::executeShowStaticData(MagicContext& context)
{
    return executeSimpleCommand(context, std::make_shared<ShowStaticDataCommand>());
}

bool UZarvoControllerImpl::executeShowQueryList(MagicContext& context)
{
    return executeSimpleCommand(context, std::make_shared<ShowQueryListCommand>());
}

// The page kinds share this route, and each passes a freshly made command, so no command state
// carries over between requests.
bool UZarvoControllerImpl::executeSimpleCommand(MagicContext& context, const RequestCompleteCommandPtr& command)
{
    return installGuirepAndExecCmdInThisThread(context, command);
}

bool UZarvoControllerImpl::installGuirepAndExecCmdInThisThread(MagicContext& context,
                                                               const RequestCompleteCommandPtr& command)
{
    int code = 0;
    std::string text;
    // The show methods are public and can be entered without execute, so the driver is checked
    // here too. If the lookup fails, the command does not run.
    if (!UZarvoRequestHelper::findHtmlDeviceDriver(context.zarvoSession(), context.getUrl(), code, text))
        return handleError(context, code, text);
    return command->handleUzarvoTaskComplete(&context);
}

// The true returned here means that an error page was written, not that the request succeeded;
// callers pass it on unchanged.
bool UZarvoControllerImpl::handleError(MagicContext& context, int code, const std::string& text)
{
    ZLOG_TRACE << "Handling error, ending active request ec " << code << "(" << text << ")";
    context.handleError(code, text, "", "");
    return true;
}

bool UZarvoControllerImpl::executeShowDefaultPage(MagicContext& context)
{
    // The URL must be cut down before the command runs, because the command is given only the
    // context.
    stripAllButHost(context);
    return executeShowQueryList(context);
}

bool UZarvoControllerImpl::stripParameters(MagicContext& context)
{
    std::string base;
    if (!HttpUtils::extractBasePartFromUrl(context.getUrl(), base))
        return false;
    context.setUrl(base);
    return true;
}

bool UZarvoControllerImpl::stripAllButHost(MagicContext& context)
{
    std::string url;
    if (!createTryAgainUrl(context.getUrl(), url))
        return false;
    context.setUrl(url);
    return true;
}

bool UZarvoControllerImpl::createTryAgainUrl(const std::string& url, std::string& tryAgainUrl)
{
    std::string host;
    if (!HttpUtils::extractHostFromUrl(url, host) || host.empty())
        return false;
    tryAgainUrl = Configuration::instance->protocolPrefix() + host;
    return true;
}

} // namespace zarvo
