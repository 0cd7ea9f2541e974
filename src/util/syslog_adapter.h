// The syslog log output: every log line goes as one RFC 3164 style datagram
// to a UDP syslog receiver. Set up at start-up from the configuration (or an
// option text) and at run time from settings that a controller sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/logoutput.h"
#include "util/syslog_config.h"

namespace zarvo {

// Sends one finished syslog message.
class SyslogSender
{
public:
    virtual ~SyslogSender();
    virtual void send(const std::ostringstream& message) = 0;
};

// Sends each message as one datagram on a UDP socket connected once, when
// the sender is made; it never reconnects.
class UdpSyslogSender : public SyslogSender
{
public:
    UdpSyslogSender(const std::string& host, uint16_t port);
    void send(const std::ostringstream& message) override;

private:
    bool connect(const std::string& host, uint16_t port, boost::system::error_code& error);

    boost::asio::io_context ioContext_; // only for synchronous calls; runs no thread
    boost::asio::ip::udp::socket socket_;
    bool connected_ = false;
};

class SyslogAdapter : public LogOutput
{
public:
    explicit SyslogAdapter(const SyslogConfig& config);
    // Forgets itself as the controller's output, so a later update does not
    // remove or delete it again after the output stage deleted it.
    ~SyslogAdapter() override;

    void print(LogMask::log_t level, const boost::posix_time::ptime& time, const std::string& stamp,
               const std::string& text) override;

    void overrideSender(std::shared_ptr<SyslogSender> sender) { sender_ = std::move(sender); }

    // "<" + (low 8 bits of the facility) * 8 + severity + ">".
    std::string createPri(LogMask::log_t level) const;
    // The local time as "Dec 05 03:25:05", a blank, the host name, a blank.
    std::string createHeader(const boost::posix_time::ptime& time) const;
    static std::string createBody(const std::string& text);
    static unsigned mapToSeverity(LogMask::log_t level);
    // "Dec 05 03:25:05", in English whatever the global locale is.
    static std::string formatTime(const boost::posix_time::ptime& time);

private:
    bool expired() const;
    static std::string localHostName();

    std::optional<std::chrono::system_clock::time_point> expiry_;
    std::string host_;
    uint16_t port_;
    std::string hostName_;
    std::string logPattern_;
    uint32_t facility_;
    uint32_t expirySeconds_;
    bool enabled_;
    // The configured host name, else the local one, taken when the output
    // is made: asking the system costs more than the rest of a line.
    std::string hostNameToPrint_;
    std::shared_ptr<SyslogSender> sender_;
    // Reused for every message: lines reach an output one at a time (under
    // the output stage's lock).
    std::ostringstream message_;
};

// Installs the start-up output from syslogHost, syslogPort and
// syslogFacility, overridden by an option 'host[:port[:facility]]'; true when
// an output was installed.
bool activateSyslog(const std::string& option);

// Replaces the output of the previous update with one made from `config`
// (none when it is disabled) and applies its log pattern. Always true.
bool updateSyslogSettings(const SyslogConfig& config);

} // namespace zarvo
