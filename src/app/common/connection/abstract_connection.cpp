/*
 * Keeps the bookkeeping that connections share and builds whole-buffer transfers out of the
 * partial receive and send that a subclass supplies. The accessors copy values in and out under
 * one mutex. The transfer loops hold no lock while they call the subclass, so its receive and send
 * may use those accessors, for instance to add to the byte totals. A shortfall in receiveAll also
 * closes the connection, while one in sendAll leaves that to the caller.
 */
#include "app/common/connection/abstract_connection.h"

#include "base/log.h"
#include "base/logstack.h"

#include <algorithm>
#include <sstream>
#include <thread>

ZARVO_LOG_MODULE(CONNECTION);

// A new object counts as open before any byte has moved, and lastError_ holds a printable
// placeholder until the first setLastError.
AbstractConnection::AbstractConnection()
    : lastError_("(no error)"), totalSent_(0), totalReceived_(0), open_(true)
{
}

AbstractConnection::~AbstractConnection() = default;

bool AbstractConnection::close()
{
    // Only the flag changes here; a subclass that owns a transport has to release it in its own
    // override.
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    return true;
}

bool AbstractConnection::isOpen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

bool AbstractConnection::isOtherPeerMicroDevice()
{
    return false;
}

std::string AbstractConnection::customUrl()
{
    std::string url;
    {
        // Copied under the lock so that the logging below runs without holding it.
        std::lock_guard<std::mutex> lock(mutex_);
        url = customUrl_;
    }
    if (url.empty())
        ZLOG_AT(zarvo::LogMask::user1) << "Custom url (override) accessed, but empty";
    else
        ZLOG_AT(zarvo::LogMask::user1) << "Custom url (override) accessed: '" << url << "'";
    return url;
}

std::string AbstractConnection::microVersion()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return microVersion_;
}

std::string AbstractConnection::getName() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

void AbstractConnection::setName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
}

std::string AbstractConnection::getLastError() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

void AbstractConnection::setLastError(const std::string& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = error;
}

void AbstractConnection::setLastError(const char* error)
{
    // Null becomes an empty text, since building a std::string from null is undefined. The other
    // overload takes the lock.
    setLastError(std::string(error ? error : ""));
}

uint64_t AbstractConnection::getTotalSent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return totalSent_;
}

void AbstractConnection::incTotalSent(uint64_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    totalSent_ += count;
}

uint64_t AbstractConnection::getTotalReceived() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return totalReceived_;
}

void AbstractConnection::incTotalReceived(uint64_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    totalReceived_ += count;
}

void AbstractConnection::setCustomUrl(const std::string& url)
{
    std::lock_guard<std::mutex> lock(mutex_);
    customUrl_ = url;
}

void AbstractConnection::setMicroVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(mutex_);
    microVersion_ = version;
}

std::string AbstractConnection::id() const
{
    std::ostringstream os;
    os << static_cast<const void*>(this);
    return os.str();
}

std::string AbstractConnection::desc() const
{
    // getName locks the mutex itself, and std::mutex is not recursive, so desc must not be called
    // with it held.
    const std::string name = getName();
    if (name.empty())
        return "[<" + id() + ">]";
    return "[" + name + " <" + id() + ">]";
}

// With length 10 and chunk 4 the loop asks for 4, 4 and 2 bytes if each call fills its request. A
// length of 0 returns true without calling receive.
bool AbstractConnection::receiveAll(char* buffer, unsigned long length, unsigned long chunk)
{
    if (chunk == 0)
        chunk = length;
    unsigned long count = 0;
    while (count < length) {
        // Unsigned, so that a chunk of 2 GiB or more never asks for more than is left.
        const unsigned long want = std::min<uint64_t>(chunk, length - count);
        unsigned long got = 0;
        const status_t status = receive(buffer + count, want, got, nullptr, nullptr);
        if (status == CONN_OK) {
            // Capped at what was asked for, so count cannot pass length and the subtraction above
            // cannot wrap.
            count += std::min<uint64_t>(got, want);
            continue;
        }
        if (status == CONN_NONE_AVAIL) {
            std::this_thread::yield();
            continue;
        }
        if (status == CONN_CLOSED) {
            ZLOG_DEBUG << "Connection gracefully closed during receive all";
            break;
        }
        if (status == CONN_ERROR) {
            ZLOG_ERROR << "An error occurred during receive all: " << getLastError();
            break;
        }
        neverHere("Unexpected return value from receive: " + std::to_string(static_cast<int>(status)), __FILE__,
                  __LINE__);
    }
    if (count == length)
        return true;
    ZLOG_WARN << "Receive all failed on connection " << getName() << ": Expected " << length << ", got " << count
              << " bytes";
    // The caller is not told how many bytes were taken, so it could not resume at a known position
    // in the stream.
    close();
    return false;
}

bool AbstractConnection::sendAll(const char* data, unsigned long length, unsigned long chunk)
{
    // The limit also keeps the cast to int in range. 100000 bytes with chunk 0 go out as 61440 and
    // 38560 if each send takes its whole piece.
    const unsigned long piece = (chunk >= 1 && chunk <= MAX_SEND_PIECE) ? chunk : MAX_SEND_PIECE;
    unsigned long count = 0;
    while (count < length) {
        const int sent = send(data + count, static_cast<int>(std::min(piece, length - count)), nullptr);
        if (sent < 0)
            break;
        // When send reports busy with 0, count stays put and the same piece is offered again.
        count += static_cast<unsigned long>(sent);
    }
    if (count >= length)
        return true;
    ZLOG_WARN << "Send all failed on connection " << getName() << ": Wanted to send " << length << ", sent "
              << count << " bytes";
    return false;
}

void AbstractConnection::neverHere(const std::string& reason, const char* file, int line)
{
    ZLOG_FATAL << "Never here point reached: " << reason;
    zarvo::logStackAndExit(file, line);
}

std::ostream& operator<<(std::ostream& os, const AbstractConnection& connection)
{
    return os << connection.desc();
}

std::ostream& operator<<(std::ostream& os, const std::shared_ptr<AbstractConnection>& connection)
{
    if (!connection)
        return os << "[<null>]";
    return os << connection->desc();
}
