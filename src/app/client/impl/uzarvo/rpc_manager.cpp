/*
 * Keeps the parsed RPC interfaces and turns a URL into a finished call: the host picks the
 * interface, the path picks the query in it, and a fresh RpcInvoker does the exchange whose result
 * becomes JSON. Both setters parse first and swap the result in under the mutex, which invoke
 * takes only for its lookup through findInterface. A failing step of invoke fills event and error
 * and leaves json untouched.
 */
#include "app/client/impl/uzarvo/rpc_manager.h"

#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/uzarvo/formatted_error_handler.h"
#include "app/client/impl/uzarvo/rpc_invoker.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/detailed_message.h"
#include "util/event.h"
#include "util/http_utils.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

RpcManager::RpcManager(std::shared_ptr<SessionInterface> session) : session_(std::move(session)) {}

bool RpcManager::setDefaultInterface(const std::string& xml, std::string& error)
{
    RpcInterfacePtr parsed = parse(xml, error);
    if (!parsed)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    defaultInterface_ = std::move(parsed);
    return true;
}

bool RpcManager::setInterfaceForHost(const std::string& host, const std::string& xml, std::string& error)
{
    RpcInterfacePtr parsed = parse(xml, error);
    if (!parsed)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    hostInterfaces_[host] = std::move(parsed);
    return true;
}

// Entries are stored only after a successful parse, so null means that the host has no entry and
// no default was set.
RpcInterfacePtr RpcManager::findInterface(const std::string& host) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = hostInterfaces_.find(host);
    return entry != hostInterfaces_.end() ? entry->second : defaultInterface_;
}

bool RpcManager::invoke(const std::string& url, std::string& json, int& event, std::string& error)
{
    std::string host;
    std::string path;
    if (!HttpUtils::splitUrl(url, nullptr, &host, nullptr, &path, nullptr, nullptr)) {
        event = Event::INVALID_URL;
        error = url;
        return false;
    }
    // Drops a single leading slash: "/get_info.json" looks up "get_info.json", and "/a/b" looks up
    // "a/b".
    const std::string name = (!path.empty() && path[0] == '/') ? path.substr(1) : path;
    ZLOG_TRACE << "Invoking [" << name << "] on " << host;
    const RpcInterfacePtr rpcInterface = findInterface(host);
    if (!rpcInterface) {
        event = Event::RPC_INTERFACE_NOT_SET;
        error = host;
        return false;
    }
    const auto query = rpcInterface->find(name);
    if (query == rpcInterface->end()) {
        event = Event::QUERY_MODEL_NO_SUCH_REQUEST;
        error = name;
        return false;
    }
    RpcInvoker invoker(session_, query->second, url);
    const QueryInstancePtr result = invoker.invoke();
    if (!result) {
        event = invoker.eventCode();
        error = invoker.errorText();
        return false;
    }
    json = result->toJSON();
    return true;
}

RpcInterfacePtr RpcManager::parse(const std::string& xml, std::string& error)
{
    FormattedErrorHandler handler;
    QueryModelFactory factory(&handler, xml);
    int event = Event::QUERY_MODEL_PARSE_ERROR;
    RpcInterfacePtr parsed = factory.findAll(event);
    if (parsed)
        return parsed;
    // Text collected by the handler comes first. Without any, the message is built from event,
    // which starts as a parse error in case findAll sets no code of its own.
    if (!handler.ok()) {
        error = handler.stringError();
        return nullptr;
    }
    std::string title;
    std::string message;
    detailedMessage(event, title, message, "", Configuration::instance->urlSupport(false), "");
    error = title + ": " + message;
    return nullptr;
}

} // namespace zarvo
