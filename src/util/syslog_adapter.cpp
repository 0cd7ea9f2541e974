#include "util/syslog_adapter.h"

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/configuration.h"
#include "util/util.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

constexpr uint32_t maxFacility = 23; // local7, the highest facility syslog defines
constexpr uint32_t maxPort = 65535;

// The output of the last update, forgotten by its destructor when the
// output stage deletes it at logging stop.
std::atomic<SyslogAdapter*> syslogAdapter{nullptr};
// The DEFAULT module's mask before the last update's log pattern.
LogMask::log_t oldMask = 0;
std::mutex updateMutex;

// The failure lines that senders logged recently. A failure line sent to a
// receiver that keeps failing would cause the next failure line, so the
// adapters write them to the other outputs only.
class FailureLines
{
public:
    void remember(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (texts_.size() == maxRemembered)
            texts_.pop_front();
        texts_.push_back(text);
    }

    bool isFailureLine(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& text : texts_) {
            if (endsWith(line, text))
                return true;
        }
        return false;
    }

private:
    // A failure line is written right after the line whose sending failed,
    // so only the latest few can still be on their way to the adapters.
    static constexpr size_t maxRemembered = 64;
    std::mutex mutex_;
    std::deque<std::string> texts_;
};

FailureLines& failureLines()
{
    static FailureLines lines;
    return lines;
}

void logFailure(const std::string& text)
{
    failureLines().remember(text);
    ZLOG_ERROR << text;
}

// A decimal number of at most `max`, built digit by digit so that it
// cannot overflow; empty for anything else.
std::optional<uint32_t> parseBounded(const std::string& text, uint32_t max)
{
    if (text.empty())
        return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint32_t digit = static_cast<uint32_t>(c - '0');
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<uint32_t> boundedSetting(int32_t value, uint32_t min, uint32_t max)
{
    if (value < 0 || static_cast<uint32_t>(value) < min || static_cast<uint32_t>(value) > max)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// Applies 'host[:port[:facility]]' to `config`; false after an error line.
bool applyOption(const std::string& option, SyslogConfig& config)
{
    std::vector<std::string> pieces;
    tokenize(option, ":", pieces);
    if (pieces.size() > 3) {
        ZLOG_ERROR << "Too many tokens in syslog option: '" << option << "'";
        return false;
    }
    std::optional<uint32_t> port = config.port;
    std::optional<uint32_t> facility = config.facility;
    if (pieces.size() > 1)
        port = parseBounded(pieces[1], maxPort);
    if (pieces.size() > 2)
        facility = parseBounded(pieces[2], maxFacility);
    if (!port || *port == 0 || !facility) {
        ZLOG_ERROR << "Invalid port or facility in syslog option: '" << option
                   << "' (port 1 to 65535, facility 0 to 23)";
        return false;
    }
    if (!pieces.empty())
        config.host = pieces[0];
    config.port = static_cast<uint16_t>(*port);
    config.facility = *facility;
    return true;
}

// The start-up settings of the configuration; empty after an error line
// when the configured port or facility is out of range.
std::optional<SyslogConfig> configuredSettings()
{
    const Configuration& configuration = *Configuration::instance;
    const std::optional<uint32_t> port = boundedSetting(configuration.syslogPort(false), 1, maxPort);
    const std::optional<uint32_t> facility =
        boundedSetting(configuration.syslogFacility(false), 0, maxFacility);
    if (!port || !facility) {
        ZLOG_ERROR << "Invalid syslogPort or syslogFacility: " << configuration.syslogPort(false)
                   << ", " << configuration.syslogFacility(false);
        return std::nullopt;
    }
    SyslogConfig config;
    config.host = configuration.syslogHost(false);
    config.port = static_cast<uint16_t>(*port);
    config.facility = *facility;
    config.enabled = true;
    return config;
}

// Installs a new output; null (and nothing installed) while logging is stopped.
SyslogAdapter* installAdapter(const SyslogConfig& config)
{
    auto* adapter = new SyslogAdapter(config);
    if (ZARVO_LOG_HANDLE.install(adapter, true, __FILE__, __LINE__))
        return adapter;
    delete adapter;
    return nullptr;
}

LogMask::log_t defaultModuleMask()
{
    std::shared_ptr<LogImpl> core = LogImplSingleton::core();
    return core ? core->records()[Log::DEFAULT].mask_.load() : 0;
}

void setDefaultModuleMask(LogMask::log_t mask)
{
    std::shared_ptr<LogImpl> core = LogImplSingleton::core();
    if (!core)
        return;
    std::lock_guard<std::mutex> lock(core->mutex());
    core->records()[Log::DEFAULT].mask_.store(mask);
}

} // namespace

// ------------------------------------------------------------ senders

SyslogSender::~SyslogSender() = default;

UdpSyslogSender::UdpSyslogSender(const std::string& host, uint16_t port) : socket_(ioContext_)
{
    boost::system::error_code error;
    connected_ = connect(host, port, error);
    if (!connected_)
        logFailure("ERROR: Could not set up syslog log adapter, no message will be sent to " + host +
                   ":" + std::to_string(port) + ": " + error.message());
}

bool UdpSyslogSender::connect(const std::string& host, uint16_t port, boost::system::error_code& error)
{
    boost::asio::ip::udp::resolver resolver(ioContext_);
    const auto endpoints = resolver.resolve(host, std::to_string(port), error);
    if (error)
        return false;
    for (const auto& entry : endpoints) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        socket_.open(entry.endpoint().protocol(), error);
        if (!error)
            socket_.connect(entry.endpoint(), error);
        if (!error)
            return true;
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (!error)
        error = boost::asio::error::host_not_found;
    return false;
}

void UdpSyslogSender::send(const std::ostringstream& message)
{
    if (!connected_)
        return;
    const std::string text = message.str();
    boost::system::error_code error;
    socket_.send(boost::asio::buffer(text), 0, error);
    if (error)
        logFailure("ERROR: Could not send syslog message [" + text +
                   "] due to network error: " + error.message());
}

// ------------------------------------------------------------ SyslogAdapter

SyslogAdapter::SyslogAdapter(const SyslogConfig& config)
    : LogOutput("syslog"),
      host_(config.host),
      port_(config.port),
      hostName_(config.hostName),
      logPattern_(config.logPattern),
      facility_(config.facility),
      expirySeconds_(config.expirySeconds),
      enabled_(config.enabled),
      hostNameToPrint_(config.hostName.empty() ? localHostName() : config.hostName),
      sender_(std::make_shared<UdpSyslogSender>(config.host, config.port))
{
    if (expirySeconds_ != 0)
        expiry_ = std::chrono::system_clock::now() + std::chrono::seconds(expirySeconds_);
}

SyslogAdapter::~SyslogAdapter()
{
    SyslogAdapter* self = this;
    syslogAdapter.compare_exchange_strong(self, nullptr);
}

void SyslogAdapter::print(LogMask::log_t level, const boost::posix_time::ptime& time,
                          const std::string&, const std::string& text)
{
    if (expired() || failureLines().isFailureLine(text))
        return;
    message_.str(std::string());
    message_ << createPri(level) << createHeader(time) << createBody(text);
    sender_->send(message_);
}

bool SyslogAdapter::expired() const
{
    return expiry_ && *expiry_ < std::chrono::system_clock::now();
}

std::string SyslogAdapter::createPri(LogMask::log_t level) const
{
    return "<" + std::to_string((facility_ & 0xFF) * 8 + mapToSeverity(level)) + ">";
}

std::string SyslogAdapter::createHeader(const boost::posix_time::ptime& time) const
{
    return formatTime(time) + " " + hostNameToPrint_ + " ";
}

std::string SyslogAdapter::createBody(const std::string& text) { return "zarvo: " + text; }

unsigned SyslogAdapter::mapToSeverity(LogMask::log_t level)
{
    switch (level) {
    case LogMask::fatal:
        return 1;
    case LogMask::error:
        return 3;
    case LogMask::warn:
        return 4;
    case LogMask::info:
        return 6;
    default:
        return 7;
    }
}

// The time facet's "%b %d %H:%M:%S", written by hand: a facet costs
// microseconds per line even when it is built only once, several times what
// the file output spends on a whole line.
std::string SyslogAdapter::formatTime(const boost::posix_time::ptime& time)
{
    if (time.is_special())
        return boost::posix_time::to_simple_string(time);
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const boost::gregorian::date date = time.date();
    const boost::posix_time::time_duration clock = time.time_of_day();
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%s %02u %02d:%02d:%02d",
                                     months[date.month() - 1], unsigned(date.day()),
                                     int(clock.hours()), int(clock.minutes()), int(clock.seconds()));
    return std::string(text, static_cast<size_t>(length));
}

std::string SyslogAdapter::localHostName()
{
    char name[1024];
    if (gethostname(name, sizeof(name)) != 0)
        return "unknown";
    name[sizeof(name) - 1] = '\0'; // a truncated name need not be terminated
    return name;
}

// ------------------------------------------------------------ set-up

bool activateSyslog(const std::string& option)
{
    std::optional<SyslogConfig> config = configuredSettings();
    if (!config)
        return false;
    if (!option.empty() && !applyOption(option, *config))
        return false;
    if (config->host.empty())
        return false;
    return installAdapter(*config) != nullptr;
}

bool updateSyslogSettings(const SyslogConfig& config)
{
    std::lock_guard<std::mutex> lock(updateMutex);
    if (SyslogAdapter* previous = syslogAdapter.exchange(nullptr)) {
        // Not found means a restarted logging core: the old one deleted it,
        // and the masks it saved belong to that core.
        if (ZARVO_LOG_HANDLE.uninstall(previous, __FILE__, __LINE__)) {
            delete previous;
            setDefaultModuleMask(oldMask);
        }
    }
    if (!config.enabled)
        return true;
    SyslogAdapter* adapter = installAdapter(config);
    if (!adapter)
        return true;
    syslogAdapter = adapter;
    oldMask = defaultModuleMask();
    if (!config.logPattern.empty())
        Log::enableString(config.logPattern, __FILE__, __LINE__);
    return true;
}

} // namespace zarvo
