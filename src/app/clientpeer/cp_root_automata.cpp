/*
 * Runs a connect for a caller that blocks on its own thread while a race automaton does the work.
 * Each connect gets a number that keys its waiter, addresses its race and lets other threads abort
 * it. The race reports with CpConnectEnded, which the root turns into the waiter's result, and the
 * caller wakes up. The map of waiters and the closed flag share one mutex; a waiter guards its
 * pointer to the caller's record with another. A caller detaches its record before it returns, so
 * a late race cannot touch it.
 */
#include "app/clientpeer/cp_root_automata.h"

#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/cp_connect_base_automata.h"
#include "app/clientpeer/cp_connectiondata.h"
#include "app/clientpeer/cp_facademessage.h"
#include "base/log.h"
#include "crypto/certificate.h"
#include "framework/automatalist.h"
#include "framework/manualtimerclock.h"
#include "framework/message.h"
#include "statistics/client/statistics_message_client.h"
#include "util/event.h"
#include "util/nsigenerator.h"

#include <boost/thread/lock_guard.hpp>

ZARVO_LOG_MODULE(CONNECTION);

namespace zarvo {

// Keeps only a pointer to the record, so the caller must keep the record alive until detach().
WaitForResult::WaitForResult(ClientPeerConnectData& record, std::shared_ptr<ManualTimerClock> clock)
    : clock_(std::move(clock)), future_(promise_.get_future()), record_(&record)
{
}

// True means the future holds a value. With a manual clock that is always so on return, because
// the limit itself sets FAILURE; without one, false reports that MAX_WAIT passed.
bool WaitForResult::awaitValue()
{
    if (!clock_)
        return future_.wait_for(MAX_WAIT) == std::future_status::ready;
    // MAX_WAIT on the manual clock gives the caller FAILURE, as it would on
    // the steady clock; a later value of the race is ignored either way.
    const std::weak_ptr<WaitForResult> self = shared_from_this();
    // The callback holds a weak pointer, so a pending limit does not keep a finished waiter alive.
    // This needs a waiter owned by a std::shared_ptr, as doConnectTo() makes it.
    const uint64_t limit = clock_->wait(clock_->now() + MAX_WAIT, [self](const boost::system::error_code& error) {
        const std::shared_ptr<WaitForResult> waiter = self.lock();
        if (waiter && !error)
            waiter->setResult(ConnectionData::FAILURE);
    });
    // No limit of its own: it ends through the race's report, close() or the callback above, so
    // the manual clock must be advanced from another thread.
    future_.wait();
    clock_->cancel(limit);
    return true;
}

ConnectionData::connect_t WaitForResult::waitForResult()
{
    if (!awaitValue())
        return ConnectionData::FAILURE;
    // get() uses up the future, so a waiter serves one wait only.
    try {
        return future_.get();
    } catch (const std::exception&) {
        return ConnectionData::FAILURE;
    }
}

// The race's report, close() and the manual clock's limit may all arrive here, in any order. If
// close() sets FAILURE first, a later success is dropped.
void WaitForResult::setResult(ConnectionData::connect_t result)
{
    try {
        promise_.set_value(result);
    } catch (const std::future_error&) {
        // The first value counts.
    }
}

// The mutex stays locked while the callback runs, so detach() waits for a write in progress. The
// callback must not call withRecord() or detach() on this waiter, as the mutex is not recursive.
// False tells that the record is gone and nothing was run.
bool WaitForResult::withRecord(const std::function<void(ClientPeerConnectData&)>& use)
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    if (!record_)
        return false;
    use(*record_);
    return true;
}

void WaitForResult::detach()
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    record_ = nullptr;
}

boost::shared_ptr<ClientPeerRootAutomata> ClientPeerRootAutomata::create(
    ClientPeer* clientPeer, const std::shared_ptr<Certificate>& certificate,
    const std::shared_ptr<AutomataList>& automataList)
{
    return boost::shared_ptr<ClientPeerRootAutomata>(
        new ClientPeerRootAutomata(clientPeer, certificate, automataList));
}

ClientPeerRootAutomata::ClientPeerRootAutomata(ClientPeer* clientPeer, const std::shared_ptr<Certificate>& certificate,
                                               const std::shared_ptr<AutomataList>& automataList)
    : RootAutomata(clientPeer, AutomataId(ROOT_AUTOMATA_LETTER, 0, 0), automataList), clientPeer_(clientPeer),
      certificate_(certificate)
{
    ZLOG_INFO << "Create new ClientPeerRootAutomata";
}

ConnectionData::connect_t ClientPeerRootAutomata::connectTo(const std::string& deviceId,
                                                             ClientPeerConnectData& record)
{
    const auto statistics = StatisticsMessageClient::create(deviceId, clientPeer_->getAutomataList());
    record.setStatistics(statistics);
    if (certificate_)
        statistics->setCPId(certificate_->getUserId());
    statistics->setConnectionType(0);
    const ConnectionData::connect_t result = doConnectTo(deviceId, record);
    statistics->setNSI(record.nsi());
    // Only a failure is sent from here; after other results the record still holds the statistics
    // object.
    if (result == ConnectionData::FAILURE)
        statistics->sendStatisticsMessage(StatisticsMessageClient::CLIENT_CONNECTION_FAIL);
    return result;
}

ConnectionData::connect_t ClientPeerRootAutomata::doConnectTo(const std::string& deviceId,
                                                               ClientPeerConnectData& record)
{
    const uint32_t nsiCP = NSIgenerator::instance().nextPeer();
    // Other threads read the handle to abort this connect while it runs.
    if (record.handle())
        __atomic_store_n(record.handle().get(), nsiCP, __ATOMIC_RELEASE);
    const auto waiter = std::make_shared<WaitForResult>(record, clientPeer_->manualTimerClock());
    const auto race = ClientPeerConnectBaseAutomata::create(clientPeer_, nsiCP, deviceId, certificate_, waiter);
    if (!race) {
        ZLOG_ERROR << "Can't create connect automata, ignoring request";
        return ConnectionData::FAILURE;
    }
    {
        // Checking the flag and adding the waiter under one lock leaves no gap: either close()
        // finds the waiter and releases it, or this connect sees the flag.
        std::lock_guard<std::mutex> lock(waitingMutex_);
        // Nothing would release a connect that comes after the close before
        // its whole time-out has passed.
        if (closed_) {
            ZLOG_WARN << "Client peer closed, not connecting to " << deviceId;
            record.setReason(Event::USER_ABORT);
            return ConnectionData::FAILURE;
        }
        // Must come before the race starts. connectEnded() drops a report whose number is not in
        // the map, and the caller would then wait out the whole limit.
        waiting_[nsiCP] = waiter;
    }
    {
        // A result that reaches the race once it is registered waits until it has started.
        boost::lock_guard<Automata::Mutex> starting(race->mutex());
        clientPeer_->getAutomataList()->insertAutomata(race);
        ZLOG_DEBUG << "Inserted new CONNECT automata, getAutomataId: " << race->getAutomataId();
        race->startConnect();
    }
    // Waits with neither the race's lock nor the map's lock held; connectEnded() needs the latter
    // to deliver the result.
    const ConnectionData::connect_t result = waiter->waitForResult();
    // A race still running after the wait must not write into the record any more.
    waiter->detach();
    {
        std::lock_guard<std::mutex> lock(waitingMutex_);
        waiting_.erase(nsiCP);
    }
    // Sent after every wait, whatever the result, to stop a race that outlived it, for instance
    // after the time limit or close(). The record is already detached, so the abort cannot change
    // the reason the caller reads.
    abortConnection(nsiCP);
    return result;
}

void ClientPeerRootAutomata::abortConnection(uint32_t nsiCP)
{
    ZLOG_TRACE << "abortConnection";
    clientPeer_->getAutomataList()->sendMessage(
        CpAbortConnect::create(AutomataId(RACE_AUTOMATA_LETTER, nsiCP, 0)));
}

void ClientPeerRootAutomata::event(boost::shared_ptr<Message> message)
{
    if (const auto ended = boost::dynamic_pointer_cast<CpConnectEnded>(message)) {
        connectEnded(*ended);
        return;
    }
    ZLOG_TRACE << "Unknown message " << message->toString();
}

// The waiter is copied out under the lock, so it stays alive even if the caller erases its entry
// before the result is set. A number not in the map means that its caller has stopped waiting, and
// the report is ignored.
void ClientPeerRootAutomata::connectEnded(const CpConnectEnded& message)
{
    std::shared_ptr<WaitForResult> waiter;
    {
        std::lock_guard<std::mutex> lock(waitingMutex_);
        const auto found = waiting_.find(message.nsiCP());
        if (found == waiting_.end())
            return;
        waiter = found->second;
    }
    waiter->setResult(message.result());
}

// Wakes the callers but leaves their entries in place, since each caller erases its own. They can
// do so only once this lock is released, which keeps the loop's iterator valid.
void ClientPeerRootAutomata::close()
{
    std::lock_guard<std::mutex> lock(waitingMutex_);
    closed_ = true;
    for (const auto& entry : waiting_)
        entry.second->setResult(ConnectionData::FAILURE);
}

// Also counts connects that already have a result but whose caller has not yet erased its entry.
size_t ClientPeerRootAutomata::waitingConnects() const
{
    std::lock_guard<std::mutex> lock(waitingMutex_);
    return waiting_.size();
}

} // namespace zarvo
