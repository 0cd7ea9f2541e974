// A named, owning set of named threads that are joined and interrupted
// together and deleted with the group. A group whose construction failed is
// inert: it ignores every call and answers 0 or false.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

namespace zarvo {

class ZarvoBasicThread;
class ZarvoThreadGroupImpl;

class ZarvoThreadGroup
{
public:
    explicit ZarvoThreadGroup(const std::string& name);
    // Deletes every thread object still in the group; running threads are detached.
    ~ZarvoThreadGroup();
    ZarvoThreadGroup(const ZarvoThreadGroup&) = delete;
    ZarvoThreadGroup& operator=(const ZarvoThreadGroup&) = delete;

    // The group takes ownership; each object is added at most once.
    void add_thread(ZarvoBasicThread* thrd);
    // The object is not deleted and belongs to the caller again.
    void remove_thread(ZarvoBasicThread* thrd);
    void remove_thread(const char* name);

    bool is_thread_in(const ZarvoBasicThread* thrd) const;
    bool is_thread_in(const char* name) const;
    bool is_thread_in(const boost::thread* thrd) const;

    // Joins every joinable thread, then deletes the thread objects that were
    // in the group when it began. A thread of the group must not call it.
    void join_all();
    void interrupt_all();

    size_t size() const;
    size_t count_running_threads() const;
    bool is_inside_blocking_operation() const;

    // The thread objects of the members, read under the shared lock; lets the
    // registry print the group without holding its own mutex meanwhile.
    std::vector<const boost::thread*> thread_objects() const;

    std::ostream& print(std::ostream& os) const;

private:
    void reportFailure(const std::string& what) const;

    std::unique_ptr<ZarvoThreadGroupImpl> impl_;
    std::string name_;
};

std::ostream& operator<<(std::ostream& os, const ZarvoThreadGroup& group);

} // namespace zarvo
