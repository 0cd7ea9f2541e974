/*
 * Brings an event-driven unit up and down in a fixed order. initialise creates the automata list,
 * then calls the derived class's hooks around the creation of the timer channel; run starts the
 * channels and then the list's workers; stop ends them and waits for the workers. Two flags guard
 * the sequence: run needs a complete initialise and no stop, and a stopped application takes no
 * more channels or automata and can't run again.
 */
#include "framework/application.h"

#include "base/configuration.h"
#include "base/log.h"
#include "framework/automatalist.h"
#include "framework/timerchannel.h"

ZARVO_LOG_MODULE(DEFAULT);

Application::Application(const std::string& name, int workers, zarvo::CallbackReceiver* callbackReceiver)
    : workers_(workers), callbackReceiver_(callbackReceiver), name_(name)
{
}

Application::~Application()
{
    ZLOG_TRACE << "~Application() " << name_;
    // Derived parts are already gone here, so an override of stop is not reached; a derived class
    // that needs its own must call it earlier. The workers have to end before the list is deleted
    // below.
    Application::stop(true);
    if (automataList_)
        automataList_->deleteList();
}

bool Application::initPre(int&) { return true; }

bool Application::initPost(int&) { return true; }

bool Application::initialise(int& reason)
{
    reason = 0;
    if (initialised_) {
        ZLOG_ERROR << "Application allready initialised";
        return false;
    }
    ZLOG_DEBUG << "Initialising AutomataList in " << name_;
    // Comes first because addAutomata drops automata while there is no list, and the timer channel
    // is built on it. initialised_ is set only after the last step, so run refuses after a failure
    // at any of them.
    initAutomataList();

    ZLOG_DEBUG << "Pre-initialising for " << name_;
    if (!initPre(reason)) {
        ZLOG_ERROR << "Could not pre-initialise misc in " << name_;
        return false;
    }
    ZLOG_DEBUG << "Initialising RootAutomata for " << name_;
    if (!initRootAutomata(reason)) {
        ZLOG_ERROR << "Could not initialise root automata in " << name_;
        return false;
    }
    if (!initTimerChannel(reason)) {
        ZLOG_ERROR << "Could not initialise timerChannel in " << name_ << " reason_ " << reason;
        return false;
    }
    ZLOG_DEBUG << "Initialising Channels for " << name_;
    if (!initChannels(reason)) {
        ZLOG_ERROR << "Could not initialise channels in " << name_ << " reason: " << reason;
        return false;
    }
    ZLOG_DEBUG << "Post-initialising for " << name_;
    if (!initPost(reason)) {
        ZLOG_ERROR << "Could not post-initialise misc in " << name_;
        return false;
    }
    ZLOG_DEBUG << "Initialisation of application '" << name_ << "' complete";
    initialised_ = true;
    return true;
}

void Application::initAutomataList()
{
    const std::string queueName = name_.empty() ? "AutomataList" : "AutomataList " + name_;
    automataList_ = AutomataList::create(queueName.c_str());
    automataList_->setName(name_);
    automataList_->initialise(workers_);
}

bool Application::initTimerChannel(int& reason)
{
    boost::shared_ptr<TimerChannel> timerChannel =
        TimerChannel::create(automataList_, zarvo::Configuration::instance->timerWorkers(false), manualTimerClock_);
    // Only a weak reference: channels_ owns the channel. It is added before its initialise, so
    // stop also closes one that failed to start.
    timerChannel_ = timerChannel;
    addChannel(timerChannel);
    return timerChannel->initialise(reason);
}

bool Application::run()
{
    if (!initialised_ || stopped_)
        return false;
    // When one channel fails, the workers are not started, and the channels started before it keep
    // running until stop.
    for (const auto& channel : channels_) {
        if (!channel->run())
            return false;
    }
    return automataList_->run();
}

void Application::stop(bool internal)
{
    ZLOG_INFO << "API: Stop " << name_ << (internal ? " internal" : "") << " stopped=" << (stopped_ ? 1 : 0);
    if (stopped_)
        return;
    // Set first, so that nothing can be added to channels_ from within the loop below, and a
    // repeated call returns at once. The workers are joined last, after every channel is closed.
    stopped_ = true;
    if (automataList_)
        automataList_->stop();
    for (const auto& channel : channels_) {
        channel->stop();
        channel->close();
    }
    if (automataList_)
        automataList_->waitUntilWorkersStopped();
}

void Application::waitUntilStopped()
{
    if (automataList_)
        automataList_->waitUntilWorkersStopped();
}

void Application::addChannel(boost::shared_ptr<Channel> channel)
{
    if (stopped_)
        return;
    // A set keeps a channel added twice only once, and run and stop visit the channels in no
    // particular order of adding.
    channels_.insert(std::move(channel));
}

void Application::addAutomata(boost::shared_ptr<Automata> automata)
{
    if (stopped_ || !automataList_)
        return;
    if (!automata) {
        ZLOG_ERROR << "Trying to add null automata";
        return;
    }
    ZLOG_DEBUG << "Insert automata:" << *automata;
    automataList_->insertAutomata(std::move(automata));
}

void Application::printStatistics(std::ostream& os) const
{
    if (automataList_)
        automataList_->printStatistics(os);
}

std::ostream& operator<<(std::ostream& os, const Application& application)
{
    return os << application.getName() << " running workers:" << application.getWorkerCount();
}
