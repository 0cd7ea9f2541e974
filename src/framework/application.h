// The frame of one event-driven unit: owns an automata list, its channels and
// its lifecycle (initialise, run, stop). A derived class supplies the root
// automata and the network channels.
#pragma once

#include "crypto/certificate_root_store.h"
#include "framework/automata.h"
#include "framework/channel.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <memory>
#include <ostream>
#include <set>
#include <string>

class AutomataList;
class ManualTimerClock;
class TimerChannel;

namespace zarvo {
class CallbackReceiver;
}

class Application
{
public:
    Application(const std::string& name, int workers, zarvo::CallbackReceiver* callbackReceiver);

    virtual bool initPre(int& reason);
    // Creates the root automata and adds it with addAutomata.
    virtual bool initRootAutomata(int& reason) = 0;
    // Creates the network channels and adds them with addChannel.
    virtual bool initChannels(int& reason) = 0;
    virtual bool initPost(int& reason);
    // Stops the application and drops every automata, children before roots.
    virtual ~Application();
    // internal: the application stops itself (its destructor). Never call it
    // from an automata worker: it joins them.
    virtual void stop(bool internal);

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The start-up sequence; reason is 0 or the code of the failing step.
    bool initialise(int& reason);
    // Starts the channels, then the workers.
    bool run();
    void waitUntilStopped();
    // Both are ignored once stopped.
    void addChannel(boost::shared_ptr<Channel> channel);
    void addAutomata(boost::shared_ptr<Automata> automata);
    void initAutomataList();
    bool initTimerChannel(int& reason);
    // Before initialise: the timer channel's delays then pass on this clock
    // instead of the steady clock (tests).
    void setManualTimerClock(std::shared_ptr<ManualTimerClock> clock) { manualTimerClock_ = std::move(clock); }
    // Empty unless set above.
    const std::shared_ptr<ManualTimerClock>& manualTimerClock() const { return manualTimerClock_; }
    void printStatistics(std::ostream& os) const;

    const std::string& getName() const { return name_; }
    int getWorkerCount() const { return workers_; }
    // Empty until initialise.
    const std::shared_ptr<AutomataList>& getAutomataList() const { return automataList_; }
    const boost::weak_ptr<TimerChannel>& getTimerChannel() const { return timerChannel_; }
    const boost::weak_ptr<NetworkChannel>& getNetworkChannel() const { return networkChannel_; }
    zarvo::CallbackReceiver* getCallbackReceiver() const { return callbackReceiver_; }
    zarvo::CertificateRootStore& getRootStore() { return rootStore_; }
    // Null crypto for the handshake; false unless set.
    bool isHandshakeMode() const { return handshakeMode_; }
    void setHandshakeMode(bool handshakeMode) { handshakeMode_ = handshakeMode; }

protected:
    void setNetworkChannel(const boost::weak_ptr<NetworkChannel>& channel) { networkChannel_ = channel; }

private:
    std::shared_ptr<AutomataList> automataList_;
    int workers_;
    std::set<boost::shared_ptr<Channel>> channels_;
    boost::weak_ptr<NetworkChannel> networkChannel_;
    boost::weak_ptr<TimerChannel> timerChannel_;
    std::shared_ptr<ManualTimerClock> manualTimerClock_;
    bool stopped_ = false;
    bool initialised_ = false;
    zarvo::CallbackReceiver* callbackReceiver_;
    zarvo::CertificateRootStore rootStore_;
    std::string name_;
    bool handshakeMode_ = false;
};

// The name, " running workers:" and the worker count.
std::ostream& operator<<(std::ostream& os, const Application& application);
