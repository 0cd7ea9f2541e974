/*
 * Chooses the command that answers a URL and runs it in a context made for that one run. The URL
 * is first sorted into hosted plugin, web UI or device; the first two look up a command by path,
 * and the last uses the caller's device controller or a temporary one. All routes end in the same
 * run step, which turns the command's outcome into a result code. The body travels through the
 * caller's response slot and the MIME type through an output argument.
 */
#include "app/client/impl/magic/magic_handler.h"

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/uzarvo/uzarvo_controller.h"
#include "base/log.h"
#include "util/data_chunk.h"
#include "util/http_utils.h"

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// "/zarvo/hosted_plugin" without its last "/", so that a hosted path keeps
// the leading "/" of the command's path.
const size_t hostedPluginPathLength = 20;

} // namespace

MagicHandler::MagicHandler(const std::string& url, std::shared_ptr<DataChunk>& response,
                           PostDataReceiverInterface* postDataReceiver,
                           const std::shared_ptr<SessionInterface>& session, MagicCommand* controller)
    : url_(url), response_(response), postDataReceiver_(postDataReceiver), session_(session), controller_(controller)
{
}

// Gives up only this handler's share; the session lives on while others hold it.
MagicHandler::~MagicHandler()
{
    ZLOG_TRACE << "MagicHandler dtor";
    session_.reset();
}

// The hosted test comes first, so a URL that passes both tests counts as HOSTED_PLUGIN and gets
// its prefix cut. Whatever passes neither goes to the device.
int MagicHandler::classify()
{
    if (MagicCommand::isHostedMagic(url_))
        return HOSTED_PLUGIN;
    return MagicCommand::isMagic(url_) ? SELF : DEVICE;
}

int MagicHandler::handleRequest(std::string& mimeType)
{
    std::string path;
    HttpUtils::extractPathFromUrl(url_, path, false);
    const int kind = classify();
    if (kind == HOSTED_PLUGIN) {
        ZLOG_TRACE << "Handling hosted plugin request " << url_;
        // "/zarvo/hosted_plugin/discover" loses 20 characters and becomes "/discover", the form
        // the registry is asked for. A path shorter than that becomes empty, since erase stops at
        // the end.
        path.erase(0, hostedPluginPathLength);
    }
    if (kind != DEVICE) {
        ZLOG_TRACE << "Handling self request " << url_;
        MagicCommand* command = findCommand(path);
        return command ? runCommand(*command, kind == HOSTED_PLUGIN, mimeType) : int(NO_COMMAND);
    }
    if (controller_)
        return runCommand(*controller_, false, mimeType);
    // Owned by this call and destroyed when it returns, after the command has run.
    std::unique_ptr<MagicCommand> controller = makeDeviceController(session_);
    if (!controller) {
        ZLOG_ERROR << "No device controller for " << url_;
        return FAILED;
    }
    return runCommand(*controller, false, mimeType);
}

// An unknown path falls back to the "/discover" command, so the request can still end as ANSWERED.
// Null comes back only when that command is missing too. The handler does not delete what it gets
// here.
MagicCommand* MagicHandler::findCommand(const std::string& path)
{
    MagicCommandRegistry& registry = MagicCommandRegistry::instance();
    if (MagicCommand* command = registry.getCommand(path))
        return command;
    ZLOG_WARN << "No command associated with magic URL " << url_;
    if (MagicCommand* fallback = registry.getCommand("/discover"))
        return fallback;
    ZLOG_ERROR << "No command associated with magic URL " << url_ << " and we could not show default page";
    return nullptr;
}

int MagicHandler::runCommand(MagicCommand& command, bool hosted, std::string& mimeType)
{
    ZLOG_TRACE << "Executing Magic command associated with " << url_;
    // Lives only until this function returns, so a command must not keep a reference to it.
    MagicContext context(url_, response_, postDataReceiver_, session_, hosted);
    if (!command.execute(context)) {
        ZLOG_TRACE << "Magic command associated with " << url_ << " failed - all resources released";
        return FAILED;
    }
    // Fills the caller's mimeType on success; a command that returned true without setting a type
    // still ends as FAILED.
    if (!context.getMimeType(mimeType)) {
        ZLOG_ERROR << "Mimetype not set on response - rendering failed";
        return FAILED;
    }
    // Signed, so that -1 can stand for an empty slot in the log. An empty slot does not change the
    // result, which is still ANSWERED.
    const long long size = response_ ? static_cast<long long>(response_->getSize()) : -1;
    ZLOG_TRACE << "Magic command associated with " << url_ << " generated a response of size " << size
               << " (positive or negative) - all resources released";
    return ANSWERED;
}

// Each call makes a new controller, and the caller owns it.
std::unique_ptr<MagicCommand> makeDeviceController(const std::shared_ptr<SessionInterface>& session)
{
    return std::unique_ptr<MagicCommand>(new UZarvoController(session, nullptr, nullptr));
}

} // namespace zarvo
