#include "support/port69_tftp_server.h"

#include "support/test_util.h"

#include <sys/stat.h>

namespace zarvo {

namespace {

// Requests (opcodes 1 and 2) must not make a conntrack entry, or the rewrite
// of the first reply would clash with it. A second server in the namespace
// replaces the first one's rules (the empty table declared first makes the
// delete succeed on a first start).
const char* const replyPortRewrite = R"(table ip tftp69
delete table ip tftp69
table ip tftp69 {
  chain raw_out  { type filter hook output priority raw; udp dport 69 @th,64,16 { 1, 2 } notrack; }
  chain nat_out  { type nat hook output priority -100; }
  chain nat_post { type nat hook postrouting priority 100; udp sport 50000-50099 snat ip to 127.0.0.1:69; }
}
)";

} // namespace

std::string Port69TftpServer::start()
{
    const std::string tftpd = ExternalPeer::findProgram("in.tftpd");
    const std::string nft = ExternalPeer::findProgram("nft");
    if (tftpd.empty() || nft.empty())
        return "needs in.tftpd (tftpd-hpa) and nft (nftables)";
    writeFile(dir_.file("rules.nft"), replyPortRewrite);
    // The transfer child runs as nobody.
    chmod(dir_.path().c_str(), 0755);
    mkdir(root().c_str(), 0777);
    chmod(root().c_str(), 0777);
    if (runCommand(nft + " -f " + dir_.file("rules.nft")) != 0)
        return "the reply port rewrite can't be installed";
    if (!server_.start({tftpd, "-L", "-4", "-a", "127.0.0.1:69", "-R", "50000:50099", "-s", "-c", root()}, log(),
                       ExternalPeer::Protocol::udp, 69))
        return "in.tftpd did not start: " + readFile(log());
    return "";
}

std::string Port69TftpServer::log() const
{
    return dir_.path() + "/tftpd.log";
}

} // namespace zarvo
