// The table behind the C API's session handles: issues a fresh handle for
// every session the facade opens, answers lookups, and takes sessions out
// of service. Erased sessions are closed by clean-up threads of its own,
// off the caller's thread. Made only by create.
//
// The owner must stop the erase queue and join the clean-up threads before
// it drops its reference: each thread holds the container.
#pragma once

#include "app/client/api/zarvo_client_api.h"
#include "base/concurrent_queue_boost.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace zarvo {

class RpcManager;
class SessionInterface;

// What one handle stands for: the session and the RPC interfaces set on it.
struct ApiSession
{
    explicit ApiSession(std::shared_ptr<SessionInterface> session);

    const std::shared_ptr<SessionInterface> session;
    const std::shared_ptr<RpcManager> rpcManager;
};

class SessionContainer
{
public:
    typedef boost::shared_ptr<concurrent_queue_interface<std::shared_ptr<ApiSession>>> EraseQueue;

    // cleanupThreads: 0 or less starts none; erased sessions then wait in
    // the queue and are released unclosed with the container.
    static std::shared_ptr<SessionContainer> create(int cleanupThreads);
    ~SessionContainer();
    SessionContainer(const SessionContainer&) = delete;
    SessionContainer& operator=(const SessionContainer&) = delete;

    // Each handle is the last one plus 1, skipping handles still in use;
    // none is ever NULL.
    zarvo_opaque_handle createAndSaveHandle(const std::shared_ptr<SessionInterface>& session);
    // Empty for an unknown handle.
    std::shared_ptr<SessionInterface> lookup(zarvo_opaque_handle handle) const;
    // Empty for an unknown handle.
    std::shared_ptr<RpcManager> lookupRpc(zarvo_opaque_handle handle) const;
    // Queues the session for closing; an unknown handle changes nothing.
    void erase(zarvo_opaque_handle handle);
    // Queues every session, in handle order.
    void clear();

    const EraseQueue& eraseQueue() const { return eraseQueue_; }
    boost::thread_group& cleanupThreads() { return cleanupThreads_; }

private:
    SessionContainer();
    void init(int cleanupThreads);
    void cleanupThreadFunc();
    // Empty for an unknown handle.
    std::shared_ptr<ApiSession> find(zarvo_opaque_handle handle) const;

    std::weak_ptr<SessionContainer> self_;
    std::map<zarvo_opaque_handle, std::shared_ptr<ApiSession>> table_;
    mutable std::mutex mutex_;
    uintptr_t lastHandle_;
    EraseQueue eraseQueue_;
    boost::thread_group cleanupThreads_;
};

} // namespace zarvo
