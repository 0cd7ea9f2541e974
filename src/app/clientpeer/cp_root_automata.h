// ClientPeerRootAutomata: the client peer's root automaton (67, 0, 0), through
// which every connect enters. It also carries the automata list's
// garbage-collection tick. Messages it has no use for are dropped.
#pragma once

#include "framework/rootautomata.h"

#include <boost/shared_ptr.hpp>

#include <memory>

class ClientPeer;

namespace zarvo {

class Certificate;

class ClientPeerRootAutomata : public RootAutomata
{
public:
    static boost::shared_ptr<ClientPeerRootAutomata> create(ClientPeer* clientPeer,
                                                            const std::shared_ptr<Certificate>& certificate,
                                                            const std::shared_ptr<AutomataList>& automataList);
    ClientPeerRootAutomata(ClientPeer* clientPeer, const std::shared_ptr<Certificate>& certificate,
                           const std::shared_ptr<AutomataList>& automataList);

    void event(boost::shared_ptr<Message> message) override;
    void close() override;

private:
    ClientPeer* const clientPeer_;
    const std::shared_ptr<Certificate> certificate_;
};

} // namespace zarvo
