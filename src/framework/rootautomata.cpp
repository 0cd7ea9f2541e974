/*
 * Runs garbage collection as a loop carried by a single message. initGarbageCollection creates it,
 * the timer channel delivers it after the interval, isExecuted passes it to eventGarbageCollect,
 * and that arms the same message again.
 */
#include "framework/rootautomata.h"

#include "base/configuration.h"
#include "framework/application.h"
#include "framework/automatalist.h"
#include "framework/timerchannel.h"

bool GarbageCollectMessage::isExecuted(boost::shared_ptr<Message>& self, boost::shared_ptr<Automata>& automata)
{
    return automata->eventGarbageCollect(self);
}

RootAutomata::RootAutomata(Application* application, AutomataId id, std::shared_ptr<AutomataList> automataList)
    : Automata(application, id),
      interval_(zarvo::Configuration::instance->automataCleanUpInterval(false)),
      automataList_(std::move(automataList))
{
}

void RootAutomata::initGarbageCollection()
{
    // A second chain would sweep twice per interval.
    if (started_)
        return;
    started_ = true;
    scheduleTick(boost::shared_ptr<Message>(new GarbageCollectMessage(getAutomataId(), AutomataId())));
}

bool RootAutomata::eventGarbageCollect(boost::shared_ptr<Message>& message)
{
    const zarvo::ZarvoTimer now;
    internalCleanup(now);
    automataList_->cleanup(now);
    // Arming after the sweep counts the interval from its end, so a slow sweep delays the next one
    // instead of overlapping it.
    scheduleTick(message);
    return true;
}

void RootAutomata::internalCleanup(const zarvo::ZarvoTimer&) {}

void RootAutomata::scheduleTick(boost::shared_ptr<Message> tick)
{
    if (!getApplication())
        return;
    // Without a channel nothing arms the tick again, and the chain ends.
    if (boost::shared_ptr<TimerChannel> timerChannel = getApplication()->getTimerChannel().lock())
        timerChannel->registerTimedMessage(interval_, std::move(tick));
}
