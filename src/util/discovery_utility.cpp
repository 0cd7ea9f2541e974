/*
 * Runs one search for devices on the local network, from opening the sockets to handing over the
 * records found. start opens one socket per interface address, arms an overall timeout, sends the
 * request and arms a timer for repeats; each socket then receives, parses and receives again. The
 * timeout, a matching answer and cancel all end in doCallback, where the first to arrive delivers
 * the result and closes everything. One mutex guards the state shared by these handlers, and the
 * handlers hold shared pointers that keep the object alive. find wraps the same path in a blocking
 * call, usable once per object.
 */
#include "util/discovery_utility.h"

#include "base/configuration.h"
#include "base/log.h"
#include "util/address_util.h"
#include "util/buffer.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <sstream>

ZARVO_LOG_MODULE(DISCOVERY);

namespace zarvo {

namespace {

constexpr uint32_t requestWord = 1;
constexpr uint32_t answerHeader = 0x00800001;
// The 19 fixed bytes of an answer and at least one byte of its id.
constexpr size_t minimumAnswer = 20;
// Ids longer than this are cut in the request.
constexpr size_t maximumIdLength = 255;
// Has room for the longest request: three 4-byte words, 255 id bytes and the NUL make 268.
constexpr size_t requestBufferSize = 512;
const char* const allDevices = "*";

// The tail of a set-up failure line: "<number>) <text>".
std::string describe(const boost::system::error_code& error)
{
    // The opening parenthesis stands in the caller's text, so a line reads like "Can't open socket
    // (24) Too many open files".
    return std::to_string(error.value()) + ") " + error.message();
}

const char* typeName(uint8_t type)
{
    switch (type) {
    case LocalDiscoveredPeer::MicroDevice:
        return "MicroDevice";
    case LocalDiscoveredPeer::ServerPeer:
        return "ServerPeer";
    case LocalDiscoveredPeer::GSP:
        return "GSP";
    default:
        return nullptr;
    }
}

// The cast keeps a uint8_t from being printed as a character, and std::dec resets the stream so
// that later numbers are decimal again. An unnamed type 255 appears as 0xff.
void printType(std::ostream& os, uint8_t type)
{
    if (const char* name = typeName(type))
        os << name;
    else
        os << "0x" << std::hex << int(type) << std::dec;
}

} // namespace

// Errors are ignored because an unconnected UDP socket can report one on shutdown and the search
// is over anyway. Handlers still pending hold the owner, so it outlives this call until they have
// run.
void SocketOwner::destroy()
{
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
}

std::shared_ptr<DiscoveryUtility> DiscoveryUtility::create(boost::asio::io_context& ioService, uint16_t port,
                                                           const std::string& deviceId)
{
    // The handlers call shared_from_this, which needs an object owned by a shared_ptr; one on the
    // stack would throw there.
    return std::make_shared<DiscoveryUtility>(ioService, port, deviceId);
}

DiscoveryUtility::DiscoveryUtility(boost::asio::io_context& ioService, uint16_t port, const std::string& deviceId)
    : ioService_(ioService),
      deviceId_(deviceId),
      port_(port),
      request_(buildRequest(deviceId)),
      findAll_(deviceId == allDevices),
      timer_(ioService),
      resendTimer_(ioService)
{
}

std::vector<uint8_t> DiscoveryUtility::buildRequest(const std::string& deviceId)
{
    OBufferOwner out(requestBufferSize);
    out.write(requestWord);
    out.write(uint32_t(0));
    out.write(uint32_t(0));
    // The id "*" gives a request of 12 + 1 + 1 = 14 bytes; an id of 300 characters loses its last
    // 45.
    out.writeNullTerminatedString(deviceId.substr(0, maximumIdLength));
    return out.toVector();
}

// The callback is stored before any socket exists, because an answer may be handled on another
// thread as soon as the first receive is pending. It must not be empty: doCallback would take that
// for a finished search and close nothing.
void DiscoveryUtility::start(Callback callback)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = std::move(callback);
    }
    if (Configuration::instance->disableLocalDiscovery(false) || !createSockets()) {
        postCancel();
        return;
    }
    // The overall timeout is armed first, so the search has an end whatever becomes of the sends.
    // Each of these three steps does nothing if an answer or cancel has already finished the
    // search.
    startTimeout();
    sendToAll();
    startResendTimeout();
}

void DiscoveryUtility::postCancel()
{
    // Posting makes the callback run from the io service and not inside start, as it does for a
    // search that ends normally.
    boost::asio::post(ioService_, [self = shared_from_this()] { self->cancel(); });
}

bool DiscoveryUtility::createSockets()
{
    // The set holds each address once, so no address gets two sockets. An interface that fails
    // below is logged and skipped, and its socket closes with the last pointer to it.
    std::set<std::string> addresses;
    getActiveInterfaces(addresses);
    ZLOG_TRACE << deviceId_ << ": Number of interfaces: " << addresses.size();
    for (const std::string& address : addresses) {
        ZLOG_TRACE << deviceId_ << ": Trying interface: " << address;
        auto owner = std::make_shared<SocketOwner>(ioService_);
        boost::system::error_code error;
        owner->socket_.open(boost::asio::ip::udp::v4(), error);
        if (error) {
            ZLOG_ERROR << deviceId_ << ": Can't open socket (" << describe(error);
            continue;
        }
        owner->socket_.set_option(boost::asio::socket_base::broadcast(true), error);
        // This failure does not drop the socket, unlike the others: one on loopback sends no
        // broadcast and can do without the option.
        if (error)
            ZLOG_ERROR << deviceId_ << ": Error allowing broadcasting (" << describe(error);
        owner->localAddress_ = boost::asio::ip::make_address_v4(address, error);
        if (error) {
            ZLOG_ERROR << deviceId_ << ": Illegal interface address: " << address << " (" << describe(error);
            continue;
        }
        // Port 0 lets the system choose a free port.
        const boost::asio::ip::udp::endpoint local(owner->localAddress_, 0);
        ZLOG_TRACE << deviceId_ << ": Binding to " << local;
        owner->socket_.bind(local, error);
        if (error) {
            ZLOG_ERROR << deviceId_ << ": Can't bind to " << local << " (" << describe(error);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sockets_.push_back(owner);
        }
        // Must come after the block above has released the mutex, since initRecv locks it again
        // and a std::mutex is not recursive.
        initRecv(owner);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return !sockets_.empty();
}

void DiscoveryUtility::sendToAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
        return;
    // Counts rounds, not packets: one step however many sockets there are.
    ++sent_;
    for (const auto& owner : sockets_) {
        // A socket bound to loopback cannot reach the broadcast address.
        const auto destination = owner->localAddress_ == boost::asio::ip::address_v4::loopback()
                                     ? boost::asio::ip::address_v4::loopback()
                                     : boost::asio::ip::address_v4::broadcast();
        const boost::asio::ip::udp::endpoint to(destination, port_);
        boost::system::error_code ignored;
        ZLOG_TRACE << deviceId_ << ": Sending " << request_.size() << " bytes to " << to << " from "
                   << owner->socket_.local_endpoint(ignored) << ":\n"
                   << BufPH(request_);
        // The captured pointers keep the request bytes and the socket alive until the send
        // completes. Its result is ignored; a later round may make up for a lost packet.
        owner->socket_.async_send_to(boost::asio::buffer(request_), to,
                                     [self = shared_from_this(), owner](const boost::system::error_code&, size_t) {});
    }
}

void DiscoveryUtility::startTimeout()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
        return;
    timer_.expires_from_now(boost::posix_time::milliseconds(Configuration::instance->localDiscoveryTimeout(false)));
    // The error is not looked at: when doCallback cancels the timer, this handler still runs,
    // finds the callback gone and returns.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->doCallback(); });
}

void DiscoveryUtility::startResendTimeout()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
        return;
    resendTimer_.expires_from_now(
        boost::posix_time::milliseconds(Configuration::instance->localDiscoveryInterval(false)));
    resendTimer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& error) { self->handleResendTimeout(error); });
}

void DiscoveryUtility::handleResendTimeout(const boost::system::error_code& error)
{
    int32_t sent = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error || done_)
            return;
        sent = sent_;
    }
    // The first send counts too. With a limit of 3, the timer sees 1 and 2 and sends again, then
    // sees 3 and stops, which makes three rounds in all. The search itself goes on until the
    // overall timeout.
    if (sent < Configuration::instance->localDiscoveryMaxRetries(false)) {
        sendToAll();
        startResendTimeout();
    }
}

void DiscoveryUtility::initRecv(const std::shared_ptr<SocketOwner>& owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
        return;
    // A socket has one receive pending at a time, so buffer_ and source_ belong to a single packet
    // until its handler has finished.
    owner->socket_.async_receive_from(
        boost::asio::buffer(owner->buffer_), owner->source_,
        [self = shared_from_this(), owner](const boost::system::error_code& error, size_t size) {
            self->receivedPacket(error, size, owner);
        });
}

void DiscoveryUtility::receivedPacket(const boost::system::error_code& error, size_t size,
                                      const std::shared_ptr<SocketOwner>& owner)
{
    // Closing the sockets also ends up here. Without a new receive, the handler's pointers to the
    // socket and the utility are released.
    if (error) {
        ZLOG_TRACE << deviceId_ << " error: " << error.value() << " " << error.message();
        return;
    }
    // The packet is used before initRecv, which lets the next one overwrite buffer and sender.
    if (handleReceivedPacket(size, *owner))
        boost::asio::post(ioService_, [self = shared_from_this()] { self->foundOne(); });
    initRecv(owner);
}

boost::optional<LocalDiscoveredPeer> DiscoveryUtility::parseAnswer(const uint8_t* bytes, size_t size,
                                                                   const boost::asio::ip::udp::endpoint& source,
                                                                   const boost::asio::ip::address& localAddress,
                                                                   const std::string& logId)
{
    if (size < minimumAnswer) {
        ZLOG_TRACE << logId << ": discarding packet of " << size << " bytes, too short";
        return boost::none;
    }
    const IBuffer in(bytes, size);
    uint32_t header = 0;
    uint32_t zero = 0;
    in.read(header);
    in.read(zero);
    if (header != answerHeader || zero != 0) {
        ZLOG_TRACE << logId << ": discarding packet due to invalid header";
        return boost::none;
    }
    uint32_t unused = 0;
    uint32_t address = 0;
    uint16_t port = 0;
    LocalDiscoveredPeer peer;
    in.read(unused);
    in.read(address);
    in.read(port);
    in.read(peer.peerType);
    if (!in.readNullTerminatedString(peer.deviceId))
        ZLOG_TRACE << logId << ": cannot read id from packet";
    uint8_t key = 0;
    std::string value;
    // Ends at the end of the packet. A key whose text is cut off is not stored.
    while (in.read(key) && in.readNullTerminatedString(value))
        peer.deviceInfo[key] = value; // a later item replaces an earlier one
    peer.endpoint = address != 0 ? boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(address), port) : source;
    peer.localAddress = localAddress;
    return peer;
}

bool DiscoveryUtility::handleReceivedPacket(size_t size, const SocketOwner& owner)
{
    ZLOG_TRACE << deviceId_ << ": Received " << size << " bytes from " << owner.source_ << ":\n"
               << BufPH(owner.buffer_.data(), size, 0);
    auto peer = parseAnswer(owner.buffer_.data(), size, owner.source_, owner.localAddress_, deviceId_);
    if (!peer)
        return false;
    // In a one-device search another device's answer must not pass for the one asked for.
    if (!findAll_ && to_lowercase(peer->deviceId) != to_lowercase(deviceId_)) {
        ZLOG_TRACE << deviceId_ << ": ignoring the answer of '" << peer->deviceId << "' from " << owner.source_;
        return false;
    }
    int32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts accepted answers, repeats included, while insert keeps the record already there.
        // One device answering three rounds gives a count of 3 and one record.
        count = ++count_;
        found_.insert(*peer);
    }
    std::ostringstream details;
    printType(details, peer->peerType);
    details << " '" << peer->deviceId << "' ep=" << peer->endpoint << " from " << owner.source_ << " infomap ";
    peer->deviceInfo.print(details);
    ZLOG_TRACE << deviceId_ << ": Peer[" << count << "]: " << details.str();
    return true;
}

// An answer does not end a search for all devices. In a one-device search found_ holds matching
// answers only, so any record is enough.
void DiscoveryUtility::foundOne()
{
    if (findAll_)
        return;
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        any = !found_.empty();
    }
    if (any)
        doCallback();
}

void DiscoveryUtility::cancel()
{
    doCallback();
}

// The lock is held throughout, so a timeout, answer or cancel arriving together wait for each
// other, and the later ones find no callback and return.
void DiscoveryUtility::doCallback()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!callback_)
        return;
    boost::system::error_code ignored;
    timer_.cancel(ignored);
    resendTimer_.cancel(ignored);
    done_ = true;
    callback_(found_);
    // Besides marking the end, this frees what the callback captured. The one from find holds a
    // pointer to this object, which would otherwise keep itself alive.
    callback_ = nullptr;
    closeSockets();
}

// The caller must hold the mutex; doCallback does.
void DiscoveryUtility::closeSockets()
{
    for (const auto& owner : sockets_)
        owner->destroy();
    sockets_.clear();
}

bool DiscoveryUtility::find(PeerSet& peers)
{
    if (port_ == 0)
        return false;
    // A promise gives out its future once, so a second find on the same object would throw.
    std::future<PeerSet> result = promise_.get_future();
    start([self = shared_from_this()](PeerSet& found) { self->found(found); });
    peers = result.get();
    // Waits until doCallback has released the lock, so the sockets are closed by the time find
    // returns.
    std::lock_guard<std::mutex> lock(mutex_);
    ZLOG_TRACE << deviceId_ << ": Found " << peers.size() << " device(s) in " << count_ << " response(s)";
    return !peers.empty();
}

void DiscoveryUtility::found(PeerSet& peers)
{
    // Runs inside doCallback with the mutex held and so must not lock it. The set is copied into
    // the promise, which wakes find.
    promise_.set_value(peers);
}

// Gives 0 before start and again once the search has ended, because closeSockets empties the list.
size_t DiscoveryUtility::numberOfSockets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sockets_.size();
}

} // namespace zarvo
