#include "comm/framing/framingpacket.h"

#include "base/log.h"
#include "comm/framing/framingkeepalive.h"
#include "comm/framing/transceiver.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/zarvopacketph.h"
#include "comm/streaming/framingstreammanager.h"
#include "statistics/client/statistics_message_client.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>

ZARVO_LOG_MODULE(FRAMING);

namespace zarvo {

namespace {

// How long both transceivers may take to connect before the framing fails.
constexpr long connectTimeoutSeconds = 15;

// A connection with a thread of its own runs its framing's timers there:
// that thread may drop the framing's last reference after the process-wide
// service is gone.
std::shared_ptr<ZarvoIoService> timerService(const boost::shared_ptr<Transceiver>& first,
                                             const boost::shared_ptr<Transceiver>& second)
{
    const boost::shared_ptr<Transceiver>& transceiver = first ? first : second;
    return transceiver ? transceiver->receivingService() : ZarvoIoServiceSingleton::instanceUnowned();
}

// What a control message too short to hold a command is logged as.
constexpr uint32_t unreadableCommand = 12345678;
// sendControlCommand's answer when the helper made no packet.
constexpr int32_t noPacket = -1;

uint32_t nonNegative(int32_t milliseconds) { return uint32_t(std::max(milliseconds, 0)); }

uint8_t statisticsConnectionType(const Transceiver* transceiver)
{
    if (!transceiver)
        return StatisticsMessageClient::CONNECTING;
    switch (transceiver->connType()) {
    case Framing::UDP_P2P:
        return StatisticsMessageClient::P2P;
    case Framing::UDP_LOCAL:
        return StatisticsMessageClient::LOCAL;
    default:
        return StatisticsMessageClient::TCP_RELAY;
    }
}

} // namespace

boost::shared_ptr<PacketFraming> PacketFraming::create(
    const char* name, bool clientRole, const boost::shared_ptr<CryptoHelper>& crypto,
    const boost::shared_ptr<Transceiver>& first, const boost::shared_ptr<Transceiver>& second,
    const boost::shared_ptr<StatisticsMessageClient>& statsClient)
{
    boost::shared_ptr<PacketFraming> framing(
        new PacketFraming(name, clientRole, crypto, first, second, statsClient), &PacketFraming::destroy);
    framing->startDataConnection();
    return framing;
}

PacketFraming::PacketFraming(const char* name, bool clientRole, const boost::shared_ptr<CryptoHelper>& crypto,
                             const boost::shared_ptr<Transceiver>& first,
                             const boost::shared_ptr<Transceiver>& second,
                             const boost::shared_ptr<StatisticsMessageClient>& statsClient)
    : Framing("PacketFraming", name, clientRole),
      statsClient_(statsClient),
      crypto_(crypto),
      second_(second),
      first_(first),
      timers_(timerService(first, second)),
      connectTimer_(timers_->getIoService())
{
}

PacketFraming::~PacketFraming() { ZLOG_DEBUG << "PacketFraming::~PacketFraming"; }

// Runs when no shared owner is left, so nothing on this path may ask for a
// shared reference to the framing.
void PacketFraming::destroy(PacketFraming* framing)
{
    framing->framingClose();
    if (framing->keepAlive_)
        framing->keepAlive_->stop();
    delete framing;
}

Framing::connect_t PacketFraming::framingType()
{
    const Transceiver* transceiver = chosen();
    return transceiver ? transceiver->connType() : NO_TRANSCEIVER;
}

bool PacketFraming::isUnique() { return state_ > CONNECTING; }

bool PacketFraming::isTagSupported()
{
    const Transceiver* transceiver = chosen();
    return transceiver && transceiver->isTagSupported();
}

bool PacketFraming::isReliable()
{
    const Transceiver* transceiver = chosen();
    return isUnique() && transceiver && transceiver->isReliable();
}

std::shared_ptr<ZarvoIoService> PacketFraming::receivingService()
{
    const Transceiver* transceiver = chosen();
    return transceiver ? transceiver->receivingService() : Framing::receivingService();
}

int PacketFraming::framingState() { return state_ == FAILED ? 1 : 0; }

// ---- connection set-up

void PacketFraming::startDataConnection()
{
    Lock lock(mutex_);
    state_ = CONNECTING;
    const boost::shared_ptr<PacketFraming> self = shared_from_this();
    connectTimer_.expires_after(std::chrono::seconds(connectTimeoutSeconds));
    connectTimer_.async_wait([self](const boost::system::error_code& error) { self->onConnectTimer(error); });
    if (!first_ && !second_) {
        const UnsentStatistics statistics = fail();
        lock.unlock();
        statistics.send();
        return;
    }
    if (first_)
        first_->asyncConnect([self](const boost::system::error_code& error) { self->tr1Connected(error); });
    else
        firstStatus_ = TR_FAILED;
    if (second_)
        second_->asyncConnect([self](const boost::system::error_code& error) { self->tr2Connected(error); });
    else
        secondStatus_ = TR_FAILED;
}

void PacketFraming::tr1Connected(const boost::system::error_code& error)
{
    Lock lock(mutex_);
    if (statsClient_)
        statsClient_->setRendezvousStats(first_->rendezvousStats());
    ZLOG_TRACE << "PacketFraming::tr1Connected";
    UnsentStatistics statistics;
    if (!error) {
        firstStatus_ = TR_CONNECTED;
        statistics = choose(first_, second_, false);
    } else {
        ZLOG_TRACE << "tr1 failed to connect";
        firstStatus_ = TR_FAILED;
        if (secondStatus_ == TR_CONNECTED)
            statistics = choose(second_, first_, true);
        else if (secondStatus_ == TR_FAILED)
            statistics = fail();
    }
    lock.unlock();
    statistics.send();
}

void PacketFraming::tr2Connected(const boost::system::error_code& error)
{
    Lock lock(mutex_);
    if (error) {
        ZLOG_TRACE << "PacketFraming::tr2Connected: " << error.message();
        secondStatus_ = TR_FAILED;
    } else {
        ZLOG_TRACE << "PacketFraming::tr2Connected";
        secondStatus_ = TR_CONNECTED;
    }
    UnsentStatistics statistics;
    if (firstStatus_ == TR_CONNECTED)
        second_->trClose();
    else if (firstStatus_ == TR_FAILED && secondStatus_ == TR_FAILED)
        statistics = fail();
    else if (firstStatus_ == TR_FAILED)
        statistics = choose(second_, first_, true);
    lock.unlock();
    statistics.send();
}

void PacketFraming::onConnectTimer(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    Lock lock(mutex_);
    // An expiry that waited for the mutex while a transceiver was chosen
    // must not undo the choice.
    if (state_ != CONNECTING)
        return;
    const UnsentStatistics statistics = fail();
    lock.unlock();
    statistics.send();
}

PacketFraming::UnsentStatistics PacketFraming::fail()
{
    boost::system::error_code ignored;
    connectTimer_.cancel(ignored);
    state_ = FAILED;
    announceChange();
    return takeStatistics(StatisticsMessageClient::CLIENT_CONNECTION_FAIL);
}

PacketFraming::UnsentStatistics PacketFraming::choose(boost::shared_ptr<Transceiver>& winner,
                                                      const boost::shared_ptr<Transceiver>& loser,
                                                      bool announceOverRelay)
{
    boost::system::error_code ignored;
    connectTimer_.cancel(ignored);
    chosen_ = std::move(winner);
    winner.reset();
    chosenView_.store(chosen_.get(), std::memory_order_release);
    startKeepAlive();
    if (announceOverRelay)
        sendUdtOk();
    state_ = CONNECTED;
    announceChange();
    startReceiving();
    if (loser)
        loser->trClose();
    return takeStatistics(StatisticsMessageClient::CLIENT_CONNECTION_OPEN);
}

void PacketFraming::startKeepAlive()
{
    keepAlive_ = FramingKeepAlive::create(name(), boost::weak_ptr<PacketFraming>(shared_from_this()), timers_);
    keepAlive_->startKeepAlive(nonNegative(chosen_->keepAliveInterval()), nonNegative(chosen_->keepAliveTimeOut()));
}

// A relay that is really gone shows up through the receive error, so a
// failed hand-over keeps the chosen transceiver.
void PacketFraming::sendUdtOk()
{
    const int32_t result = sendControlCommand(UDT_OK);
    if (result == Transceiver::SEND_ACCEPTED)
        ZLOG_DEBUG << name() << " Sent UDT_OK via TCP";
    else if (result != noPacket)
        ZLOG_WARN << name() << " UDT_OK not taken by the transceiver: " << result;
}

int32_t PacketFraming::sendControlCommand(uint32_t command)
{
    uint8_t bytes[sizeof command] = {};
    OBuffer message(bytes, sizeof bytes);
    message.write(command);
    std::shared_ptr<Packet> packet = crypto_->encryptPacket(bytes, sizeof bytes, TAG_CONTROL);
    if (!packet)
        return noPacket;
    return chosen_->trSendPacket(packet);
}

PacketFraming::UnsentStatistics PacketFraming::takeStatistics(uint8_t eventCode)
{
    if (!statsClient_)
        return {};
    statsClient_->setConnectionType(statisticsConnectionType(chosen()));
    return {std::move(statsClient_), eventCode};
}

void PacketFraming::UnsentStatistics::send() const
{
    if (client)
        client->sendStatisticsMessage(eventCode);
}

// ---- close

Framing::result_t PacketFraming::framingClose()
{
    ZLOG_AT(LogMask::user2) << name() << " " << static_cast<const void*>(this)
                            << " PacketFraming::framingClose()";
    if (closed_.exchange(true))
        return CLOSED;
    if (boost::shared_ptr<FramingKeepAlive> keepAlive = currentKeepAlive())
        keepAlive->stop();
    if (boost::shared_ptr<FramingStreamManager> manager = getStreamManager()) {
        manager->stopListen();
        manager->framingClosed();
    }
    {
        Lock lock(mutex_);
        if (second_)
            second_->trClose();
        if (first_)
            first_->trClose();
        const Transceiver* transceiver = chosen();
        if (transceiver && (transceiver->connType() == UDP_P2P || transceiver->connType() == UDP_LOCAL))
            sendControlCommand(UDT_CLOSED);
    }
    rcvdQueue()->stop();
    ZLOG_TRACE << name() << " PacketFraming::framingClose closing socket";
    if (Transceiver* transceiver = chosen())
        transceiver->trClose();
    return CLOSED;
}

boost::shared_ptr<FramingKeepAlive> PacketFraming::currentKeepAlive()
{
    Lock lock(mutex_);
    return keepAlive_;
}

// ---- sending

// A send holds the mutex only from taking its sequence number to handing the
// packet over, so that packets leave in the order of their numbers (a relay
// passes them on as they come, and the engine does not resend them there);
// the checks and the encryption run before, beside other senders.
Framing::result_t PacketFraming::send(const OBuffer& data, uint16_t tag, bool internal, PayloadVector& payloads)
{
    uint16_t seqOut = 0;
    return doSend(data, tag, internal, payloads, nullptr, 0, seqOut);
}

Framing::result_t PacketFraming::sendWithSeq(const OBuffer& data, uint16_t tag, uint16_t* seqIn, uint8_t retrans,
                                             uint16_t& seqOut)
{
    return doSend(data, tag, false, PayloadVector(), seqIn, retrans, seqOut);
}

Framing::result_t PacketFraming::sendKeepAliveCommand(const OBuffer& message)
{
    uint16_t seqOut = 0;
    return doSend(message, isTagSupported() ? TAG_CONTROL : TAG_USER_DATA, true, PayloadVector(), nullptr, 0,
                  seqOut);
}

Framing::result_t PacketFraming::doSend(const OBuffer& data, uint16_t tag, bool internal,
                                        const PayloadVector& payloads, uint16_t* seqIn, uint8_t retrans,
                                        uint16_t& seqOut)
{
    result_t result = sendChecks(tag, internal);
    if (result == OK)
        result = sealAndHandOver(data, tag, payloads, seqIn, retrans, seqOut);
    if (result != OK && result != SEND_BUSY) {
        ZLOG_ERROR << name() << " doSend returns " << result << ". receiver no longer active";
        rcvdQueue()->stop();
    }
    setLatestTrResult(result);
    return result;
}

Framing::result_t PacketFraming::sendChecks(uint16_t tag, bool internal)
{
    if (state_ < CONNECTED)
        return SEND_BUSY;
    if (state_ == FAILED)
        return SEND_FAIL;
    Transceiver* transceiver = chosen();
    if (!transceiver)
        return SEND_FAIL;
    if (transceiver->canSendPacket() == SEND_BUSY)
        return SEND_BUSY;
    if (!isSendTagAllowed(tag, internal)) {
        ZLOG_ERROR << name() << " Invalid TAG:" << tag;
        return SEND_FAIL;
    }
    return OK;
}

Framing::result_t PacketFraming::sealAndHandOver(const OBuffer& data, uint16_t tag, const PayloadVector& payloads,
                                                 uint16_t* seqIn, uint8_t retrans, uint16_t& seqOut)
{
    const size_t length = data.used();
    if (tag == TAG_CONTROL)
        ZLOG_TRACE << name() << " send(ctrl): " << length;
    else if (tag == TAG_USER_DATA)
        ZLOG_TRACE << name() << " send(user): " << length;
    else
        ZLOG_TRACE << name() << " send(tag=" << tag << "): " << length;
    ZLOG_AT(LogMask::verb2) << name() << " Send tag: " << tag << "\n" << BufPH(data.start(), length, 0);

    // The sender's bytes, read in place until the packet is sent and logged.
    IBuffer bytes(data.start(), length);
    const CryptoHelper::Sealed sealed =
        crypto_->seal(std::shared_ptr<Buffer>(std::shared_ptr<void>(), &bytes), tag, payloads, retrans);
    if (!sealed) {
        Lock lock(mutex_);
        seqOut = crypto_->sequenceFor(seqIn);
        return SEND_FAIL;
    }
    const result_t result = stampAndHandOver(sealed.packet, seqIn, seqOut);
    sealed.crypto->releaseData();
    return result;
}

Framing::result_t PacketFraming::stampAndHandOver(const std::shared_ptr<Packet>& packet, const uint16_t* seqIn,
                                                  uint16_t& seqOut)
{
    Lock lock(mutex_);
    // The chosen transceiver stays: it is only ever set, and before sends pass their checks.
    crypto_->stamp(*packet, seqIn, seqOut);
    const int32_t handedOver = chosen_->trQueuePacket(packet);
    if (handedOver == Transceiver::SEND_ACCEPTED) {
        ZLOG_AT(LogMask::user4) << name() << " send:\n" << PacketPH(*packet);
        if (keepAlive_)
            keepAlive_->registerSending();
    }
    // The packet has its place in the order: the system call that sends it
    // runs beside the next sender's stamping, not under the mutex.
    lock.unlock();
    chosen_->trSendQueued();
    if (handedOver == Transceiver::SEND_ACCEPTED)
        return OK;
    if (handedOver == Transceiver::SEND_REFUSED_BUSY) {
        ZLOG_TRACE << name() << " SEND_BUSY";
        return SEND_BUSY;
    }
    ZLOG_TRACE << name() << " Data not sent, giving up ";
    return SEND_FAIL;
}

// ---- receiving

void PacketFraming::startReceiving()
{
    Transceiver* transceiver = chosen();
    if (closed_ || !transceiver)
        return;
    transceiver->asyncRecvPacket(receiveBuffer_.data(), receiveBuffer_.size(),
                                 [self = shared_from_this()](const boost::system::error_code& error,
                                                             unsigned long length) { self->onReceived(error, length); });
}

void PacketFraming::onReceived(const boost::system::error_code& error, unsigned long length)
{
    if (error) {
        ZLOG_TRACE << "error " << error.message();
        state_ = FAILED;
        announceChange();
        chosen()->trClose();
        return;
    }
    // What the packets of this run let out (ACKs, segments an ACK releases)
    // leaves together at its end, in a few system calls instead of one each.
    Transceiver* transceiver = chosen();
    transceiver->holdSends();
    receivingThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    runsFirstStream_ = 0;
    runHasSeveralStreams_ = false;
    handleReceived(length);
    // Packets that arrived meanwhile are taken at once: a round trip through
    // the io service for each, a hand-over between worker threads, would let
    // a burst overflow the socket's receive buffer.
    int taken = 1;
    for (; taken < PACKETS_PER_RECEIVE && !closed_; ++taken) {
        const boost::optional<unsigned long> waiting =
            transceiver->recvWaitingPacket(receiveBuffer_.data(), receiveBuffer_.size());
        if (!waiting)
            break;
        handleReceived(*waiting);
    }
    handsStreamWorkOver_.store(taken >= PACKETS_IN_A_BURST && runHasSeveralStreams_, std::memory_order_relaxed);
    runEndOfReceiveWork();
    transceiver->releaseSends();
    // A notification for a waiting request may have come with them.
    announceChange();
    startReceiving();
}

bool PacketFraming::runAtEndOfReceive(std::function<void()>& work)
{
    if (receivingThread_.load(std::memory_order_relaxed) != std::this_thread::get_id())
        return false;
    endOfReceive_.push_back(std::move(work));
    return true;
}

// The work a run brings about (a reader given its data, a new stream's
// opener) runs before the run's ACKs leave: what it sends goes out with them
// in one system call, and a reader does not wait for that call. Work this
// work brings about goes through the io service, as outside a run.
void PacketFraming::runEndOfReceiveWork()
{
    receivingThread_.store(std::thread::id(), std::memory_order_relaxed);
    for (std::function<void()>& work : endOfReceive_) {
        // As the io service's workers do: one work's failure costs no other
        // its turn, nor the connection its receiving.
        try {
            work();
        } catch (const std::exception& e) {
            ZLOG_ERROR << name() << ": exception in work after a receive: " << e.what();
        } catch (...) {
            ZLOG_ERROR << name() << ": unknown exception in work after a receive";
        }
    }
    endOfReceive_.clear();
}

void PacketFraming::handleReceived(unsigned long length)
{
    std::shared_ptr<Packet> packet = Packet::create(gsl::span<const uint8_t>(receiveBuffer_.data(), length));
    if (packet->isHeaderValid())
        dispatchPacket(packet);
    else
        ZLOG_ERROR << name() << " error in read - cant parse packet possible a stun rest";
}

Framing::result_t PacketFraming::dispatchPacket(const std::shared_ptr<Packet>& packet)
{
    std::shared_ptr<PayloadCrypto> payload;
    {
        std::lock_guard<std::mutex> checking(receiveMutex_);
        ZLOG_AT(LogMask::user4) << name() << " Received:\n" << PacketPH(*packet);
        Transceiver* transceiver = chosen();
        const bool fromPeer = transceiver->lastSenderIsPeer();
        const CryptoHelper::Checked checked =
            crypto_->decryptOne(packet, fromPeer ? CryptoHelper::FROM_PEER : CryptoHelper::FROM_ELSEWHERE);
        if (!checked)
            return NONE_AVAIL;
        // Never on a replay, a response or a retransmission, which anyone
        // who saw them once can send again.
        if (checked.trustsSender)
            transceiver->trustLastSender();
        // Zero decrypted bytes are data: every stream control packet has none.
        payload = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
        if (!payload || !payload->getSharedData())
            return NONE_AVAIL;
        // Set before the receive loop starts, and never again.
        if (keepAlive_)
            keepAlive_->registerReceiving();
    }
    // Routed without the mutex, on this thread: what a stream sends in
    // answer (its ACK, the data the ACK lets out) takes the mutex again.
    // Packets stay in order all the same, as the receive loop hands over one
    // packet at a time.
    const SharedBytes& data = payload->getSharedData();
    const uint16_t tag = packet->tag();
    ZLOG_TRACE << name() << " Decrypted data (" << data.size() << " bytes) to tag " << tag;
    if (tag == TAG_CONTROL)
        return dispatchControl(data);
    if (isStreamTag(tag))
        dispatchStream(packet);
    else
        queueUserData(data, tag, packet->sequence());
    return OK;
}

Framing::result_t PacketFraming::dispatchControl(const SharedBytes& data)
{
    const IBuffer in(data.data(), data.size());
    uint32_t command = unreadableCommand;
    in.read(command);
    switch (command) {
    case KEEP_ALIVE: {
        uint32_t counter = 0;
        in.read(counter);
        ZLOG_AT(LogMask::user1) << name() << " recv(ctrl): " << data.size() << " bytes: KEEP_ALIVE[" << counter << "]";
        return OK;
    }
    case UDT_OK:
        ZLOG_DEBUG << name() << " recv(ctrl): " << data.size() << " bytes: UDT_OK";
        return OK;
    case UDT_CLOSED:
        ZLOG_DEBUG << name() << " recv(ctrl): " << data.size() << " bytes: UDT_CLOSED";
        return OK;
    case UDP_CLOSED:
        // Only noted: the keep-alive closes the framing when the peer is really gone.
        ZLOG_DEBUG << name() << " recv(ctrl): " << data.size() << " bytes: UDP_CLOSED";
        return CLOSED;
    default:
        ZLOG_AT(LogMask::user1) << name() << " recv(ctrl): " << data.size() << " bytes: " << command;
        return OK;
    }
}

void PacketFraming::dispatchStream(const std::shared_ptr<Packet>& packet)
{
    const uint16_t tag = packet->tag();
    ZLOG_AT(LogMask::verb2) << name() << " Recv tag: " << tag;
    noteRunsStream(tag);
    boost::shared_ptr<FramingStreamManager> manager = getStreamManager();
    if (!manager) {
        ZLOG_TRACE << name() << " Nobody is listening for streams";
        return;
    }
    manager->put(shared_from_this(), packet);
}

void PacketFraming::noteRunsStream(uint16_t tag)
{
    if (runsFirstStream_ == 0)
        runsFirstStream_ = tag;
    else if (tag != runsFirstStream_)
        runHasSeveralStreams_ = true;
}

void PacketFraming::queueUserData(const SharedBytes& data, uint16_t tag, uint16_t seq)
{
    if (tag == TAG_USER_DATA)
        ZLOG_TRACE << name() << " irecv(user): " << data.size();
    else
        ZLOG_TRACE << name() << " irecv(tag=" << tag << "): " << data.size();
    rcvdQueue()->push(FramingBuffer{{data.data(), data.data() + data.size()}, tag, seq});
}

bool PacketFraming::getAndResetNotification(uint32_t& code, uint16_t& tag)
{
    std::lock_guard<std::mutex> checking(receiveMutex_);
    return crypto_->getAndResetNotification(code, tag);
}

// The chosen transceiver is set once, before any stream opens, so a hold
// and its release reach the same one.
void PacketFraming::holdSends()
{
    if (Transceiver* transceiver = chosen())
        transceiver->holdSends();
}

void PacketFraming::releaseSends()
{
    if (Transceiver* transceiver = chosen())
        transceiver->releaseSends();
}

// ---- keep-alive callbacks

void PacketFraming::onKeepAliveHeartBeat() { Lock lock(mutex_); }

void PacketFraming::onKeepAliveTimeOut()
{
    ZLOG_TRACE << name() << " keep alive timed out. receiver no longer active.";
    framingClose();
}

} // namespace zarvo
