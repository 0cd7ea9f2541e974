// A device connect for the connection cache's factory seam that blocks until
// the test releases it, then fails with failWith or hands out the connection
// that its maker gives. Its state is shared with the connects, because a
// tunnel's detached connect thread may still run after the test.
#pragma once

#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"
#include "support/threads_test_util.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace zarvo {

class GatedConnector
{
public:
    typedef std::function<std::shared_ptr<::AbstractConnection>()> ConnectionMaker;

    explicit GatedConnector(ConnectionMaker makeConnection)
        : state_(std::make_shared<State>(std::move(makeConnection))), entered(state_->entered),
          release(state_->release), failWith(state_->failWith)
    {
    }

    UZarvoTunnelManager::FactoryMaker maker()
    {
        std::shared_ptr<State> state = state_;
        return [state](const std::shared_ptr<SessionInterface>&) {
            return [state](std::shared_ptr<::AbstractConnection>& connection, const std::string&, int& error) {
                state->entered.open();
                state->release.wait();
                if (state->failWith != 0) {
                    error = state->failWith;
                    return false;
                }
                connection = state->makeConnection();
                return true;
            };
        };
    }

private:
    struct State
    {
        explicit State(ConnectionMaker maker) : makeConnection(std::move(maker)) {}
        ConnectionMaker makeConnection;
        test::Latch entered;
        test::Latch release;
        std::atomic<int> failWith{0};
    };
    std::shared_ptr<State> state_;

public:
    test::Latch& entered;
    test::Latch& release;
    std::atomic<int>& failWith;
};

} // namespace zarvo
