// AbstractConnection: a connection to one device as the request side sees it.
// It keeps the connection's name, last error, byte totals, open flag and what
// the device announced (its custom HTML driver address and its version);
// implementations carry the bytes. receiveAll and sendAll move a whole
// buffer over the virtual receive and send.
//
// The mutex guards only the members of this class and is never held across a
// virtual call, so two threads may send and receive at the same time as far as
// the implementation allows.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

class AbstractConnection
{
public:
    enum status_t { CONN_OK = 0, CONN_NONE_AVAIL = 1, CONN_CLOSED = 4, CONN_ERROR = 5 };

    // The largest piece sendAll hands to send.
    static constexpr unsigned long MAX_SEND_PIECE = 61440;

    AbstractConnection();
    virtual ~AbstractConnection();
    AbstractConnection(const AbstractConnection&) = delete;
    AbstractConnection& operator=(const AbstractConnection&) = delete;

    // Whether data is waiting, waiting at most waitUs microseconds.
    virtual status_t getReceiveStatus(int waitUs) = 0;
    // tag and diagnostics may be null.
    virtual status_t receive(char* buffer, unsigned long capacity, unsigned long& received, uint16_t* tag,
                             std::ostream* diagnostics) = 0;
    // The bytes accepted, 0 when busy, -1 on failure; tag may be null.
    virtual int send(const char* data, int length, uint16_t* tag) = 0;
    virtual bool close();
    virtual bool forceClose() = 0;
    virtual bool closeRead() = 0;
    virtual bool closeWrite() = 0;
    virtual bool isClosed() = 0;
    virtual bool isWriteable() = 0;
    virtual bool isOpen();
    virtual bool isOtherPeerMicroDevice();
    virtual std::string customUrl();
    virtual std::string microVersion();
    virtual bool sendAndReceive(char* buffer, unsigned long capacity, unsigned long requestLength,
                                unsigned long& received, unsigned long completeTimeout,
                                unsigned long transmitTimeout, int& eventCode, int& appException) = 0;

    std::string getName() const;
    void setName(const std::string& name);
    std::string getLastError() const;
    void setLastError(const std::string& error);
    void setLastError(const char* error);
    uint64_t getTotalSent() const;
    void incTotalSent(uint64_t count);
    uint64_t getTotalReceived() const;
    void incTotalReceived(uint64_t count);
    void setCustomUrl(const std::string& url);
    void setMicroVersion(const std::string& version);

    // The object's address as a stream writes a pointer.
    std::string id() const;
    // "[name <id>]", or "[<id>]" without a name.
    std::string desc() const;

    // Fills exactly length bytes, asking for at most chunk bytes at a time
    // (0: all that is missing); on a shortfall logs it and closes the connection.
    bool receiveAll(char* buffer, unsigned long length, unsigned long chunk);
    // Sends exactly length bytes in pieces of chunk (1 to MAX_SEND_PIECE, else
    // MAX_SEND_PIECE); stops at the first failed send without closing.
    bool sendAll(const char* data, unsigned long length, unsigned long chunk);

protected:
    // Logs the impossible state at fatal level with a stack dump and ends the process.
    [[noreturn]] static void neverHere(const std::string& reason, const char* file, int line);

private:
    mutable std::mutex mutex_;
    std::string name_;
    std::string lastError_;
    uint64_t totalSent_;
    uint64_t totalReceived_;
    bool open_;
    std::string customUrl_;
    std::string microVersion_;
};

std::ostream& operator<<(std::ostream& os, const AbstractConnection& connection);
std::ostream& operator<<(std::ostream& os, const std::shared_ptr<AbstractConnection>& connection);
