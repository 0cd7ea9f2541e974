// ClientPeerRootAutomata: the client peer's root automaton (67, 0, 0), through
// which every connect enters. It also carries the automata list's
// garbage-collection tick. Messages it has no use for are dropped.
#pragma once

#include "app/common/connection/connectiondata.h"
#include "framework/rootautomata.h"

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class ClientPeer;
class ManualTimerClock;

namespace zarvo {

class Certificate;
class ClientPeerConnectData;
class CpConnectEnded;

// One waiting connect: the promise its caller waits on, and the caller's
// record, which the race may write only while the caller still waits.
class WaitForResult : public std::enable_shared_from_this<WaitForResult>
{
public:
    static constexpr std::chrono::seconds MAX_WAIT{30};

    // With a manual clock (tests) MAX_WAIT passes on it, like the race's timers.
    explicit WaitForResult(ClientPeerConnectData& record, std::shared_ptr<ManualTimerClock> clock = nullptr);

    // The value once it arrives; FAILURE after MAX_WAIT or for an error.
    ConnectionData::connect_t waitForResult();
    // A second value is ignored.
    void setResult(ConnectionData::connect_t result);

    // Runs use on the record under the record's lock; false, without running
    // it, once the caller stopped waiting.
    bool withRecord(const std::function<void(ClientPeerConnectData&)>& use);
    // From now on the caller owns the record alone.
    void detach();

private:
    // Ready with the value, or false once MAX_WAIT has passed.
    bool awaitValue();

    const std::shared_ptr<ManualTimerClock> clock_;
    std::promise<ConnectionData::connect_t> promise_;
    std::future<ConnectionData::connect_t> future_;
    std::mutex recordMutex_;
    ClientPeerConnectData* record_;
};

class ClientPeerRootAutomata : public RootAutomata
{
public:
    static boost::shared_ptr<ClientPeerRootAutomata> create(ClientPeer* clientPeer,
                                                            const std::shared_ptr<Certificate>& certificate,
                                                            const std::shared_ptr<AutomataList>& automataList);
    ClientPeerRootAutomata(ClientPeer* clientPeer, const std::shared_ptr<Certificate>& certificate,
                           const std::shared_ptr<AutomataList>& automataList);

    // The whole connect on the caller's thread: statistics, race and wait.
    ConnectionData::connect_t connectTo(const std::string& deviceId, ClientPeerConnectData& record);
    ConnectionData::connect_t doConnectTo(const std::string& deviceId, ClientPeerConnectData& record);
    // Any thread: ends the race of that NSI client part with USER_ABORT.
    void abortConnection(uint32_t nsiCP);

    void event(boost::shared_ptr<Message> message) override;
    // Releases every waiting caller with FAILURE; later connects fail at once.
    void close() override;

    size_t waitingConnects() const;

private:
    void connectEnded(const CpConnectEnded& message);

    ClientPeer* const clientPeer_;
    const std::shared_ptr<Certificate> certificate_;
    mutable std::mutex waitingMutex_;
    std::map<uint32_t, std::shared_ptr<WaitForResult>> waiting_;
    bool closed_ = false;
};

} // namespace zarvo
