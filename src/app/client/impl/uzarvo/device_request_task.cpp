/*
 * Takes a device request from its URL to a decoded answer, giving up at the first step that fails.
 * The checks on driver, manifest and query all come before the runner is called, so a refused
 * request causes no query to the device. The runner is one function shared by the whole process
 * and guarded by a mutex. After run, the caller reads either the query instance or the event code
 * and error text.
 */
#include "app/client/impl/uzarvo/device_request_task.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/uzarvo/rpc_invoker.h"
#include "app/client/impl/uzarvo/session_key_check.h"
#include "app/client/impl/uzarvo/uzarvo_request_helper.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/buffer.h"
#include "util/data_chunk.h"
#include "util/event.h"
#include "util/http_utils.h"

#include <mutex>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// The default runner. It writes code and text only when the invoker returns nothing.
QueryInstancePtr invokeOverRpc(const std::shared_ptr<SessionInterface>& session, const QueryModelPtr& model,
                               const std::string& url, int& code, std::string& text)
{
    RpcInvoker invoker(session, model, url);
    QueryInstancePtr query = invoker.invoke();
    if (!query) {
        code = invoker.eventCode();
        text = invoker.errorText();
    }
    return query;
}

std::mutex runnerMutex;
DeviceRequestTask::QueryRunner runner = invokeOverRpc;

} // namespace

void DeviceRequestTask::setQueryRunner(QueryRunner queryRunner)
{
    std::lock_guard<std::mutex> lock(runnerMutex);
    runner = std::move(queryRunner);
}

// Returns a copy, so the lock isn't held while a query runs: requests don't wait for each other
// here, and replacing the runner doesn't disturb a call under way.
DeviceRequestTask::QueryRunner DeviceRequestTask::queryRunner()
{
    std::lock_guard<std::mutex> lock(runnerMutex);
    return runner;
}

// The context must not be null and must outlive the task, which keeps only a plain pointer to it.
// The event code starts as an internal error, so a step that fails without setting a code still
// reports one.
DeviceRequestTask::DeviceRequestTask(const std::string& url, const MagicParameters::SimpleParameters& parameters,
                                     MagicContext* context)
    : url_(url), parameters_(parameters), session_(context->zarvoSession()), context_(context),
      eventCode_(Event::INTERNAL_ERROR)
{
}

DeviceRequestTask::~DeviceRequestTask() = default;

void DeviceRequestTask::callback(int progress, int event, const ErrorInfo& info)
{
    // Progress is only traced; it has no effect on the result of run.
    ZLOG_TRACE << "Active request instance got callback: " << message(progress, event, info);
}

bool DeviceRequestTask::run()
{
    std::string base;
    if (!Environment::accessInstance()->getZarvoUserDataDir(base, Configuration::instance->dataDir(false)))
        return false;
    const HtmlDeviceDriverPtr driver =
        UZarvoRequestHelper::findHtmlDeviceDriver(session_, url_, eventCode_, errorText_);
    if (!driver)
        return false;
    // The manifest decides before the query is even looked up.
    if (!manifestAdmitsRequest(*driver->getManifest(), *context_, eventCode_))
        return false;
    int lookupCode = 0;
    const QueryModelPtr model = driver->getQueryModelFromUrl(url_, lookupCode);
    if (!model) {
        if (lookupCode != 0) {
            eventCode_ = lookupCode;
            return false;
        }
        // A POST to a path that names no query gets here; it never reaches
        // the device.
        std::string path;
        // The path becomes the error text, so the error can name what was asked for.
        HttpUtils::extractPathFromUrl(url_, path, true);
        eventCode_ = Event::QUERY_MODEL_NO_SUCH_REQUEST;
        errorText_ = path;
        return false;
    }
    const QueryRunner run = queryRunner();
    if (!run) {
        ZLOG_ERROR << "No way to send device queries, dropping the request for " << url_;
        eventCode_ = Event::INTERNAL_ERROR;
        return false;
    }
    // The runner starts from the current code, so one that fails without setting any still leaves
    // that code in place. Working on locals keeps the members unchanged when the query succeeds.
    int code = eventCode_;
    std::string text;
    queryInstance_ = run(session_, model, url_, code, text);
    if (queryInstance_)
        return true;
    eventCode_ = code;
    errorText_ = text;
    return false;
}

bool DeviceRequestTask::cleanup() { return true; }

// With 12 bytes received and 16 expected, the error text is "12"; the expected count appears only
// in the log.
void DeviceRequestTask::handleUnexpectedResponse(size_t received, size_t expected, const DataChunk& buffer)
{
    eventCode_ = Event::UNEXPECTED_RESPONSE_SIZE;
    errorText_ = std::to_string(received);
    ZLOG_ERROR << "Unexpected response - " << received << " bytes received, expected " << expected << ": "
               << BufPH(buffer.getBuffer(), buffer.getSize(), 0);
}

std::shared_ptr<UZarvoConnectionManagerInterface> DeviceRequestTask::connectionManager()
{
    return session_ ? session_->uzarvoConnectionManager() : nullptr;
}

} // namespace zarvo
