// The C API's back ends, one of each type per process, made on first use
// and dropped by shutdown. A call keeps its own reference, so a back end
// lives until the last call that uses it returns.
#pragma once

#include <memory>
#include <mutex>

namespace zarvo {

template <typename T> class ZarvoClientApiSingleton
{
public:
    // reset: drop the instance (destroyed here unless a call still holds it)
    // and return an empty reference.
    static std::shared_ptr<T> accessInstance(bool reset)
    {
        static std::mutex mutex;
        static std::shared_ptr<T> instance;

        std::lock_guard<std::mutex> lock(mutex);
        if (reset)
            instance.reset();
        else if (!instance)
            instance = std::make_shared<T>();
        return instance;
    }
};

} // namespace zarvo
