// Automata, messages and an application for the event-framework tests.
#pragma once

#include "base/configuration.h"
#include "framework/application.h"
#include "framework/automata.h"
#include "framework/automatalist.h"
#include "framework/message.h"
#include "framework/rootautomata.h"
#include "support/sockets_test_config.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace framework_test {

// Reads a configuration file once per program, so that keys the file may set
// can be read; then applies each "key=value".
inline void configure(const std::vector<std::string>& keyValues = {})
{
    static std::once_flag once;
    std::call_once(once, [] { zarvo_test::readTestConfiguration(""); });
    zarvo::Configuration::instance->updateItems(keyValues);
}

// One member of the list's "automata" statistics.
inline int statistic(const AutomataList& list, const char* key)
{
    return list.dumpStatisticsAsJson()["automata"][key].asInt();
}

class TestMessage : public Message
{
public:
    explicit TestMessage(const AutomataId& id, const AutomataId& zink = AutomataId()) : Message(id, zink) {}
};

// Handles itself: the automata's event never sees it.
class SelfExecutingMessage : public Message
{
public:
    explicit SelfExecutingMessage(const AutomataId& id) : Message(id, AutomataId()) {}
    bool isExecuted(boost::shared_ptr<Message>&, boost::shared_ptr<Automata>&) override
    {
        ++executed;
        return true;
    }
    std::atomic<int> executed{0};
};

// Counts its events (before running the optional hook) and its closes.
class RecordingAutomata : public Automata
{
public:
    RecordingAutomata(Application* application, AutomataId id) : Automata(application, id) {}

    void event(boost::shared_ptr<Message> message) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(message);
        }
        ++events;
        if (onEvent)
            onEvent(message);
    }
    void close() override
    {
        ++closes;
        if (onClose)
            onClose(*this);
    }
    std::vector<boost::shared_ptr<Message>> received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Releases what the messages received so far hold.
    void forgetReceived()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.clear();
    }

    std::function<void(boost::shared_ptr<Message>)> onEvent;
    std::function<void(RecordingAutomata&)> onClose;
    std::atomic<int> events{0};
    std::atomic<int> closes{0};

private:
    std::mutex mutex_;
    std::vector<boost::shared_ptr<Message>> received_;
};

// Counts the sweeps of the garbage-collection tick.
class CountingRoot : public RootAutomata
{
public:
    using RootAutomata::RootAutomata;
    void internalCleanup(const zarvo::ZarvoTimer&) override { ++sweeps; }
    std::atomic<int> sweeps{0};
};

// An application whose steps can be made to fail; it adds a CountingRoot
// ('C', 0, 0) and the channels given to it.
class TestApplication : public Application
{
public:
    explicit TestApplication(const std::string& name, int workers = 2) : Application(name, workers, nullptr) {}
    ~TestApplication() override = default;

    bool initRootAutomata(int& reason) override
    {
        if (failRoot)
            return false;
        root = boost::shared_ptr<CountingRoot>(new CountingRoot(this, AutomataId('C', 0, 0), getAutomataList()));
        addAutomata(root);
        return true;
    }
    bool initChannels(int& reason) override
    {
        for (const auto& channel : extraChannels)
            addChannel(channel);
        return true;
    }

    bool failRoot = false;
    std::vector<boost::shared_ptr<Channel>> extraChannels;
    boost::shared_ptr<CountingRoot> root;
};

} // namespace framework_test
