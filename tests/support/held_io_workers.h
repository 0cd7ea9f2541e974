// Holds every worker of the process-wide io service in a handler of its own
// until released, as when other sessions' work keeps all of them busy: what
// is posted or comes due meanwhile waits for a worker.
#pragma once

#include "support/threads_test_util.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>

namespace zarvo {
namespace test {

class HeldIoWorkers
{
public:
    // Returns once every worker holds, or the bounded wait is over (held() tells).
    HeldIoWorkers() : workers_(ZarvoIoServiceSingleton::instancePtr()->countRunningThreads())
    {
        for (unsigned k = 0; k < workers_; ++k)
            boost::asio::post(ZarvoIoServiceSingleton::instance(), [state = state_] {
                ++state->holding;
                state->released.wait();
            });
        held_ = waitUntil([this] { return state_->holding == workers_; });
    }
    ~HeldIoWorkers() { release(); }
    HeldIoWorkers(const HeldIoWorkers&) = delete;
    HeldIoWorkers& operator=(const HeldIoWorkers&) = delete;

    bool held() const { return held_; }
    unsigned workers() const { return workers_; }
    // Lets every worker go on; the destructor does too.
    void release() { state_->released.open(); }

private:
    // Shared with the holding handlers, which may outlive a failed test.
    struct State
    {
        std::atomic<unsigned> holding{0};
        Latch released;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    unsigned workers_;
    bool held_ = false;
};

} // namespace test
} // namespace zarvo
