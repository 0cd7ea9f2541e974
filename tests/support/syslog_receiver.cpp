/*
 * Runs an rsyslogd on a free loopback UDP port and reads back what it received. The daemon writes
 * each message as one line of named fields to a file, which the waiting and searching methods read
 * afresh each time. A test starts it, logs to its port, waits for lines with its marker and picks
 * fields out of them.
 */
#include "support/syslog_receiver.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace zarvo {

using namespace std::chrono_literals;

bool SyslogReceiver::start()
{
    const std::string program = ExternalPeer::findProgram("rsyslogd");
    if (program.empty() || dir_.path().empty())
        return false;
    port_ = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::udp);
    const std::string config = dir_.file("rsyslog.conf");
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before the daemon starts.
    std::ofstream(config)
        << "global(workDirectory=\"" << dir_.path() << "\")\n"
        << "module(load=\"imudp\")\n"
        << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port_
        << "\" ruleset=\"rx\")\n"
        << "template(name=\"fields\" type=\"string\" string=\"pri=%pri%|time=%timereported%"
           "|host=%hostname%|tag=%syslogtag%|msg=%msg%\\n\")\n"
        << "ruleset(name=\"rx\") { action(type=\"omfile\" file=\"" << fieldsFile()
        << "\" template=\"fields\") }\n";
    // With -n the daemon stays in the foreground, as the process that was started.
    return peer_.start({program, "-n", "-f", config, "-i", dir_.file("rsyslogd.pid")},
                       dir_.file("rsyslogd.out"), ExternalPeer::Protocol::udp, port_);
}

std::vector<std::string> SyslogReceiver::waitFor(const std::string& marker, size_t count)
{
    std::vector<std::string> found;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        found = linesWith(marker);
        // On timeout the lines found so far are returned, so callers must check the number.
        if (found.size() >= count)
            break;
        std::this_thread::sleep_for(20ms);
    }
    return found;
}

std::vector<std::string> SyslogReceiver::linesWith(const std::string& marker) const
{
    std::vector<std::string> lines;
    // A file not yet created reads as no lines.
    std::ifstream file(fieldsFile());
    for (std::string line; std::getline(file, line);)
        if (line.find(marker) != std::string::npos)
            lines.push_back(line);
    return lines;
}

std::string syslogField(const std::string& line, const std::string& name)
{
    const size_t begin = line.find(name + "=");
    if (begin == std::string::npos)
        return "";
    const size_t valueBegin = begin + name.size() + 1;
    // In "pri=13|time=..." the value of pri starts at 4 and the bar is at 6, giving "13". With no
    // bar left, as for msg, the huge length makes substr stop at the line's end.
    return line.substr(valueBegin, line.find('|', valueBegin) - valueBegin);
}

} // namespace zarvo
