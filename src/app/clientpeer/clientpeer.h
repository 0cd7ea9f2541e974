// ClientPeer: the client side's peer application, one per logged-in session.
// It owns everything a connect to a device needs: the automata (the root
// automaton through which every connect enters, and the statistics
// automaton), the UDP and websocket client channels with the client's
// datagram factory, the relay manager "CP" and a websocket client manager. It
// keeps the pre-shared LAN keys per device id and the base-station
// authentication pairs, and can serve a local debug HTTP service.
//
// Made only by create: the last reference stops it, then destroys it.
#pragma once

#include "app/common/connection/connectiondata.h"
#include "comm/fallback/fb_manager.h"
#include "comm/local_connection/local_connection_types.h"
#include "framework/peerapplication.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo {
class ClientPeerConnectData;
class ClientPeerRootAutomata;
class WSChannelClient;
class DebugHttpServer;
class WebsocketClientManager;
} // namespace zarvo

class ClientPeer : public zarvo::PeerApplication, public std::enable_shared_from_this<ClientPeer>
{
public:
    typedef std::multimap<std::string, std::string> BasestationAuth;

    // port: the debug service's port; 0 takes clientWebServicePort, and 0
    // there means no service.
    static std::shared_ptr<ClientPeer> create(const std::string& name, zarvo::CallbackReceiver* callbackReceiver,
                                              boost::shared_ptr<zarvo::ControllerResolver> resolver, int32_t port);
    // Stops the client peer, then destroys it.
    static void deleter(ClientPeer* clientPeer);

    bool initRootAutomata(int& reason) override;
    bool initChannels(int& reason) override;
    bool initPost(int& reason) override;
    ~ClientPeer() override;
    // The websocket client manager, the relay manager, then the application.
    // Harmless when repeated.
    void stop(bool internal) override;

    // Blocks the caller for the whole connect, at most 30 s of it waiting for the race.
    zarvo::ConnectionData::connect_t connectTo(const std::string& deviceId, zarvo::ClientPeerConnectData& record);
    // Ends the connect of that NSI client part with USER_ABORT; any thread.
    void abortConnection(uint32_t nsiCP);

    // The key stored for exactly this device id, letter case included.
    boost::optional<zarvo::LocalConnectionPsk> getSharedKey(const std::string& deviceId) const;
    void setSharedKey(const std::string& deviceId, const zarvo::LocalConnectionPsk& key);
    // Copies 16 bytes from each pointer; a null pointer is refused with an
    // error line and nothing is stored.
    void setSharedKey(const std::string& deviceId, const uint8_t* keyId, const uint8_t* key);
    void setBasestationAuth(const BasestationAuth& pairs);
    BasestationAuth basestationAuth() const;

    // The debug service's bodies: the JSON null value, and the registry dumps
    // by kind (0 threads, 1 io services, 2 queues, 3 this client peer's
    // automata, 4 relay connections).
    std::string clientStats() const;
    std::string clientDump(int kind) const;

    zarvo::FallbackManager& fallbackManager() { return fallbackManager_; }
    const boost::shared_ptr<zarvo::ClientPeerRootAutomata>& rootAutomata() const { return rootAutomata_; }
    const boost::shared_ptr<zarvo::WSChannelClient>& wsChannelClient() const { return wsChannelClient_; }
    const boost::shared_ptr<zarvo::WebsocketClientManager>& websocketClientManager() const
    {
        return websocketClientManager_;
    }
    // Null without a debug service.
    const zarvo::DebugHttpServer* webServer() const { return webServer_.get(); }

private:
    ClientPeer(const std::string& name, zarvo::CallbackReceiver* callbackReceiver,
               boost::shared_ptr<zarvo::ControllerResolver> resolver, int32_t port);
    void startWebServer(int32_t port);

    zarvo::FallbackManager fallbackManager_;
    boost::shared_ptr<zarvo::ClientPeerRootAutomata> rootAutomata_;
    boost::shared_ptr<zarvo::WSChannelClient> wsChannelClient_;
    boost::shared_ptr<zarvo::WebsocketClientManager> websocketClientManager_;
    // Written by client API threads, read by connecting threads: guards the two below.
    mutable std::mutex keysMutex_;
    BasestationAuth basestationAuth_;
    std::map<std::string, zarvo::LocalConnectionPsk> sharedKeys_;
    std::unique_ptr<zarvo::DebugHttpServer> webServer_;
};
