/*
 * Supplies the default behaviour of an automata: it tracks its own idleness, declines the messages
 * it has no handler for and posts messages through its application's list. Activity time, idle
 * limit and destroy flag are atomics, so cleanupNow can judge an automata without taking its
 * mutex. Removal from the list is guarded by a separate lock, shared with sendMessage.
 */
#include "framework/automata.h"

#include "base/configuration.h"
#include "base/log.h"
#include "framework/application.h"
#include "framework/automatalist.h"
#include "framework/message.h"

#include <sstream>
#include <typeinfo>

ZARVO_LOG_MODULE(AUTOMATA);

namespace {

int64_t sinceEpochNs(Automata::Clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

int64_t configuredMaxIdleTime() { return zarvo::Configuration::instance->maxAutomataIdleTime(false); }

} // namespace

Automata::Automata(Application* application, AutomataId id)
    : tracker_("Automata"),
      id_(id),
      application_(application),
      lastActivityNs_(sinceEpochNs(Clock::now())),
      maxIdleTimeMs_(configuredMaxIdleTime())
{
}

Automata::~Automata() = default;

bool Automata::cleanupNow(const zarvo::ZarvoTimer& now)
{
    if (destroyNow_.load())
        return true;
    // Whole milliseconds, and strictly more than the limit: with a limit of 1000, an idle time of
    // 1000.9 ms counts as 1000 and is not yet due, 1001 ms is. A touch later than now gives a
    // negative idle time.
    const int64_t idleMs = (sinceEpochNs(now.now()) - lastActivityNs_.load()) / 1000000;
    return idleMs > maxIdleTimeMs_.load();
}

void Automata::close() {}

void Automata::event(boost::shared_ptr<Message> message)
{
    ZLOG_ERROR << typeid(*this).name() << " can't understand message: " << typeid(*message).name();
}

bool Automata::eventTimer(boost::shared_ptr<Message>&) { return false; }

bool Automata::eventAttach(boost::shared_ptr<Message>&) { return false; }

bool Automata::eventConnect(boost::shared_ptr<Message>&) { return false; }

bool Automata::eventGarbageCollect(boost::shared_ptr<Message>&) { return false; }

void Automata::log(boost::shared_ptr<Message> message)
{
    ZLOG_TRACE << "Automatatype:" << typeid(*this).name() << " aid:" << id_
               << " got event of messagetype:" << typeid(*message).name();
}

bool Automata::match(const zarvo::NSI&, const zarvo::Endpoint&) { return false; }

uint64_t Automata::hash() { return reinterpret_cast<uintptr_t>(this); }

std::string Automata::toString() const
{
    std::ostringstream os;
    os << typeid(*this).name() << " INTERNAL " << id_;
    return os.str();
}

void Automata::setMaxIdleTime(int milliseconds)
{
    maxIdleTimeMs_.store(milliseconds == 0 ? configuredMaxIdleTime() : milliseconds);
}

void Automata::destroyNow() { destroyNow_.store(true); }

uint64_t Automata::internalHash()
{
    // Deferred to the first use because a virtual call in the constructor would miss a derived
    // hash. Later changes to what hash returns have no effect.
    std::call_once(hashOnce_, [this] { hash_ = hash(); });
    return hash_;
}

void Automata::removedFromAutomataList()
{
    std::lock_guard<std::mutex> guard(removalMutex_);
    removed_ = true;
}

void Automata::sendMessage(boost::shared_ptr<Message> message)
{
    std::shared_ptr<AutomataList> list;
    {
        // The lock covers the check and the copy of the list pointer, which keeps the list alive
        // afterwards. Posting happens outside it, so the list may call back into this automata
        // without a deadlock. A message that passed the check just before removal is still posted.
        std::lock_guard<std::mutex> guard(removalMutex_);
        if (removed_ || !application_)
            return;
        list = application_->getAutomataList();
    }
    if (list)
        list->sendMessage(std::move(message));
}

void Automata::touch() { lastActivityNs_.store(sinceEpochNs(Clock::now())); }

Automata::Clock::time_point Automata::lastActivity() const
{
    return Clock::time_point(std::chrono::nanoseconds(lastActivityNs_.load()));
}

std::ostream& operator<<(std::ostream& os, const Automata& automata) { return os << automata.toString(); }
