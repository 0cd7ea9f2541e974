/*
 * Assembles the client's peer application from its automata, channels, relay manager and debug
 * service, and hands connects on to the root automaton. Construction makes the websocket client
 * manager and the debug service; the root automaton and the channels come later, through the init
 * methods. initRootAutomata has to succeed before initPost, connectTo or abortConnection runs,
 * because these use rootAutomata_ without a test. An init method that fails returns false and
 * passes the cause through reason. Keys and base-station pairs cross threads as copies made under
 * keysMutex_.
 */
#include "app/clientpeer/clientpeer.h"

#include "app/clientpeer/cp_facademessage.h"
#include "app/clientpeer/cp_root_automata.h"
#include "app/clientpeer/debug_http_server.h"
#include "base/concurrent_queue_perfdata.h"
#include "base/configuration.h"
#include "base/log.h"
#include "base/zarvothreadcache.h"
#include "comm/fallback/fb_connection_cache.h"
#include "comm/packet/zarvopacketph.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "crypto/certificate.h"
#include "framework/automatalist.h"
#include "framework/udpchannel.h"
#include "framework/wschannelclient.h"
#include "statistics/client/statistics_automata_client.h"
#include "util/zarvo_io_cache.h"

#include <boost/make_shared.hpp>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <sstream>

ZARVO_LOG_MODULE(CONNECTION);

namespace {

// The event "RESSOURCE_PROBLEM".
const int RESOURCE_PROBLEM = 1000018;

std::string rendered(const Json::Value& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

} // namespace

std::shared_ptr<ClientPeer> ClientPeer::create(const std::string& name, zarvo::CallbackReceiver* callbackReceiver,
                                               boost::shared_ptr<zarvo::ControllerResolver> resolver, int32_t port)
{
    // Should making the reference fail, the shared pointer hands the object to
    // the deleter, which stops and destroys it before the failure propagates.
    return std::shared_ptr<ClientPeer>(new ClientPeer(name, callbackReceiver, std::move(resolver), port),
                                       &ClientPeer::deleter);
}

void ClientPeer::deleter(ClientPeer* clientPeer)
{
    // stop runs while the object is still whole, so the override in this class is the one called
    // and both managers are there to be stopped.
    clientPeer->stop(true);
    delete clientPeer;
}

ClientPeer::ClientPeer(const std::string& name, zarvo::CallbackReceiver* callbackReceiver,
                       boost::shared_ptr<zarvo::ControllerResolver> resolver, int32_t port)
    : zarvo::PeerApplication(name, 0, zarvo::Configuration::instance->clientPeerWorkers(false), callbackReceiver,
                             std::move(resolver)),
      fallbackManager_("CP", 1), websocketClientManager_(zarvo::WebsocketClientManager::create())
{
    ZLOG_TRACE << "ClientPeer ctor";
    zarvo::installPacketPrinter();
    // Only 0 falls back to the configuration. A negative port is passed on as it is and ends in
    // the error line of startWebServer.
    startWebServer(port != 0 ? port : zarvo::Configuration::instance->clientWebServicePort(false));
}

void ClientPeer::startWebServer(int32_t port)
{
    if (port == 0)
        return;
    // The range is tested before the cast to 16 bits, which would otherwise cut a wrong port to a
    // valid one: 65616 would become 80.
    if (port < 0 || port > 0xFFFF) {
        ZLOG_ERROR << "Could not start the debug web service: no port " << port;
        return;
    }
    // Without a server the client peer carries on; webServer_ stays null and no resource is added.
    webServer_ = zarvo::DebugHttpServer::create(static_cast<uint16_t>(port));
    if (!webServer_)
        return;
    // The handlers run on the server's thread; the server goes first in destruction.
    webServer_->addResource("/api/1/stats", [this] { return clientStats(); });
    // The position in this array is the kind that clientDump switches on, so "/api/1/cq" at index
    // 2 serves the queue dump of case 2. Change both together.
    const char* const dumps[] = {"/api/1/threads", "/api/1/ioservices", "/api/1/cq", "/api/1/automatas",
                                 "/api/1/client/fallbacks"};
    for (int kind = 0; kind < 5; ++kind)
        webServer_->addResource(dumps[kind], [this, kind] { return clientDump(kind); });
}

ClientPeer::~ClientPeer()
{
    ZLOG_TRACE << "ClientPeer dtor";
    // Its handlers use this object: it stops and joins its thread first.
    webServer_.reset();
}

bool ClientPeer::initRootAutomata(int& reason)
{
    // A null result ends the start here, before either automaton is added.
    rootAutomata_ = zarvo::ClientPeerRootAutomata::create(this, getCertificate(), getAutomataList());
    if (!rootAutomata_) {
        reason = RESOURCE_PROBLEM;
        return false;
    }
    addAutomata(rootAutomata_);
    addAutomata(zarvo::StatisticsAutomataClient::create(this));
    return true;
}

bool ClientPeer::initChannels(int& reason)
{
    const auto udp = UDPChannel::create(getAutomataList(), boost::make_shared<zarvo::ClientPeerFacadeMessageFactory>());
    if (!udp) {
        reason = RESOURCE_PROBLEM;
        return false;
    }
    // The channel is registered before it is initialised, and a failed initialise does not take it
    // out again here.
    addChannel(udp);
    setNetworkChannel(udp);
    if (!udp->initialise(reason))
        return false;
    wsChannelClient_ =
        zarvo::WSChannelClient::create(getAutomataList(), boost::make_shared<zarvo::ClientPeerFacadeMessageFactory>());
    // The websocket channel has its own reason variable, so its failure does not touch the
    // caller's reason while this method still returns true. UDP is required for the start, the
    // websocket channel is not.
    int wsReason = 0;
    if (!wsChannelClient_->initialise(wsReason))
        ZLOG_ERROR << "Could not initialise websocket client channel";
    addChannel(wsChannelClient_);
    return true;
}

bool ClientPeer::initPost(int&)
{
    std::string names;
    ctrlNames(names);
    const std::shared_ptr<zarvo::Certificate>& certificate = getCertificate();
    ZLOG_INFO << "ClientPeer '" << (certificate ? certificate->getUserId() : std::string())
              << "' running using controller(s):" << names;
    rootAutomata_->initGarbageCollection();
    return true;
}

void ClientPeer::stop(bool internal)
{
    // The manager is made in the constructor, so this works even when no init method has run.
    websocketClientManager_->stop();
    websocketClientManager_->cleanup();
    fallbackManager_.stop();
    Application::stop(internal);
}

zarvo::ConnectionData::connect_t ClientPeer::connectTo(const std::string& deviceId,
                                                       zarvo::ClientPeerConnectData& record)
{
    return rootAutomata_->connectTo(deviceId, record);
}

void ClientPeer::abortConnection(uint32_t nsiCP)
{
    rootAutomata_->abortConnection(nsiCP);
}

boost::optional<zarvo::LocalConnectionPsk> ClientPeer::getSharedKey(const std::string& deviceId) const
{
    // The key is returned as a copy, so a later setSharedKey does not change what the caller
    // holds.
    std::lock_guard<std::mutex> lock(keysMutex_);
    const auto found = sharedKeys_.find(deviceId);
    if (found == sharedKeys_.end())
        return boost::none;
    return found->second;
}

void ClientPeer::setSharedKey(const std::string& deviceId, const zarvo::LocalConnectionPsk& key)
{
    std::lock_guard<std::mutex> lock(keysMutex_);
    // A key already stored for this device id is replaced.
    sharedKeys_[deviceId] = key;
}

void ClientPeer::setSharedKey(const std::string& deviceId, const uint8_t* keyId, const uint8_t* key)
{
    // When both pointers are null, the error line names the key id.
    if (!keyId || !key) {
        ZLOG_ERROR << "Refusing a pre-shared key for " << deviceId << " without "
                   << (keyId ? "a key" : "a key id");
        return;
    }
    zarvo::LocalConnectionPsk psk;
    std::copy(keyId, keyId + psk.keyId.size(), psk.keyId.begin());
    std::copy(key, key + psk.key.size(), psk.key.begin());
    // The other overload takes keysMutex_, which is not recursive, so this one must not hold it
    // here.
    setSharedKey(deviceId, psk);
}

void ClientPeer::setBasestationAuth(const BasestationAuth& pairs)
{
    // The new pairs replace the whole old set. A connect automaton copies the pairs when it is
    // constructed, so attempts already under way keep the earlier ones.
    std::lock_guard<std::mutex> lock(keysMutex_);
    basestationAuth_ = pairs;
}

ClientPeer::BasestationAuth ClientPeer::basestationAuth() const
{
    std::lock_guard<std::mutex> lock(keysMutex_);
    return basestationAuth_;
}

std::string ClientPeer::clientStats() const
{
    return rendered(Json::Value());
}

std::string ClientPeer::clientDump(int kind) const
{
    // An unknown kind gives the JSON null value, as does kind 3 while there is no automata list.
    switch (kind) {
    case 0: return rendered(zarvo::ZarvoThreadCache_DumpCacheAsJson());
    case 1: return rendered(zarvo::ZarvoIoCache_DumpCacheAsJson());
    case 2: return rendered(zarvo::ConcurrentQueuePrintCacheDumpAsJson());
    case 3: return rendered(getAutomataList() ? getAutomataList()->dumpAsJson() : Json::Value());
    case 4: return rendered(zarvo::FallbackConnectionCacheAsJson());
    default: return rendered(Json::Value());
    }
}
