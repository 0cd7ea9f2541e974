// ClientPeerConnectBaseAutomata: the race of one connect, at (110, NSI client
// part, 0). It starts the remote attempt (ClientPeerConnectAutomata) and the
// LAN attempt side by side under one time limit, writes the winner, or the
// most telling failure, into the caller's record, and sends exactly one
// CpConnectEnded to the root automaton. The record is reached only through
// the caller's wait: once the caller stopped waiting, nothing is written.
#pragma once

#include "app/clientpeer/cp_facademessage.h"
#include "app/common/connection/connectiondata.h"
#include "framework/automata.h"

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

class ClientPeer;

namespace zarvo {

class Certificate;
class ClientPeerConnectData;
class CpRemoteConnectEnded;
class LocalConnection;
class WaitForResult;

// The reason with the highest score, the earliest of equal scores; 1 for none.
int32_t findBestErrorReason(std::initializer_list<int32_t> reasons);

class ClientPeerConnectBaseAutomata : public Automata
{
public:
    enum state_t : int { IDLE = 0, RUNNING = 1, SUCCEEDED = 2, FAILED = 3 };

    // Reasons besides the event codes: the attempt succeeded, or still runs.
    static constexpr int32_t SUCCEEDED_REASON = 0;
    static constexpr int32_t PENDING_REASON = 1;

    static boost::shared_ptr<ClientPeerConnectBaseAutomata> create(ClientPeer* clientPeer, uint32_t nsiCP,
                                                                   const std::string& deviceId,
                                                                   const std::shared_ptr<Certificate>& certificate,
                                                                   const std::shared_ptr<WaitForResult>& waiter);
    ~ClientPeerConnectBaseAutomata() override;

    // Once, on the caller's thread, after registration; results wait for it
    // when the caller holds the automaton's lock from before the registration.
    void startConnect();
    void event(boost::shared_ptr<Message> message) override;
    void close() override;

    // Only success ends the race while the other attempt may still run.
    static bool isImediatelyEndReason(int32_t reason);
    // The reason of a failed LAN attempt, by the error's value.
    static int32_t localErrorReason(const boost::system::error_code& error);

    state_t state() const { return state_; }

private:
    // What one event made of the race, handed to transition(): it runs on,
    // it ends with a reason and result, or the event changed nothing.
    struct Step
    {
        enum Kind { RUN, WAIT, FINISH, IGNORE } kind;
        int32_t reason = PENDING_REASON;
        ConnectionData::connect_t result = ConnectionData::FAILURE;
        const char* why = ""; // why an event was ignored

        static Step run() { return {RUN}; }
        static Step wait() { return {WAIT}; }
        static Step finish(int32_t reason, ConnectionData::connect_t result) { return {FINISH, reason, result}; }
        static Step ignore(const char* why) { return {IGNORE, PENDING_REASON, ConnectionData::FAILURE, why}; }
    };

    ClientPeerConnectBaseAutomata(ClientPeer* clientPeer, uint32_t nsiCP, const std::string& deviceId,
                                  const std::shared_ptr<Certificate>& certificate,
                                  const std::shared_ptr<WaitForResult>& waiter);

    // The one place the state changes: every handler ends here. Leaving
    // RUNNING writes the reason, tells the root automaton and stops the attempts.
    void transition(const char* event, const Step& step);
    uint8_t protocolVersion() const;
    Step start();
    void startLocalConnect();
    Step remoteConnectEnded(const CpRemoteConnectEnded& report);
    // Fills the record from a remote success; the remote outcome it gives.
    void takeRemoteSuccess(const CpRemoteConnectEnded& report, ClientPeerConnectData& record);
    Step localConnectEnded(const CpLocalConnectEnded& message);
    void takeLocalResult(const LocalConnectionResult& result, ClientPeerConnectData& record);
    Step maybeFinishConnect() const;
    Step connectTimeout() const;
    Step userAbortConnect() const;
    void stop();
    void writeReason(int32_t reason);

    // Written by transition() alone; read by other threads for diagnostics.
    std::atomic<state_t> state_{IDLE};
    const std::shared_ptr<WaitForResult> waiter_;
    const std::string deviceId_;
    const std::shared_ptr<Certificate> certificate_;
    const uint32_t nsiCP_;
    ClientPeer* const clientPeer_;
    int32_t localReason_ = PENDING_REASON;
    ConnectionData::connect_t localResult_ = ConnectionData::FAILURE;
    int32_t remoteReason_ = PENDING_REASON;
    ConnectionData::connect_t remoteResult_ = ConnectionData::FAILURE;
    std::unique_ptr<LocalConnection> localConnection_;
};

} // namespace zarvo
