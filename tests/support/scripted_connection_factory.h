// A connection factory whose connects the test decides: each connect hands
// out the next scripted connection or refuses with the next scripted code,
// and the hosts asked for are recorded. Without a script left it refuses
// with UNSPECIFIED_ERROR. Safe to call from several threads.
#pragma once

#include "app/common/connection/connection_factory.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

class ScriptedConnectionFactory : public ConnectionFactory
{
public:
    void handOut(const std::shared_ptr<AbstractConnection>& connection);
    void refuse(int errorCode);

    std::vector<std::string> hosts() const;
    int abortCalls() const;

    bool createConnectionToHost(std::shared_ptr<AbstractConnection>& connection, const std::string& host,
                                int& errorCode) override;
    bool abortPendingConnectionRequests() override;

private:
    struct Connect
    {
        std::shared_ptr<AbstractConnection> connection;
        int errorCode;
    };

    mutable std::mutex mutex_;
    std::deque<Connect> connects_;
    std::vector<std::string> hosts_;
    int abortCalls_ = 0;
};

} // namespace zarvo
