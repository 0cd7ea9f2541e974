// A connection factory whose connects the test decides: each connect hands
// out the next scripted connection or refuses with the next scripted code,
// and the hosts asked for are recorded. Without a script left it refuses
// with UNSPECIFIED_ERROR. Connects can be held, for tests of connects that
// overlap. Safe to call from several threads.
#pragma once

#include "app/common/connection/connection_factory.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
    // Connects recorded from now on wait, bounded, until releaseConnects.
    void holdConnects();
    void releaseConnects();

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
    std::condition_variable released_;
    bool held_ = false;
    std::deque<Connect> connects_;
    std::vector<std::string> hosts_;
    int abortCalls_ = 0;
};

class LogCapture;

// Runs call(0) to call(callers - 1), each on its own thread, with the
// factory's connects held; lets the connect go once every call but the
// connecting one waits for it (as the log shows), and joins. False when they
// did not all come to wait.
bool runCallsDuringOneConnect(ScriptedConnectionFactory& factory, const LogCapture& log, const std::string& host,
                              size_t callers, const std::function<void(size_t)>& call);

} // namespace zarvo
