#include "app/client/impl/magic/commands/prompt_submit_report_command.h"

#include "app/client/impl/magic/commands/report_log_file.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/version.h"
#include "util/printed_text.h"
#include "util/util.h"
#include "util/stun/stun_client.h"

#include <boost/filesystem.hpp>

#include <sstream>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

PromptSubmitReportCommand::PromptSubmitReportCommand()
    : MagicCommand("/prompt_submit_report", "Submit an error report and log files", "prompt_submit_report.tpt", false)
{
}

bool PromptSubmitReportCommand::execute(MagicContext& context)
{
    context.startOrJoinSession();
    MagicParameters& params = context.params();
    params.set("support_url", Configuration::instance->urlSupport(false), false);
    params.set("plugin_version", printedText(Version()), false);
    params.set("browser_info", "", false);
    params.set("operating_system", Environment::accessInstance()->getPlatformDisplayName(), false);
    std::string email;
    if (const std::shared_ptr<SessionInterface> session = context.zarvoSession())
        session->getLastUsedEmail(email);
    params.set("email", email, false);
    // Blocks for up to the analysis' own limit of 5 seconds.
    params.set("stun_results", printedText(stun::AnalyzeSTUN()), false);

    const std::string logFile = ReportLogFile::currentPath();
    boost::system::error_code error;
    if (logFile.empty() || !boost::filesystem::exists(logFile, error)) {
        ZLOG_ERROR << "No such log file: " << logFile;
        return false;
    }
    params.set("logfilename", logFile, false);
    std::string log;
    if (!Configuration::instance->enablePrivateMode(false) &&
        !ReportLogFile::readTail(logFile, ReportLogFile::reportBytes, log)) {
        ZLOG_ERROR << "Error reading log file " << logFile;
        return false;
    }
    params.set("log", log, false);
    // Pages of any origin can write into the log (through "/log_jsonp", or
    // with device texts that get logged), and the report page shows it in
    // this origin: it takes the text escaped, which its form shows and sends
    // back unchanged.
    params.set("log_html", htmlEscape(log), false);
    return render(context);
}

} // namespace zarvo
