// The top-level automata of an application and the driver of its garbage
// collection: once started, a tick message arrives every
// automataCleanUpInterval milliseconds and sweeps the automata list.
#pragma once

#include "framework/automata.h"
#include "framework/message.h"

#include <boost/shared_ptr.hpp>

#include <memory>

class AutomataList;

// The garbage-collection tick; runs the target's eventGarbageCollect.
class GarbageCollectMessage : public Message
{
public:
    using Message::Message;

    bool isExecuted(boost::shared_ptr<Message>& self, boost::shared_ptr<Automata>& automata) override;
};

class RootAutomata : public Automata
{
public:
    RootAutomata(Application* application, AutomataId id, std::shared_ptr<AutomataList> automataList);

    // Starts the tick chain; later calls do nothing.
    void initGarbageCollection();
    // One sweep, then the tick is armed again while the timer channel exists.
    bool eventGarbageCollect(boost::shared_ptr<Message>& message) override;
    // Runs at each tick before the sweep of the list.
    virtual void internalCleanup(const zarvo::ZarvoTimer& now);

private:
    // Arms the tick unless the timer channel is gone; a stopped one drops it.
    void scheduleTick(boost::shared_ptr<Message> tick);

    bool started_ = false;
    int interval_;
    std::shared_ptr<AutomataList> automataList_;
};
