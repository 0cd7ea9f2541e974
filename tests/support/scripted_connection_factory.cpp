/*
 * Plays a scripted list of connect results in order, one per connect, and records the hosts asked
 * for and the abort calls. The test queues results with handOut and refuse; createConnectionToHost
 * takes the oldest one, after waiting while connects are held. All state is guarded by mutex_, and
 * released_ wakes the held connects.
 */
#include "support/scripted_connection_factory.h"

#include "support/log_capture.h"
#include "support/threads_test_util.h"
#include "util/event.h"

#include <thread>

namespace zarvo {

void ScriptedConnectionFactory::handOut(const std::shared_ptr<AbstractConnection>& connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connects_.push_back({connection, Event::OK});
}

void ScriptedConnectionFactory::refuse(int errorCode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The null connection marks a refusal, so handOut needs a non-null one.
    connects_.push_back({nullptr, errorCode});
}

void ScriptedConnectionFactory::holdConnects()
{
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

void ScriptedConnectionFactory::releaseConnects()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
    }
    released_.notify_all();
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
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before the wait, so hosts() already shows a connect that is still held.
    hosts_.push_back(host);
    // Frees the mutex while waiting, so results can still be queued. After the time limit the
    // connect goes on even if still held.
    released_.wait_for(lock, test::boundedWait, [this] { return !held_; });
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

bool runCallsDuringOneConnect(ScriptedConnectionFactory& factory, const LogCapture& log, const std::string& host,
                              size_t callers, const std::function<void(size_t)>& call)
{
    factory.holdConnects();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < callers; ++i)
        threads.emplace_back(call, i);
    // With 4 callers it waits for exactly 3 log lines, one connect being held in the factory.
    // callers must be at least 1, as 0 - 1 wraps.
    const bool allWaited = test::waitUntil(
        [&] { return log.linesContaining("Waiting for the running connect to " + host).size() == callers - 1; });
    // Released and joined even when the wait failed, since destroying a joinable thread ends the
    // program.
    factory.releaseConnects();
    for (auto& thread : threads)
        thread.join();
    return allWaited;
}

} // namespace zarvo
