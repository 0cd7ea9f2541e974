#include "support/scripted_connection_factory.h"

#include "util/event.h"

namespace zarvo {

void ScriptedConnectionFactory::handOut(const std::shared_ptr<AbstractConnection>& connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connects_.push_back({connection, Event::OK});
}

void ScriptedConnectionFactory::refuse(int errorCode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connects_.push_back({nullptr, errorCode});
}

std::vector<std::string> ScriptedConnectionFactory::hosts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_;
}

int ScriptedConnectionFactory::abortCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return abortCalls_;
}

bool ScriptedConnectionFactory::createConnectionToHost(std::shared_ptr<AbstractConnection>& connection,
                                                       const std::string& host, int& errorCode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hosts_.push_back(host);
    Connect next{nullptr, Event::UNSPECIFIED_ERROR};
    if (!connects_.empty()) {
        next = connects_.front();
        connects_.pop_front();
    }
    if (!next.connection) {
        errorCode = next.errorCode;
        return false;
    }
    connection = next.connection;
    return true;
}

bool ScriptedConnectionFactory::abortPendingConnectionRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++abortCalls_;
    return true;
}

} // namespace zarvo
