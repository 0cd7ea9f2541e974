/*
 * Turns a host name into a named connection by way of the session's client peer, and lets another
 * thread abort attempts that are still under way. Each attempt is a request object held in
 * pending_ from just after the login check until its outcome is known. mutex_ guards that
 * collection and is not held while connecting, so attempts can overlap and an abort can reach
 * them. connectTo does the work and settles the error code; the outer factory class only forwards
 * to the implementation.
 */
#include "app/common/connection/connection_factory.h"

#include "app/client/impl/session/basic_session_interface.h"
#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/cp_connectiondata.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "app/common/connection/pending_connection.h"
#include "app/common/connection/reachability_probe.h"
#include "base/configuration.h"
#include "base/log.h"
#include "comm/fallback/fb_connection_base.h"
#include "util/event.h"
#include "util/topic/zarvo_topic_service.h"
#include "util/util.h"

#include <ctime>
#include <sstream>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// Connections made here share this name, so in logs only the address in desc() tells them apart.
const char* const CONNECTION_NAME = "(self)->ZarvoServer";
// clock() ticks per second, on Linux as on macOS.
const double CLOCK_TICKS_PER_SECOND = 1000000.0;

void failNotLoggedIn(int& errorCode)
{
    errorCode = Event::NOT_LOGGED_IN;
    ZLOG_WARN << "Tried to establish data connection on a closed Zarvo connection";
}

} // namespace

FramingConnectionAdapterFactoryImpl::FramingConnectionAdapterFactoryImpl(
    const std::shared_ptr<BasicSessionInterface>& session)
    : session_(session)
{
}

bool FramingConnectionAdapterFactoryImpl::createConnectionToHost(std::shared_ptr<AbstractConnection>& connection,
                                                                 const std::string& host, int& errorCode)
{
    // Fails before a request is registered and leaves the caller's connection as it was. The
    // constructor accepts a null session unchecked, hence the test here.
    if (!session_ || !session_->isLoggedIn()) {
        failNotLoggedIn(errorCode);
        return false;
    }
    // Registered before the slow part so that abortPendingConnectionRequests can find it. From
    // here each way out has to call forget, or the finished request would stay in pending_ and be
    // aborted later.
    const auto request = std::make_shared<PendingConnectionRequest>(session_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.insert(request);
    }
    // A logout may have dropped the client peer since the check above.
    const std::shared_ptr<ClientPeer> clientPeer = session_->getClientPeer();
    if (!clientPeer) {
        failNotLoggedIn(errorCode);
        forget(request);
        return false;
    }
    std::shared_ptr<AbstractConnection> made;
    std::string text;
    const bool connected = connectTo(made, host, clientPeer, CONNECTION_NAME, request, errorCode, text);
    // Assigned on failure too, so whatever the caller's pointer held before is replaced by the
    // result of this attempt.
    connection = made;
    if (connected) {
        request->complete();
        Singleton<ZarvoTopicService>::accessInstance(false)->notify(TOPIC_CONNECTED_TO_REMOTE, host);
        ZLOG_INFO << "Connected to zarvo host " << host << ": " << text;
    } else {
        ZLOG_WARN << "Could not connect to zarvo host " << host << ": " << Event::name(errorCode);
    }
    forget(request);
    return connected;
}

void FramingConnectionAdapterFactoryImpl::forget(const std::shared_ptr<PendingConnectionRequest>& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(request);
}

bool FramingConnectionAdapterFactoryImpl::connectTo(std::shared_ptr<AbstractConnection>& connection,
                                                    const std::string& host,
                                                    const std::shared_ptr<ClientPeer>& clientPeer,
                                                    const std::string& name,
                                                    const std::shared_ptr<PendingConnectionRequest>& request,
                                                    int& errorCode, std::string& text)
{
    ZLOG_DEBUG << "Zarvo connect request to peer " << host;
    // An abort can arrive between registration and this point; checking first avoids starting the
    // probe and the connect for nothing.
    if (request->isAbortRequested()) {
        errorCode = Event::USER_ABORT;
        ZLOG_DEBUG << "Connection request was aborted while waiting on mutex";
        return false;
    }
    const std::shared_ptr<ReachabilityProbe> probe =
        ReachabilityProbe::create(Configuration::instance->urlPortalHost(false));
    // Started ahead of the connect so that its answer may be ready by the time a failure has to be
    // explained.
    probe->start();
    ClientPeerConnectData data(request->getConnectionHandle());
    ZLOG_DEBUG << "CP: Invoking connectTo() " << host << " on cp instance " << clientPeer.get();
    PeerCapability::p2pEncryption_t encryption = PeerCapability::P2P_ENCRYPTED;
    if (GroupName::isUnencryptedDevice(host.c_str())) {
        encryption = PeerCapability::P2P_UNENCRYPTED_DOMAIN;
        ZLOG_WARN << "Potentially disabling crypto on uZarvo GSP connection request";
    }
    const std::clock_t started = std::clock();
    const ConnectionData::connect_t result = data.connectTo(clientPeer, host, encryption);
    // Taken whatever the result; the exits below replace it where they know a more fitting reason.
    errorCode = data.reason();
    std::ostringstream printed;
    data.print(printed);
    ZLOG_DEBUG << "connectTo() " << host << " on cp instance " << clientPeer.get() << " returned "
               << ConnectionData::connectResultStr(result) << " and ec=" << errorCode << " in "
               << (std::clock() - started) / CLOCK_TICKS_PER_SECOND << " seconds, cpd: " << printed.str();
    if (result == ConnectionData::FAILURE) {
        // Only a finished probe that failed changes the reason. One still running proves nothing,
        // so the code from the connect data stays.
        if (probe->done() && !probe->succeeded())
            errorCode = Event::NO_INTERNET_ACCESS;
        ZLOG_ERROR << "A connection error occurred when establishing connection to " << host << " (" << errorCode
                   << "): " << Event::name(errorCode);
        return false;
    }
    // The connect may have succeeded while an abort came in. The abort wins: the caller gets
    // USER_ABORT and no connection.
    if (request->isAbortRequested()) {
        errorCode = Event::USER_ABORT;
        ZLOG_DEBUG << "Abort was requested during connectTo()";
        // Nobody builds a framing on these relays.
        for (const auto& relay : data.fbs())
            relay->stop();
        return false;
    }
    if (!FramingConnectionAdapter::create(connection, data)) {
        ZLOG_ERROR << "Could not create Zarvo Connection";
        // A success that yields no connection must not read as one.
        errorCode = Event::CONNECTION_ERROR;
        for (const auto& relay : data.fbs())
            relay->stop();
        return false;
    }
    text = data.text();
    connection->setName(name);
    ZLOG_INFO << "CONNECTED (" << name << ")";
    return true;
}

bool FramingConnectionAdapterFactoryImpl::abortPendingConnectionRequests()
{
    // Held for the whole loop so that no request enters or leaves pending_ during the iteration; a
    // connect that finishes meanwhile waits in forget. abort() must therefore not call back into
    // this object on the same thread, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) {
        ZLOG_TRACE << "No pending connection requests to abort";
        return true;
    }
    bool allAborted = true;
    for (const auto& request : pending_) {
        ZLOG_TRACE << "Aborting pending connection ";
        // abort() stands on the left so that && cannot skip it. With results true, false, true,
        // all three requests get the call and the total is false.
        allAborted = request->abort() && allAborted;
        ZLOG_DEBUG << "Aborted pending connection " << (allAborted ? "succeeded" : "failed");
    }
    ZLOG_TRACE << "Abort sequence finished, status is " << allAborted;
    // The requests stay in pending_; the createConnectionToHost call that registered each one
    // removes it.
    return allAborted;
}

size_t FramingConnectionAdapterFactoryImpl::pendingRequests() const
{
    // Aborted attempts still count until their connect call has returned, and the number may be
    // out of date once the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

FramingConnectionAdapterFactory::FramingConnectionAdapterFactory(const std::shared_ptr<BasicSessionInterface>& session)
    : impl_(std::make_unique<FramingConnectionAdapterFactoryImpl>(session))
{
}

FramingConnectionAdapterFactory::~FramingConnectionAdapterFactory() = default;

bool FramingConnectionAdapterFactory::createConnectionToHost(std::shared_ptr<AbstractConnection>& connection,
                                                             const std::string& host, int& errorCode)
{
    return impl_->createConnectionToHost(connection, host, errorCode);
}

bool FramingConnectionAdapterFactory::abortPendingConnectionRequests()
{
    return impl_->abortPendingConnectionRequests();
}

} // namespace zarvo
