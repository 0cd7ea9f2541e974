// tftpd-hpa made to answer from port 69 as the devices' TFTP servers do: it
// listens on 127.0.0.1:69, an nftables rule rewrites its transfer replies'
// source port to 69, and conntrack sends the client's later packets to :69
// back to the transfer socket. Its root takes new files. Needs root in a
// network namespace of the test's own: the port and the rules are fixed.
#pragma once

#include "support/configuration_test_dir.h"
#include "support/startup_external_peer.h"

#include <string>

namespace zarvo {

class Port69TftpServer
{
public:
    // Empty once the server runs; else why it does not, in one line.
    std::string start();

    // The directory it serves; files to be read must be world-readable.
    std::string root() const { return dir_.path() + "/root"; }
    std::string log() const;

private:
    ConfigurationTestDir dir_;
    ExternalPeer server_;
};

} // namespace zarvo
