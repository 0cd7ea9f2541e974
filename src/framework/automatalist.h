// The engine under each application: the automata map, one shared FIFO queue
// of messages and a fixed pool of worker threads that hand each message to
// the automata named by its destination id; also the garbage collection of
// closed and idle automata.
#pragma once

#include "base/concurrent_queue_boost.h"
#include "framework/automata.h"
#include "framework/automataid.h"
#include "framework/automatamap.h"
#include "framework/message.h"

#include <boost/shared_ptr.hpp>

#include <boost/exception/exception.hpp>
#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

class AutomataList : public std::enable_shared_from_this<AutomataList>
{
public:
    // The queue is registered under queueName in the process-wide queue registry.
    static std::shared_ptr<AutomataList> create(const char* queueName);
    // Stops the list if still running, drops the queued messages and every automata.
    ~AutomataList();
    AutomataList(const AutomataList&) = delete;
    AutomataList& operator=(const AutomataList&) = delete;

    bool initialise(int workers);
    // Starts the workers "<name>_automatalistworker_<i>"; false when fewer than one.
    bool run();
    // Closes every automata, stops the queue and joins the workers; never
    // call it from a worker.
    void stop();
    // Joins the workers; the owner may wait here while another thread stops the list.
    void waitUntilWorkersStopped();
    // The worker threads started and not yet joined.
    size_t workerThreads();

    // Never blocks and never fails: the queue has no bound.
    void sendMessage(boost::shared_ptr<Message> message);
    bool pop(boost::shared_ptr<Message>& message);
    bool empty() const;

    void insertAutomata(boost::shared_ptr<Automata> automata);
    boost::shared_ptr<Automata> findAutomata(const AutomataId& id);
    // findAutomata that also marks the automata active.
    boost::shared_ptr<Automata> getAutomata(const AutomataId& id);
    Json::Value dumpAsJson() const;
    void printStatistics(std::ostream& os) const;
    Json::Value dumpStatisticsAsJson() const;

    // The periodic garbage-collection pass.
    void cleanup(const zarvo::ZarvoTimer& now);
    void closeAndTransfer2Closed(const zarvo::ZarvoTimer& now, AutomataMap::ct2c_oper_t mode);
    void transferClosed2Delete();
    // Drops each pending automata whose lock is free; returns the running
    // total of deleted automata.
    uint64_t cleanupDelete(bool childrenOnly);
    // The shutdown pass: closes children, then roots, and drops them all.
    void deleteList();
    void logTheList(uint64_t count);

    void setName(const std::string& name) { name_ = name; }
    const std::string& getName() const { return name_; }
    bool isRunning() const { return running_.load(); }

    void countHandled() { handled_.fetch_add(1, std::memory_order_relaxed); }
    void countBlocked() { blocked_.fetch_add(1, std::memory_order_relaxed); }

private:
    explicit AutomataList(const char* queueName);

    int workerCount_ = 0;
    boost::shared_ptr<zarvo::concurrent_queue_interface<boost::shared_ptr<Message>>> mq_;
    AutomataMap automataMap_;
    std::vector<std::thread> workers_;
    std::vector<boost::shared_ptr<Automata>> closed_;
    std::vector<boost::shared_ptr<Automata>> pendingDelete_;
    std::mutex stateMutex_;
    // Held while joining, so that a waiting owner and stop never join the same thread twice.
    std::mutex joinMutex_;
    std::string name_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> added_{0};
    std::atomic<uint64_t> closedCount_{0};
    std::atomic<uint64_t> deleted_{0};
    std::atomic<uint64_t> blocked_{0};
    std::atomic<uint64_t> handled_{0};
};

std::ostream& operator<<(std::ostream& os, const AutomataList& list);

// The bodies of the list's worker threads.
class AutomataWorker
{
public:
    // The loop of one worker; ends when the list stops running.
    static void work(std::string name, std::shared_ptr<AutomataList> list, int index);
    // One dispatch, with the automata's lock held when it is serialised.
    // Exceptions of the handlers are logged here and the message is dropped.
    static void doMessage(const std::string& name, AutomataList& list, boost::shared_ptr<Automata>& automata,
                          boost::shared_ptr<Message>& message);

private:
    static void dispatch(const std::string& name, AutomataList& list, boost::shared_ptr<Message>& message);
    static void redirectOrDrop(const std::string& name, AutomataList& list, boost::shared_ptr<Message>& message);
    static bool postpone(boost::shared_ptr<Automata>& automata, boost::shared_ptr<Message>& message);
    static void reportHandlerException(const std::string& name, const Automata& automata, const Message& message,
                                       const boost::exception* exception);
};
