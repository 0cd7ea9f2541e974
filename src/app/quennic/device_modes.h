// The modes that drive a device's streams and tunnels: fifty timed
// greetings over a stream, the stream echo test, and opening tunnels and
// watching their states.
#pragma once

#include <string>
#include <vector>

namespace zarvo {
namespace quennic {

struct DeviceRun
{
    std::string email;
    std::string password;
    std::string deviceHost; // the first query value
    bool waitForEver = false;
};

bool streamMode(const DeviceRun& run);
// A size below 1 fails without opening a stream.
bool echoMode(const DeviceRun& run, int testSize, bool echoCommand);
// Always fails: it ends when every tunnel is closed or at the first SIGINT.
bool tunnelMode(const DeviceRun& run, const std::vector<std::string>& tunnels, const std::string& authJson);

} // namespace quennic
} // namespace zarvo
