/*
 * Maps opaque handles to sessions and closes removed sessions on background threads. Lookups hand
 * out shared references; erase and clear move entries from the table to a queue, from which the
 * cleanup threads take and close them. Closing thus happens outside mutex_, and neither the caller
 * of erase nor a lookup waits for it. A reference taken before the erase keeps its object alive,
 * but the session may be closed in the meantime.
 */
#include "app/client/api/session_container.h"

#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/uzarvo/rpc_manager.h"
#include "base/log.h"
#include "crypto/random.h"

#include <exception>

ZARVO_LOG_MODULE(APP);

namespace zarvo {

// The RPC manager is given the member, since the parameter of the same name has been moved from by
// then. This needs session to be declared before rpcManager.
ApiSession::ApiSession(std::shared_ptr<SessionInterface> session)
    : session(std::move(session)), rpcManager(std::make_shared<RpcManager>(this->session))
{
}

std::shared_ptr<SessionContainer> SessionContainer::create(int cleanupThreads)
{
    std::shared_ptr<SessionContainer> container(new SessionContainer());
    // Must be set before init, whose threads each take a strong reference from it.
    container->self_ = container;
    container->init(cleanupThreads);
    return container;
}

// A random start keeps handles of one run from matching those of another.
SessionContainer::SessionContainer()
    : lastHandle_(Random(false)()),
      eraseQueue_(concurrent_queue_factory<std::shared_ptr<ApiSession>>::create("erasedSessions"))
{
}

SessionContainer::~SessionContainer() { ZLOG_TRACE << "Session container dtor done"; }

void SessionContainer::init(int cleanupThreads)
{
    ZLOG_TRACE << "Session container init, cleanupThreadCount=" << cleanupThreads;
    for (int i = 0; i < cleanupThreads; ++i) {
        // This reference keeps the container alive until the thread's function returns, so the
        // destructor cannot run while a cleanup thread still uses the queue.
        std::shared_ptr<SessionContainer> self = self_.lock();
        cleanupThreads_.create_thread([self] { self->cleanupThreadFunc(); });
    }
}

zarvo_opaque_handle SessionContainer::createAndSaveHandle(const std::shared_ptr<SessionInterface>& session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    uintptr_t candidate = lastHandle_ + 1;
    // Null is never given out as a handle. After the highest value the unsigned sum wraps to 0,
    // which is skipped, so the next candidate is 1.
    while (candidate == 0 || table_.count(reinterpret_cast<zarvo_opaque_handle>(candidate)))
        ++candidate;
    lastHandle_ = candidate;
    const auto handle = reinterpret_cast<zarvo_opaque_handle>(candidate);
    table_[handle] = std::make_shared<ApiSession>(session);
    return handle;
}

std::shared_ptr<ApiSession> SessionContainer::find(zarvo_opaque_handle handle) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = table_.find(handle);
    return entry == table_.end() ? nullptr : entry->second;
}

std::shared_ptr<SessionInterface> SessionContainer::lookup(zarvo_opaque_handle handle) const
{
    const std::shared_ptr<ApiSession> found = find(handle);
    return found ? found->session : nullptr;
}

std::shared_ptr<RpcManager> SessionContainer::lookupRpc(zarvo_opaque_handle handle) const
{
    const std::shared_ptr<ApiSession> found = find(handle);
    return found ? found->rpcManager : nullptr;
}

void SessionContainer::erase(zarvo_opaque_handle handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = table_.find(handle);
    if (entry == table_.end())
        return;
    // Queued before the table lets go, so the last reference is not dropped here under the lock.
    eraseQueue_->push(entry->second);
    table_.erase(entry);
}

void SessionContainer::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : table_)
        eraseQueue_->push(entry.second);
    table_.clear();
}

void SessionContainer::cleanupThreadFunc()
{
    std::shared_ptr<ApiSession> garbage;
    // A false result from pop ends the thread.
    while (eraseQueue_->pop(garbage)) {
        ZLOG_TRACE << "Deleting session " << garbage.get() << ", sessions left to erase: " << eraseQueue_->size();
        // An exception leaving a thread's function would end the process.
        try {
            garbage->session->close();
        } catch (const std::exception& e) {
            ZLOG_ERROR << "Closing a session failed: " << e.what();
        } catch (...) {
            ZLOG_ERROR << "Closing a session failed";
        }
        // Released now, because the variable outlives the pass and would keep the closed session
        // in memory during the next pop.
        garbage.reset();
        ZLOG_TRACE << "Deleted session " << garbage.get() << ", garbage.use_count() == " << garbage.use_count();
    }
}

} // namespace zarvo
