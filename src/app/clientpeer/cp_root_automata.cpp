#include "app/clientpeer/cp_root_automata.h"

#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/cp_facademessage.h"
#include "base/log.h"
#include "framework/message.h"

ZARVO_LOG_MODULE(CONNECTION);

namespace zarvo {

boost::shared_ptr<ClientPeerRootAutomata> ClientPeerRootAutomata::create(
    ClientPeer* clientPeer, const std::shared_ptr<Certificate>& certificate,
    const std::shared_ptr<AutomataList>& automataList)
{
    return boost::shared_ptr<ClientPeerRootAutomata>(
        new ClientPeerRootAutomata(clientPeer, certificate, automataList));
}

ClientPeerRootAutomata::ClientPeerRootAutomata(ClientPeer* clientPeer, const std::shared_ptr<Certificate>& certificate,
                                               const std::shared_ptr<AutomataList>& automataList)
    : RootAutomata(clientPeer, AutomataId(ROOT_AUTOMATA_LETTER, 0, 0), automataList), clientPeer_(clientPeer),
      certificate_(certificate)
{
    ZLOG_INFO << "Create new ClientPeerRootAutomata";
}

void ClientPeerRootAutomata::event(boost::shared_ptr<Message> message)
{
    ZLOG_TRACE << "Unknown message " << message->toString();
}

void ClientPeerRootAutomata::close() {}

} // namespace zarvo
