// LanExchange: what both LAN connect exchanges (unencrypted, and with a
// pre-shared key) run on: a UDP socket towards the discovered device, a
// strand on which every handler runs (a send's completion only posts onto
// it), a resend timer and one receive at a time. Every handler holds a strong
// reference to the exchange, so a late completion finds the attempt ended and
// changes nothing.
//
// The exchange class derives from LanExchange<itself> and provides, all run
// on the strand:
// - bool running() const: the outcome is not out yet;
// - bool aborting() const: the attempt is telling the device that it gives
//   up, so that neither answers nor failures count any more;
// - void handlePacket(size_t length): a datagram of that length is in
//   recvBuffer_;
// - void resendTimeout(): the resend timer expired;
// - void abort(const boost::system::error_code& error): ends the attempt.
// Its resendTimeout begins with waitForStart().
#pragma once

#include "comm/local_connection/continuing_handler.h"
#include "comm/local_connection/lc_packet_util.h"
#include "comm/local_connection/local_connection_types.h"
#include "comm/packet/packet.h"
#include "util/buffer.h"
#include "util/local_discovered_peer.h"
#include "util/udp_socket.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace zarvo {

template <class Exchange>
class LanExchange : public std::enable_shared_from_this<Exchange>
{
protected:
    LanExchange(const LocalConnectionOptions& options, const LocalDiscoveredPeer& peer)
        : options_(options), peer_(peer), strand_(boost::asio::make_strand(ZarvoIoServiceSingleton::instance())),
          socket_(std::make_shared<udp::socket>(ZarvoIoServiceSingleton::instancePtr())),
          resendTimer_(ZarvoIoServiceSingleton::instance())
    {
    }

    // On a port the system chooses. A socket that failed to open or bind
    // fails its first send or receive, which ends the attempt.
    void openSocket()
    {
        boost::system::error_code error;
        if (!socket_->open(error))
            socket_->bind_port(0, error);
    }

    // The whole first round starts on the owner's thread, which spares the
    // attempt a hand-off to a worker: the resend timer, the first request
    // and the receive. The timer is armed before the receive starts, so the
    // answer's handler, which cancels it, comes after; the timer's own
    // handler waits for the start to end (waitForStart), since a short
    // interval on a busy machine may expire before. From then on only the
    // strand touches the socket and the timer. A budget of no sends at all
    // ends the attempt as a spent one does, through resendTimeout.
    // makeRequest gives the first request's bytes.
    template <typename MakeRequest> void startFirstRound(MakeRequest makeRequest)
    {
        auto self = this->shared_from_this();
        if (sendCount_ >= options_.resendCount) {
            boost::asio::post(strand_, [self] { self->resendTimeout(); });
            return;
        }
        std::lock_guard<std::mutex> starting(startMutex_);
        armResendTimer();
        const boost::system::error_code sendError = sendAtOnce(makeRequest());
        ++sendCount_;
        recvPacket();
        if (sendError)
            boost::asio::post(strand_, [self, sendError] { self->abort(sendError); });
    }

    // Returns once startFirstRound has started the first round.
    void waitForStart() { const std::lock_guard<std::mutex> started(startMutex_); }

    // One receive; a failed one ends the attempt, and the next starts only
    // while the attempt runs: a finished attempt has handed its socket over,
    // and a receive left pending would take the new owner's first datagram.
    void recvPacket()
    {
        auto self = this->shared_from_this();
        socket_->async_receive_from(
            boost::asio::buffer(recvBuffer_), senderEndpoint_,
            boost::asio::bind_executor(strand_, [self](const boost::system::error_code& error, size_t length) {
                if (self->aborting())
                    return;
                if (error) {
                    self->abort(error);
                    return;
                }
                self->handlePacket(length);
                if (self->running())
                    self->recvPacket();
            }));
    }

    // Sends the bytes to the device; nothing when there are none. A failed
    // send ends the attempt.
    void sendBytes(const std::shared_ptr<OBufferOwner>& bytes)
    {
        if (!bytes)
            return;
        auto self = this->shared_from_this();
        socket_->async_send_to(boost::asio::buffer(bytes->start(), bytes->size()), peer_.endpoint,
                               continuing([self, bytes](const boost::system::error_code& error, size_t) {
                                   if (!error)
                                       return;
                                   boost::asio::post(self->strand_, [self, error] {
                                       if (!self->aborting())
                                           self->abort(error);
                                   });
                               }));
    }

    // resendTimeout on the strand after the configured resend interval. A
    // cancelled wait ends where it completes, off the strand: it has nothing
    // to do there, and every attempt that gets its answer cancels one.
    void armResendTimer()
    {
        resendTimer_.expires_after(std::chrono::milliseconds(options_.resendInterval));
        auto self = this->shared_from_this();
        resendTimer_.async_wait([self](const boost::system::error_code& error) {
            if (!error)
                boost::asio::dispatch(self->strand_, [self] { self->resendTimeout(); });
        });
    }

    // The device's NOTIFY answer in a response: true when it accepts. A
    // refusal ends the attempt; without a readable answer the response is
    // ignored.
    bool acceptedByDevice(const std::shared_ptr<Packet>& packet)
    {
        std::optional<boost::system::error_code> answer = LCPacketUtil::getNotification(packet);
        if (answer && *answer)
            static_cast<Exchange&>(*this).abort(*answer);
        return answer && !*answer;
    }

    // Once the outcome is out: nothing of the attempt stays pending.
    void stopOutstandingCallbacks()
    {
        stopSocketOperations();
        resendTimer_.cancel();
    }

    // Calls the callback, if it is still set, with the outcome, and leaves
    // nothing of the attempt pending. The socket's operations stop before the
    // call, since the callback may hand the socket to a new owner that
    // starts its own; the timer stops after it, since its cancelled wait
    // wakes a worker, which would otherwise delay the outcome.
    template <typename Callback, typename Outcome> void endWith(Callback& callback, const Outcome& outcome)
    {
        Callback taken = std::move(callback);
        callback = nullptr;
        stopSocketOperations();
        if (taken)
            taken(outcome);
        resendTimer_.cancel();
    }

private:
    // A full send buffer only loses this request: the resend timer repeats it.
    boost::system::error_code sendAtOnce(const std::shared_ptr<OBufferOwner>& bytes)
    {
        boost::system::error_code error;
        if (bytes)
            socket_->send_to(boost::asio::buffer(bytes->start(), bytes->size()), peer_.endpoint, error);
        return error == boost::asio::error::would_block ? boost::system::error_code() : error;
    }

    void stopSocketOperations()
    {
        ended_ = true;
        boost::system::error_code ignored;
        socket_->cancel(ignored);
    }

protected:
    int32_t sendCount_ = 0;
    LocalConnectionOptions options_;
    LocalDiscoveredPeer peer_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::shared_ptr<udp::socket> socket_;
    boost::asio::steady_timer resendTimer_;
    // One datagram at a time; a longer one is cut and then fails to decode.
    std::array<uint8_t, 1500> recvBuffer_{};
    boost::asio::ip::udp::endpoint senderEndpoint_;
    // Set on the strand once the outcome is out and nothing is left pending;
    // read by the owner's abort.
    std::atomic<bool> ended_{false};

private:
    // Held by startFirstRound while it starts the first round on the owner's thread.
    std::mutex startMutex_;
};

} // namespace zarvo
