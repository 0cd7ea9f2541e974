/*
 * Queues messages, hands them to the automata they name on a pool of worker threads, and retires
 * automata in stages. A worker pops a message, finds its automata by id and runs the handler,
 * holding the automata's lock when it is serialised; a busy automata gets the message later
 * through the timer channel, and an unknown id redirects it once. Retiring moves an automata from
 * the map to closed_, then to pendingDelete_, then out. Those two vectors have no lock here, so
 * collection passes must not overlap. initialise must precede run, because the worker count starts
 * at zero.
 */
#include "framework/automatalist.h"

#include "base/log.h"
#include "framework/application.h"
#include "framework/timerchannel.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/thread/lock_types.hpp>

#include <algorithm>
#include <chrono>

ZARVO_LOG_MODULE(AUTOMATLST);

// Handler exceptions are reported whatever the module's mask says.
#define ZLOG_FORCED                                                                               \
    if (::zarvo::LogMask* zarvo_forced_record_ = ZARVO_LOG_HANDLE.handle(); !zarvo_forced_record_) \
        ;                                                                                         \
    else                                                                                          \
        ::zarvo::Log(__FILE__, __LINE__, ::zarvo::LogMask::forcd, zarvo_forced_record_).getEntry()

namespace {

// Above this many queued messages every 1000th push warns; nothing is refused.
constexpr size_t kQueueWarningSize = 1000;
constexpr int kQueueWarningPace = 1000;
// A message for a busy automata comes back after this delay instead of
// blocking a worker.
constexpr int kBusyRetryMs = 10;
// How long the shutdown pass waits for busy children before dropping them by force.
constexpr std::chrono::milliseconds kShutdownDeleteWindow{500};

// Paces the queue-size warning of every list; only a log line depends on it.
std::atomic<int> queueWarningCounter{0};

// Waits until the first child still pending is free of any handler, or the
// deadline passes; false when no child is pending or the deadline passed.
bool awaitAPendingChild(const std::vector<boost::shared_ptr<Automata>>& pending,
                        std::chrono::steady_clock::time_point deadline)
{
    const auto child = std::find_if(pending.begin(), pending.end(), [](const boost::shared_ptr<Automata>& automata) {
        return automata && !automata->getAutomataId().isRoot();
    });
    if (child == pending.end())
        return false;
    // Whole milliseconds only: with 0.9 ms to go this is 0 and the wait counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    Automata::Mutex& lock = (*child)->mutex();
    if (left <= 0 || !lock.timed_lock(boost::posix_time::milliseconds(left)))
        return false;
    // The lock is taken only to learn that the handler has finished. The caller tries it again in
    // cleanupDelete, and if a worker got in between, the caller's loop simply waits once more.
    lock.unlock();
    return true;
}

} // namespace

std::shared_ptr<AutomataList> AutomataList::create(const char* queueName)
{
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<AutomataList>(new AutomataList(queueName));
}

AutomataList::AutomataList(const char* queueName)
    : mq_(zarvo::concurrent_queue_factory<boost::shared_ptr<Message>>::create(queueName))
{
}

AutomataList::~AutomataList()
{
    ZLOG_TRACE << name_ << " ~AutomataList()";
    if (running_.load())
        stop();
    boost::shared_ptr<Message> leftover;
    while (mq_->cleanup_pop(leftover))
        leftover.reset();
    deleteList();
}

bool AutomataList::initialise(int workers)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    workerCount_ = workers;
    return true;
}

bool AutomataList::run()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    running_.store(true);
    if (workerCount_ < 1) {
        ZLOG_ERROR << name_ << " Can't create automata worker threads";
        return false;
    }
    // shared_from_this needs a list owned by a shared_ptr, which create provides. Each thread
    // keeps its own reference, so the list outlives its workers. For a list named "app", worker 0
    // is called "app_automatalistworker_0".
    for (int i = 0; i < workerCount_; ++i)
        workers_.emplace_back(&AutomataWorker::work, name_ + "_automatalistworker_" + std::to_string(i),
                              shared_from_this(), i);
    return true;
}

void AutomataList::stop()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!running_.load())
        return;
    ZLOG_AT(zarvo::LogMask::queue) << name_ << " mq_.stop()";
    // The flag falls before the queue stops: a worker whose pop then fails sees it and leaves its
    // loop quietly. In the other order it could log an empty pop and go round again.
    running_.store(false);
    automataMap_.stop();
    mq_->stop();
    waitUntilWorkersStopped();
}

void AutomataList::waitUntilWorkersStopped()
{
    // stateMutex_ is not taken here, so an owner can wait in this method while another thread
    // enters stop. That stop then waits for joinMutex_ and finds workers_ already empty.
    std::lock_guard<std::mutex> lock(joinMutex_);
    for (std::thread& worker : workers_) {
        if (worker.joinable())
            worker.join();
    }
    workers_.clear();
}

size_t AutomataList::workerThreads()
{
    std::lock_guard<std::mutex> state(stateMutex_);
    std::lock_guard<std::mutex> join(joinMutex_);
    return workers_.size();
}

void AutomataList::sendMessage(boost::shared_ptr<Message> message)
{
    mq_->push(message);
    const size_t size = mq_->size();
    if (size <= kQueueWarningSize) {
        queueWarningCounter.store(0, std::memory_order_relaxed);
        return;
    }
    // The first push above the limit finds the counter at 0 and warns; the next warning comes when
    // it reaches 1000. Any push that sees a queue of 1000 or fewer, on whichever list, starts the
    // pace again.
    if (queueWarningCounter.fetch_add(1, std::memory_order_relaxed) % kQueueWarningPace == 0) {
        ZLOG_WARN << "mq_.size() is " << size;
    }
}

bool AutomataList::pop(boost::shared_ptr<Message>& message) { return mq_->pop(message); }

bool AutomataList::empty() const { return mq_->empty(); }

void AutomataList::insertAutomata(boost::shared_ptr<Automata> automata)
{
    automataMap_.insertAutomata(automata);
    added_.fetch_add(1, std::memory_order_relaxed);
}

boost::shared_ptr<Automata> AutomataList::findAutomata(const AutomataId& id)
{
    return automataMap_.findAutomata(id);
}

boost::shared_ptr<Automata> AutomataList::getAutomata(const AutomataId& id)
{
    boost::shared_ptr<Automata> automata = automataMap_.findAutomata(id);
    if (automata)
        automata->touch();
    return automata;
}

Json::Value AutomataList::dumpAsJson() const { return automataMap_.dumpAsJson(); }

void AutomataList::printStatistics(std::ostream& os) const { automataMap_.printStatistics(os); }

Json::Value AutomataList::dumpStatisticsAsJson() const
{
    // Keeps the low 32 bits and shows them as a signed number: 4294967297 appears as 1, and
    // 3000000000 as -1294967296.
    auto low32 = [](uint64_t value) { return static_cast<Json::Int>(static_cast<uint32_t>(value)); };
    Json::Value automata(Json::objectValue);
    automata["count"] = low32(automataMap_.size());
    automata["added_automatas"] = low32(added_.load());
    automata["closed_automatas"] = low32(closedCount_.load());
    automata["deleted_automatas"] = low32(deleted_.load());
    automata["blocked_messages"] = low32(blocked_.load());
    automata["handled_messages"] = low32(handled_.load());
    automata["queued_messages"] = low32(mq_->size());
    Json::Value statistics(Json::objectValue);
    statistics["automata"] = automata;
    return statistics;
}

std::ostream& operator<<(std::ostream& os, const AutomataList& list)
{
    list.printStatistics(os);
    return os;
}

// --- Garbage collection ---------------------------------------------------

void AutomataList::cleanup(const zarvo::ZarvoTimer& now)
{
    ZLOG_TRACE << name_ << " cleanup()";
    if (ZARVO_LOG_HANDLE.enabledRecord(zarvo::LogMask::log))
        logTheList(0);
    // The stages run in reverse, so each automata advances one stage per pass. One closed in pass
    // 1 reaches pendingDelete_ in pass 2 and can be dropped in pass 3 at the earliest, which
    // leaves handlers already under way time to finish.
    const uint64_t deleted = cleanupDelete(false);
    transferClosed2Delete();
    closeAndTransfer2Closed(now, AutomataMap::IDLE_CHILDREN);
    if (deleted != 0)
        logTheList(deleted);
}

void AutomataList::closeAndTransfer2Closed(const zarvo::ZarvoTimer& now, AutomataMap::ct2c_oper_t mode)
{
    ZLOG_TRACE << "closeAndTransfer2Closed";
    // The selected automata have left the map by now, so new lookups miss them, and close runs
    // without the map mutex held.
    std::vector<boost::shared_ptr<Automata>> selected = automataMap_.findAutomatasToClose(now, mode);
    closedCount_.fetch_add(selected.size(), std::memory_order_relaxed);
    for (const auto& automata : selected) {
        automata->close();
        closed_.push_back(automata);
    }
}

void AutomataList::transferClosed2Delete()
{
    pendingDelete_.insert(pendingDelete_.end(), closed_.begin(), closed_.end());
    closed_.clear();
}

uint64_t AutomataList::cleanupDelete(bool childrenOnly)
{
    std::vector<boost::shared_ptr<Automata>> deleted;
    std::vector<boost::shared_ptr<Automata>> kept;
    for (const auto& automata : pendingDelete_) {
        const bool eligible = !childrenOnly || !automata->getAutomataId().isRoot();
        // A probe, not a hold: a serialised handler keeps this mutex while it runs, so a failed
        // try_lock means the automata is busy and stays pending for a later pass.
        if (eligible && automata->mutex().try_lock()) {
            ZLOG_TRACE << name_ << " delete automata: " << automata->getAutomataId();
            automata->mutex().unlock();
            deleted.push_back(automata);
            deleted_.fetch_add(1, std::memory_order_relaxed);
        } else {
            ZLOG_TRACE << "Cannot delete " << automata->getAutomataId();
            kept.push_back(automata);
        }
    }
    // Runs after the loop, with no automata lock held by this method. The vectors still own the
    // objects here; the list's references go when they are destroyed on return.
    for (const auto& automata : deleted)
        automata->removedFromAutomataList();
    pendingDelete_.swap(kept);
    // The total over the list's whole life, not the number dropped by this pass; a caller that
    // wants the latter must subtract an earlier reading, as deleteList does.
    return deleted_.load();
}

void AutomataList::deleteList()
{
    if (pendingDelete_.empty() && closed_.empty() && automataMap_.size() == 0)
        return;
    const bool logLevel = ZARVO_LOG_HANDLE.enabledRecord(zarvo::LogMask::log) != nullptr;
    if (ZARVO_LOG_HANDLE.enabledRecord(zarvo::LogMask::trace))
        logTheList(0);

    const zarvo::ZarvoTimer now;
    // Children are closed before roots. This call takes every child out of the map, so the ALL
    // pass that follows normally finds just the roots. The time plays no part in either mode.
    closeAndTransfer2Closed(now, AutomataMap::ALL_CHILDREN);
    closeAndTransfer2Closed(now, AutomataMap::ALL);
    if (logLevel)
        logTheList(0);
    transferClosed2Delete();
    if (logLevel)
        logTheList(0);

    const uint64_t before = deleted_.load();
    // One deadline covers all the waiting below, so several busy children share the 500 ms instead
    // of getting that long each.
    const auto deadline = std::chrono::steady_clock::now() + kShutdownDeleteWindow;
    cleanupDelete(true);
    // Roots are not eligible yet, so they stay in pendingDelete_ while the children go. The loop
    // ends when fewer than two automata are pending, no child is left, or the deadline has passed.
    while (pendingDelete_.size() >= 2 && awaitAPendingChild(pendingDelete_, deadline))
        cleanupDelete(true);
    if (deleted_.load() != before)
        logTheList(deleted_.load() - before);
    const uint64_t total = cleanupDelete(false);
    if (total != 0)
        logTheList(total);

    size_t forced = 0;
    // What remains after the last cleanupDelete is an automata whose lock was still taken.
    // Clearing the vector gives up only the list's reference; the object lives on until its last
    // holder lets go.
    for (const auto& automata : pendingDelete_) {
        if (!automata) {
            ZLOG_TRACE << name_ << " NULL pointer when deleting Automata";
            continue;
        }
        ZLOG_TRACE << name_ << " force delete automata: " << automata->getAutomataId();
        // Whoever still holds it (a timer, a queued message, another automata)
        // must not reach this list or its application through it any more.
        automata->removedFromAutomataList();
        ++forced;
    }
    pendingDelete_.clear();
    if (forced != 0) {
        ZLOG_DEBUG << name_ << " Has forcefully deleted " << forced << " automata's from pendingDelete_";
    }
}

void AutomataList::logTheList(uint64_t count)
{
    // The pair after "closed:" is closed_ and then pendingDelete_: "2/3" means two just closed and
    // three waiting to be dropped.
    ZLOG_DEBUG << name_ << " active: " << automataMap_.size() << " closed: " << closed_.size() << "/"
               << pendingDelete_.size() << " deleted: " << count;
}

// --- Workers --------------------------------------------------------------

void AutomataWorker::work(std::string name, std::shared_ptr<AutomataList> list, int index)
{
    ZLOG_AT(zarvo::LogMask::thrd) << "Thread started: " << name << "_worker_" << index;
    // The try surrounds the whole loop, so an exception that gets this far ends the worker, and
    // nothing here starts another. That is why doMessage catches what handlers throw.
    try {
        while (list->isRunning()) {
            boost::shared_ptr<Message> message;
            if (!list->pop(message)) {
                // A failed pop is expected once the list stops, so it is logged only while the
                // list is still running.
                if (list->isRunning()) {
                    ZLOG_AT(zarvo::LogMask::queue) << name << " al_->pop() returned nothing";
                }
                continue;
            }
            if (!message) {
                ZLOG_DEBUG << name << " Message was null, this is obviously an error";
                continue;
            }
            dispatch(name, *list, message);
        }
    } catch (...) {
        ZLOG_ERROR << name << " EXCEPTION  Run-away exception in AutomataWorker";
    }
    ZLOG_AT(zarvo::LogMask::thrd) << "Thread stopped: " << name << "_worker_" << index;
}

void AutomataWorker::dispatch(const std::string& name, AutomataList& list, boost::shared_ptr<Message>& message)
{
    boost::shared_ptr<Automata> automata = list.findAutomata(message->getAutomataId());
    if (!automata) {
        redirectOrDrop(name, list, message);
        return;
    }
    automata->touch();
    // Without serialisation no lock is taken, and several workers may run handlers of the same
    // automata at once.
    if (!automata->isSerialised()) {
        doMessage(name, list, automata, message);
        return;
    }
    // Trying instead of waiting keeps one slow automata from tying up the pool. The price is
    // order: a message queued later can be handled before one that was postponed.
    boost::unique_lock<Automata::Mutex> lock(automata->mutex(), boost::try_to_lock);
    if (!lock.owns_lock()) {
        list.countBlocked();
        automata->countBlocked();
        if (postpone(automata, message))
            return;
        ZLOG_WARN << name
                  << " The automata worker is blocked on a message and there is no timerchannel to postpone "
                     "the execution of the message";
        // With no timer channel the worker waits here for the running handler, as the message
        // would otherwise be lost.
        lock.lock();
    }
    doMessage(name, list, automata, message);
}

void AutomataWorker::redirectOrDrop(const std::string& name, AutomataList& list,
                                    boost::shared_ptr<Message>& message)
{
    ZLOG_TRACE << name << " Could not find automata: " << message->getAutomataId();
    // The mark limits a message to one redirect. If its first id is unknown it goes to the zink
    // id; if that is unknown too it is dropped here, so it cannot circle through the queue for
    // ever.
    if (message->isRedirected()) {
        ZLOG_TRACE << name << " Redirected ignored... just discarding the message";
        return;
    }
    // Both changes come before sendMessage, because another worker may pop the message as soon as
    // it is pushed.
    message->setAutomataId(message->getZink());
    message->setRedirected();
    ZLOG_TRACE << name << " Enqueue Message: Redirect " << *message;
    list.sendMessage(message);
}

bool AutomataWorker::postpone(boost::shared_ptr<Automata>& automata, boost::shared_ptr<Message>& message)
{
    // A false result leaves the message with the caller, which must still handle it; after true
    // the timer channel has it and the caller must not run it as well.
    Application* application = automata->getApplication();
    if (!application)
        return false;
    boost::shared_ptr<TimerChannel> timerChannel = application->getTimerChannel().lock();
    if (!timerChannel)
        return false;
    timerChannel->registerSteadyTimedMessage(kBusyRetryMs, message);
    return true;
}

void AutomataWorker::doMessage(const std::string& name, AutomataList& list, boost::shared_ptr<Automata>& automata,
                               boost::shared_ptr<Message>& message)
{
    // Counted before the handler runs, so a message whose handler throws is included in the
    // handled figures.
    automata->countHandled();
    list.countHandled();
    automata->touch();
    try {
        // A true result from isExecuted means that event is not called for this message.
        if (!message->isExecuted(message, automata))
            automata->event(message);
    } catch (const boost::exception& e) {
        reportHandlerException(name, *automata, *message, &e);
    } catch (...) {
        reportHandlerException(name, *automata, *message, nullptr);
    }
}

void AutomataWorker::reportHandlerException(const std::string& name, const Automata& automata,
                                            const Message& message, const boost::exception* exception)
{
    // Printing the automata or the message can itself throw. Caught here, that costs the rest of
    // the report; let through, it would reach the catch in work and end the worker thread.
    try {
        ZLOG_FORCED << name << " EXCEPTION a: " << automata;
        ZLOG_FORCED << name << " EXCEPTION m: " << message;
        if (exception) {
            ZLOG_FORCED << name << " EXCEPTION e:\n" << boost::diagnostic_information(*exception);
        }
    } catch (...) {
        ZLOG_FORCED << name << " EXCEPTION Ups, it happened already here";
    }
}
