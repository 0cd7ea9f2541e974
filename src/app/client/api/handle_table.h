// The C API's handle tables: opaque handles mapped to the objects behind
// them, under one lock that no caller holds while it uses an object.
#pragma once

#include <map>
#include <memory>
#include <mutex>

namespace zarvo {

template <typename Handle, typename T> class HandleTable
{
public:
    typedef std::map<Handle, std::shared_ptr<T>> Entries;

    // Replaces any entry of the handle.
    void store(Handle handle, const std::shared_ptr<T>& object)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[handle] = object;
    }
    // Stores under the first handle that draw() gives which is neither null nor in use.
    template <typename Draw> Handle storeUnderNewHandle(const std::shared_ptr<T>& object, Draw draw)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Handle handle = nullptr;
        while (handle == nullptr || entries_.count(handle) != 0)
            handle = draw();
        entries_[handle] = object;
        return handle;
    }
    // Empty for an unknown handle.
    std::shared_ptr<T> lookup(Handle handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(handle);
        return found == entries_.end() ? nullptr : found->second;
    }
    // The removed object, or empty.
    std::shared_ptr<T> erase(Handle handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(handle);
        if (found == entries_.end())
            return nullptr;
        std::shared_ptr<T> object = std::move(found->second);
        entries_.erase(found);
        return object;
    }
    // Every entry, moved out: the caller drops them outside the lock.
    Entries takeAll()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entries all;
        all.swap(entries_);
        return all;
    }

private:
    std::mutex mutex_;
    Entries entries_;
};

} // namespace zarvo
