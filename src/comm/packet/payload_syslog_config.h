// The SYSLOG_CONFIG payload: remote-syslog settings pushed by the controller.
#pragma once

#include "comm/packet/payload.h"
#include "util/syslog_config.h"

namespace zarvo {

class PayloadSyslogConfig : public Payload
{
public:
    // For sending; the host must be an IPv4 address literal (or an IPv6 one
    // that embeds IPv4), or encoding fails.
    explicit PayloadSyslogConfig(const SyslogConfig& config);
    // All or nothing: a short body leaves the configured defaults.
    PayloadSyslogConfig(const IBuffer& body, uint16_t length);

    SyslogConfig getSyslogConfig() const { return config_; }

    bool encode(OBuffer& out) const override;
    std::ostream& print(std::ostream& os) const override;

private:
    // The head and the fixed fields; the two texts and their lengths follow.
    static constexpr size_t fixedLength = headLength + 16;

    static SyslogConfig configuredDefaults();
    bool decode(const IBuffer& body);

    SyslogConfig config_;
};

} // namespace zarvo
