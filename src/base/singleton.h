// Process-wide services made on first use: Singleton<T>::accessInstance(false)
// returns the one instance of T, creating it under a per-T mutex; with true it
// destroys the instance. T may derive from Singleton<T> (then with a virtual
// destructor) or be managed without deriving from it.
#pragma once

#include <mutex>

#include <boost/core/noncopyable.hpp>

namespace zarvo {

template <typename T> class Singleton : private boost::noncopyable
{
public:
    // T's constructor runs with the mutex held, so it must not ask for its own
    // singleton. A throwing constructor leaves no instance; the next call
    // tries again. A caller that resets must know that nobody still uses it.
    static T* accessInstance(bool reset = false)
    {
        static std::mutex mutex_;
        static T* instance_ = nullptr;

        std::lock_guard<std::mutex> lock(mutex_);
        if (reset) {
            delete instance_;
            instance_ = nullptr;
            return nullptr;
        }
        if (!instance_)
            instance_ = new T();
        return instance_;
    }

protected:
    Singleton() = default;
    ~Singleton() = default;
};

} // namespace zarvo
