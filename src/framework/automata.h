// The base of every state machine served by an automata list: addressed by
// id, handed one message at a time under its own recursive lock (unless a
// derived class clears the serialise flag), and closed and deleted by the
// garbage collection once idle too long or asked to go.
#pragma once

#include "framework/automataid.h"
#include "util/object_tracker.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

class Application;
class Message;

namespace zarvo {

class Endpoint;
struct NSI;

// A steady-clock instant that the garbage collection passes around as "now".
class ZarvoTimer
{
public:
    typedef std::chrono::steady_clock Clock;

    ZarvoTimer() : now_(Clock::now()) {}
    explicit ZarvoTimer(Clock::time_point now) : now_(now) {}

    Clock::time_point now() const { return now_; }

private:
    Clock::time_point now_;
};

} // namespace zarvo

class Automata
{
public:
    typedef zarvo::ZarvoTimer::Clock Clock;
    // Timed, so that the shutdown pass can wait for a busy handler to let go.
    typedef boost::recursive_timed_mutex Mutex;

    Automata(Application* application, AutomataId id);
    virtual ~Automata();
    Automata(const Automata&) = delete;
    Automata& operator=(const Automata&) = delete;

    // Due for closing: destroy-now set, or idle longer than the maximum idle time.
    virtual bool cleanupNow(const zarvo::ZarvoTimer& now);
    // Releases resources; may be called twice and concurrently with event.
    virtual void close();
    virtual void event(boost::shared_ptr<Message> message);
    virtual bool eventTimer(boost::shared_ptr<Message>& message);
    virtual bool eventAttach(boost::shared_ptr<Message>& message);
    virtual bool eventConnect(boost::shared_ptr<Message>& message);
    virtual bool eventGarbageCollect(boost::shared_ptr<Message>& message);
    virtual void log(boost::shared_ptr<Message> message);
    virtual bool match(const zarvo::NSI& nsi, const zarvo::Endpoint& endpoint);
    virtual uint64_t hash();
    virtual std::string toString() const;

    // 0 selects the configured maximum again; any other value is taken as is.
    void setMaxIdleTime(int milliseconds);
    void destroyNow();
    // The value of hash, computed once.
    uint64_t internalHash();
    // From now on sendMessage drops every message.
    void removedFromAutomataList();
    // Posts through the application's automata list unless removed from it.
    void sendMessage(boost::shared_ptr<Message> message);

    const AutomataId& getAutomataId() const { return id_; }
    Application* getApplication() const { return application_; }
    Mutex& mutex() { return mutex_; }
    bool isSerialised() const { return serialise_; }

    // Marks the automata active now.
    void touch();
    Clock::time_point lastActivity() const;

    void countHandled() { handledMessages_.fetch_add(1, std::memory_order_relaxed); }
    void countBlocked() { blockedMessages_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t handledMessages() const { return handledMessages_.load(std::memory_order_relaxed); }
    uint64_t blockedMessages() const { return blockedMessages_.load(std::memory_order_relaxed); }

protected:
    // A derived class that handles concurrent events itself may clear it in
    // its constructor.
    bool serialise_ = true;

private:
    zarvo::ObjectTracker tracker_;
    const AutomataId id_;
    Mutex mutex_;
    Application* const application_;
    std::atomic<int64_t> lastActivityNs_;
    std::atomic<int64_t> maxIdleTimeMs_;
    std::atomic<bool> destroyNow_{false};
    std::once_flag hashOnce_;
    uint64_t hash_ = 0;
    std::mutex removalMutex_;
    bool removed_ = false;
    std::atomic<uint64_t> handledMessages_{0};
    std::atomic<uint64_t> blockedMessages_{0};
};

std::ostream& operator<<(std::ostream& os, const Automata& automata);
