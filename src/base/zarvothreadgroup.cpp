/*
 * Keeps a list of owned thread objects behind one shared mutex and offers it through a public
 * class that tests impl_ before each use. Calls that change, join or interrupt the group catch and
 * log whatever is thrown, so their callers see no exception. Lookups and removals pass a small
 * matcher to the inner class, which walks the list under the lock. Joining and interrupting also
 * raise an atomic counter while they run, which can be read without the lock. Printing goes
 * through the thread registry, which can ask for the members by way of thread_objects().
 */
#include "base/zarvothreadgroup.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "base/log.h"
#include "base/logstack.h"
#include "base/zarvothreadbasic.h"
#include "base/zarvothreadcache.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

// Membership changes take the lock exclusively; joins, interrupts and counts
// take it shared, so they may run side by side.
class ZarvoThreadGroupImpl
{
public:
    typedef boost::shared_lock<boost::shared_mutex> SharedLock;
    typedef boost::unique_lock<boost::shared_mutex> UniqueLock;

    // The lock is local to the body, so it is released before mutex_ itself is destroyed. Objects
    // taken out earlier by removeFirst() are no longer listed and so survive the group.
    ~ZarvoThreadGroupImpl()
    {
        UniqueLock lock(mutex_);
        closing_ = true;
        for (ZarvoBasicThread* thread : threads_)
            delete thread;
        threads_.clear();
    }

    // Appends without looking for duplicates: an object listed twice would also be deleted twice.
    // List order is the order of adding, which decides the member removeFirst() picks.
    void add(ZarvoBasicThread* thread)
    {
        UniqueLock lock(mutex_);
        if (!closing_)
            threads_.push_back(thread);
    }

    // Unlinks one match at most and deletes nothing. With two members of the same name, the one
    // added first goes and the other stays.
    template <typename Match> void removeFirst(Match match)
    {
        UniqueLock lock(mutex_);
        if (closing_)
            return;
        auto it = std::find_if(threads_.begin(), threads_.end(), match);
        if (it != threads_.end())
            threads_.erase(it);
    }

    // Takes the lock exclusively although it only reads, so it waits for a running joinAll() or
    // interruptAll() to finish.
    template <typename Match> bool containsAny(Match match)
    {
        UniqueLock lock(mutex_);
        return std::any_of(threads_.begin(), threads_.end(), match);
    }

    // Joins under upgradable (shared) ownership, then upgrades to delete
    // exactly the objects that were there when it began: a thread added
    // meanwhile is neither joined nor deleted.
    void joinAll()
    {
        // Keeps add() and removeFirst() waiting until this call ends, while shared holders can
        // still enter. A member thread that called either of them before returning would wait for
        // this lock while being waited for here, and neither would go on.
        boost::upgrade_lock<boost::shared_mutex> lock(mutex_);
        if (closing_)
            return;
        const std::vector<ZarvoBasicThread*> members(threads_.begin(), threads_.end());
        {
            // The scope ends the count before the upgrade, and also when a join throws. In that
            // case nothing has been deleted and every member is still listed.
            BlockingOperation operation(blockingOperations_);
            for (ZarvoBasicThread* thread : members) {
                if (thread->joinable())
                    thread->join();
            }
        }
        // Waits until the remaining shared holders have left, so none of them is using a thread
        // object when it is deleted. No writer gets in between, so each find() below succeeds and
        // erase() is not handed end().
        boost::upgrade_to_unique_lock<boost::shared_mutex> unique(lock);
        for (ZarvoBasicThread* thread : members) {
            threads_.erase(std::find(threads_.begin(), threads_.end(), thread));
            delete thread;
        }
    }

    void interruptAll()
    {
        // Shared ownership allows this to run while joinAll() is waiting, which is when an
        // interrupt is most useful.
        SharedLock lock(mutex_);
        if (closing_)
            return;
        BlockingOperation operation(blockingOperations_);
        for (ZarvoBasicThread* thread : threads_)
            thread->interrupt();
    }

    size_t size()
    {
        SharedLock lock(mutex_);
        return closing_ ? 0 : threads_.size();
    }

    // Asks joinable() alone, the same test joinAll() uses to decide whether to wait for a thread.
    size_t countRunning()
    {
        SharedLock lock(mutex_);
        if (closing_)
            return 0;
        return std::count_if(threads_.begin(), threads_.end(),
                             [](const ZarvoBasicThread* thread) { return thread->joinable(); });
    }

    // Takes no lock, so it can answer while others wait for the mutex. The answer may be out of
    // date as soon as it is returned.
    bool insideBlockingOperation() const { return blockingOperations_.load() != 0; }

    // The lock is gone once the list is returned and a member may then be deleted, so the pointers
    // are fit for comparing, not for dereferencing.
    std::vector<const boost::thread*> threadObjects()
    {
        SharedLock lock(mutex_);
        std::vector<const boost::thread*> objects;
        for (const ZarvoBasicThread* thread : threads_)
            objects.push_back(thread->thread_object());
        return objects;
    }

private:
    class BlockingOperation
    {
    public:
        explicit BlockingOperation(std::atomic<uint8_t>& count) : count_(count) { ++count_; }
        ~BlockingOperation() { --count_; }

    private:
        std::atomic<uint8_t>& count_;
    };

    std::list<ZarvoBasicThread*> threads_; // owned
    boost::shared_mutex mutex_;
    // Written and read only under mutex_, so it needs no atomic type.
    bool closing_ = false;
    // A count rather than a flag, because operations can overlap: an interrupt during a join takes
    // it from 0 to 1, 2, 1 and back to 0.
    std::atomic<uint8_t> blockingOperations_{0};
};

ZarvoThreadGroup::ZarvoThreadGroup(const std::string& name) : name_(name)
{
    // A failure here leaves impl_ null, which is the state every public method tests for, and the
    // constructor still completes.
    try {
        impl_.reset(new ZarvoThreadGroupImpl);
    } catch (...) {
        ZLOG_ERROR << name_ << ": construction failed";
        logStack(-1, __FILE__, __LINE__, "STACK:");
    }
}

// Defaulted here rather than in the header because unique_ptr needs the complete
// ZarvoThreadGroupImpl to delete it.
ZarvoThreadGroup::~ZarvoThreadGroup() = default;

// Meant for catch blocks, where unwinding has already released the group's lock. Streaming *this
// can lead back to thread_objects(), which takes that lock shared, so calling this with the lock
// held exclusively would block forever.
void ZarvoThreadGroup::reportFailure(const std::string& what) const
{
    ZLOG_ERROR << name_ << what;
    ZLOG_ERROR << *this;
    logStack(-1, __FILE__, __LINE__, "STACK:");
}

void ZarvoThreadGroup::add_thread(ZarvoBasicThread* thrd)
{
    if (!impl_ || !thrd)
        return;
    try {
        impl_->add(thrd);
    } catch (...) {
        reportFailure(": add_thread failed");
    }
}

void ZarvoThreadGroup::remove_thread(ZarvoBasicThread* thrd)
{
    if (!impl_ || !thrd)
        return;
    try {
        impl_->removeFirst([thrd](const ZarvoBasicThread* member) { return member == thrd; });
    } catch (...) {
        reportFailure(": remove_thread failed");
    }
}

// Nothing is returned, so the caller must already hold a pointer to the object it takes back.
void ZarvoThreadGroup::remove_thread(const char* name)
{
    if (!impl_ || !name)
        return;
    try {
        impl_->removeFirst([name](const ZarvoBasicThread* member) { return member->name() == name; });
    } catch (...) {
        reportFailure(std::string(": remove_thread (by name '") + name + "') failed");
    }
}

bool ZarvoThreadGroup::is_thread_in(const ZarvoBasicThread* thrd) const
{
    return impl_ && thrd && impl_->containsAny([thrd](const ZarvoBasicThread* member) { return member == thrd; });
}

bool ZarvoThreadGroup::is_thread_in(const char* name) const
{
    return impl_ && name && impl_->containsAny([name](const ZarvoBasicThread* member) { return member->name() == name; });
}

bool ZarvoThreadGroup::is_thread_in(const boost::thread* thrd) const
{
    return impl_ && thrd &&
           impl_->containsAny([thrd](const ZarvoBasicThread* member) { return member->thread_object() == thrd; });
}

void ZarvoThreadGroup::join_all()
{
    if (!impl_)
        return;
    try {
        impl_->joinAll();
    } catch (...) {
        reportFailure(": join_all failed");
    }
}

void ZarvoThreadGroup::interrupt_all()
{
    if (!impl_)
        return;
    try {
        impl_->interruptAll();
    } catch (...) {
        reportFailure(": interrupt_all failed");
    }
}

size_t ZarvoThreadGroup::size() const { return impl_ ? impl_->size() : 0; }

size_t ZarvoThreadGroup::count_running_threads() const { return impl_ ? impl_->countRunning() : 0; }

bool ZarvoThreadGroup::is_inside_blocking_operation() const { return impl_ && impl_->insideBlockingOperation(); }

std::vector<const boost::thread*> ZarvoThreadGroup::thread_objects() const
{
    return impl_ ? impl_->threadObjects() : std::vector<const boost::thread*>();
}

std::ostream& ZarvoThreadGroup::print(std::ostream& os) const
{
    return impl_ ? ZarvoThreadCache_PrintGroup(os, this) : os;
}

std::ostream& operator<<(std::ostream& os, const ZarvoThreadGroup& group) { return group.print(os); }

} // namespace zarvo
