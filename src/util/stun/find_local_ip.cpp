/*
 * Finds the local address the system uses towards a target by connecting a UDP socket to it and
 * reading the socket's own address. If that is still unspecified, it sends empty datagrams and
 * looks again after each send and each wait. Connect, send and timer handlers drive the steps in
 * turn, each holding a shared pointer that keeps the search alive. The mutex guards the move to
 * the ended state, after which the socket is closed and the callback is handed over once.
 */
#include "util/stun/find_local_ip.h"

#include "base/log.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// At most three empty datagrams, waiting 50 ms after the first and 100 ms after the second.
constexpr int32_t lastDatagram = 2;
constexpr int waitStepMs = 50;
// The search ends by itself after its datagrams and 150 ms of waits; a
// caller that blocks on it gives a busy io service ten times that.
constexpr std::chrono::milliseconds blockingSearchBound{1500};

} // namespace

std::shared_ptr<FindLocalIp> FindLocalIp::create()
{
    return std::make_shared<FindLocalIp>();
}

FindLocalIp::FindLocalIp()
    : socket_(ZarvoIoServiceSingleton::instance()), timer_(ZarvoIoServiceSingleton::instance())
{
}

void FindLocalIp::asyncGetLocalIp(const boost::asio::ip::udp::endpoint& target, Callback callback)
{
    // Held while the connect starts; this cannot deadlock, because Asio does not run a completion
    // handler inside the call that starts the operation.
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
    init(target);
}

void FindLocalIp::init(const boost::asio::ip::udp::endpoint& target)
{
    target_ = target;
    socket_.async_connect(target_, [self = shared_from_this()](const boost::system::error_code& error) {
        self->connected(error);
    });
}

void FindLocalIp::checkLocalIp()
{
    // Found and ended in one step: a cancel in between must not report the
    // found address with "Canceled".
    std::lock_guard<std::mutex> lock(mutex_);
    // Handlers of cancelled operations still arrive after the end and must not touch the closed
    // socket.
    if (ended_)
        return;
    boost::system::error_code error;
    const boost::asio::ip::address local = socket_.local_endpoint(error).address();
    if (error || local == boost::asio::ip::address(boost::asio::ip::address_v4::any()))
        return;
    ZLOG_TRACE << "Found local ip address " << local.to_string();
    localIp_ = local;
    // The mutex is already held here, so ended, which locks it again, cannot be used.
    endLocked(boost::system::error_code());
}

void FindLocalIp::connected(const boost::system::error_code& error)
{
    // The address is looked at before the error. Once it is found the callback has been handed
    // over, so the "Canceled" that the later steps report reaches nobody.
    checkLocalIp();
    if (error)
        ended(make_error_code(ZarvoErrc::canceled));
    else
        sendPacket();
}

void FindLocalIp::sendPacket()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // sent_ is 0, 1 and 2 for the three datagrams allowed; an ended search falls through to
        // the call below, which then changes nothing.
        if (!ended_ && sent_ <= lastDatagram) {
            socket_.async_send(boost::asio::const_buffer(nullptr, 0),
                               [self = shared_from_this()](const boost::system::error_code&, size_t) {
                                   self->packetSent();
                               });
            return;
        }
    }
    ended(make_error_code(ZarvoErrc::canceled));
}

void FindLocalIp::packetSent()
{
    checkLocalIp();
    // After the first datagram this is 1 and the wait 50 ms, after the second 2 and 100 ms. The
    // third gives 3, which ends the search without a further wait.
    const int32_t sent = ++sent_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ended_ && sent <= lastDatagram) {
            timer_.expires_after(std::chrono::milliseconds(sent * waitStepMs));
            timer_.async_wait(
                [self = shared_from_this()](const boost::system::error_code& error) { self->timeout(error); });
            return;
        }
    }
    ended(make_error_code(ZarvoErrc::canceled));
}

void FindLocalIp::timeout(const boost::system::error_code& error)
{
    checkLocalIp();
    // A timer stopped by the end of the search also arrives here with an error, but by then the
    // callback has been taken.
    if (error)
        ended(error);
    else
        sendPacket();
}

void FindLocalIp::cancel()
{
    ended(make_error_code(ZarvoErrc::canceled));
}

void FindLocalIp::ended(const boost::system::error_code& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    endLocked(error);
}

// The caller must hold mutex_. The first call closes the socket and stops the timer; later ones
// skip that and, with no callback left, return.
void FindLocalIp::endLocked(const boost::system::error_code& error)
{
    if (!ended_) {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        socket_.close(ignored);
        timer_.cancel();
        ended_ = true;
    }
    if (!callback_)
        return;
    // Posted and not called, so the callback runs without mutex_ held and may call back into this
    // object.
    boost::asio::post(ZarvoIoServiceSingleton::instance(),
                      [callback = std::move(callback_), error, address = localIp_] { callback(error, address); });
    // A moved-from std::function has an unspecified value, so it is emptied explicitly for the
    // test above to work on the next call.
    callback_ = nullptr;
}

boost::asio::ip::address FindLocalIp::getLocalIpBlocking(const boost::asio::ip::udp::endpoint& target)
{
    auto found = std::make_shared<boost::asio::ip::address>(boost::asio::ip::address_v4::any());
    {
        // The inner block ends before the result is read: leaving it destroys the owner, which
        // waits there for the copy captured by the handler.
        KeepAliveObject keepAlive(blockingSearchBound);
        create()->asyncGetLocalIp(target, [found, keepAlive](const boost::system::error_code&,
                                                             const boost::asio::ip::address& address) {
            *found = address;
        });
    }
    return *found;
}

} // namespace zarvo
