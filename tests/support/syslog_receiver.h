// rsyslog in the foreground with only a UDP input on a free loopback port,
// writing what it parsed of each message as one line to a file:
// "pri=134|time=Dec 12 05:06:07|host=h|tag=zarvo:|msg= text".
#pragma once

#include "support/configuration_test_dir.h"
#include "support/startup_external_peer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarvo {

class SyslogReceiver
{
public:
    // False when rsyslogd is not installed or did not come up.
    bool start();

    uint16_t port() const { return port_; }

    // The parsed lines whose message holds `marker`, once there are `count`
    // of them; fewer after a bounded wait.
    std::vector<std::string> waitFor(const std::string& marker, size_t count = 1);

private:
    std::string fieldsFile() const { return dir_.file("fields.log"); }
    std::vector<std::string> linesWith(const std::string& marker) const;

    ConfigurationTestDir dir_;
    ExternalPeer peer_;
    uint16_t port_ = 0;
};

// One field of a parsed line: "pri=134|time=...|..." gives "134" for "pri".
std::string syslogField(const std::string& line, const std::string& name);

} // namespace zarvo
