// A real websocket peer for tests: Debian's /usr/bin/python3 with
// python3-websockets, listening on 127.0.0.1 and stopped by its process group.
//
// Modes:
// - echo: answers every message with the same bytes and opcode, except
//   commands: "TEXT:x" answers x as a text frame, "CLOSE:n" closes with code
//   n, "FLOOD:n:size" sends n binary messages of `size` bytes, each starting
//   with its 4-byte index, as fast as the reader takes them.
// - gateway: a websocket relay gateway. It answers the first message (a
//   GW_CONN_U request) with a GW_CONN_U whose kind and flags are options, then
//   echoes. Option "answer": ok, big (one 65,557-byte message), badlen (a
//   byte more than the header says), wrongid, silence (never answers).
// Every connection appends "<close code> <reason>" to the record file when
// it ends. Client mode (runClient) sends messages to a websocket server.
#pragma once

#include "support/configuration_test_dir.h"
#include "support/startup_external_peer.h"

#include <map>
#include <string>
#include <vector>

namespace zarvo {

class WebsocketPeer
{
public:
    // Empty when python3-websockets cannot be used here.
    static std::string python();

    bool start(const std::string& mode, const std::map<std::string, std::string>& options = {});
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    uint16_t port() const { return port_; }
    // "<code> <reason>" of every connection that has ended, in order.
    std::vector<std::string> closes() const;

    // Connects to the URL, sends `count` binary messages of `size` bytes
    // (each starting with its index) `intervalMs` apart, then stays `holdMs`
    // and closes with 1000. Returns the process's exit status.
    static int runClient(const std::string& url, int count, int size, int intervalMs, int holdMs);

private:
    static std::string script(const ConfigurationTestDir& dir);

    ConfigurationTestDir dir_;
    ExternalPeer process_;
    uint16_t port_ = 0;
};

} // namespace zarvo
