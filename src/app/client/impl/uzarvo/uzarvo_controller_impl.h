// The work behind UZarvoController: finds the device's driver, classifies
// the URL and runs the matching action, answering into the request context.
#pragma once

#include "app/client/impl/uzarvo/html_device_driver_descriptor.h"
#include "app/client/impl/uzarvo/request_complete_command.h"

#include <memory>
#include <string>

namespace zarvo {

class ConnectionFactory;
class MagicContext;
class SessionInterface;
class UZarvoConnectionFactoryInterface;

class UZarvoControllerImpl
{
public:
    UZarvoControllerImpl(const std::shared_ptr<SessionInterface>& session,
                         const std::shared_ptr<UZarvoConnectionFactoryInterface>& deviceConnectionFactory,
                         const std::shared_ptr<ConnectionFactory>& connectionFactory);

    bool execute(MagicContext& context);
    bool executeDeviceRequest(MagicContext& context);
    bool executeShowForm(MagicContext& context);
    bool executeShowTemplate(MagicContext& context);
    bool executeShowStaticData(MagicContext& context);
    bool executeShowQueryList(MagicContext& context);
    // The driver's default page, or its list of queries, whatever path and
    // query the context's URL had.
    bool executeShowDefaultPage(MagicContext& context);
    bool executeSimpleCommand(MagicContext& context, const RequestCompleteCommandPtr& command);
    bool installGuirepAndExecCmdInThisThread(MagicContext& context, const RequestCompleteCommandPtr& command);
    bool handleError(MagicContext& context, int code, const std::string& text);

    // Each leaves the context's URL unchanged and answers false when the URL
    // cannot be split. stripParameters drops the query and fragment;
    // stripAllButHost keeps the configured scheme and the host only.
    static bool stripParameters(MagicContext& context);
    static bool stripAllButHost(MagicContext& context);
    // The configured scheme + "://" + the URL's host; false without a host.
    static bool createTryAgainUrl(const std::string& url, std::string& tryAgainUrl);

private:
    bool executeNoMatch(MagicContext& context);

    std::shared_ptr<SessionInterface> session_;
    std::shared_ptr<UZarvoConnectionFactoryInterface> deviceConnectionFactory_;
    std::shared_ptr<ConnectionFactory> connectionFactory_;
    HtmlDeviceDriverDescriptorPtr descriptor_;
};

} // namespace zarvo
