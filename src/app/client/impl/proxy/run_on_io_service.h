// Runs a function on an io service and waits for it: asio objects are not
// safe for concurrent use, so a thread outside the io service hands them
// their operations this way. Never call it from a thread of that service.
#pragma once

#include <boost/asio/post.hpp>

#include <functional>
#include <future>

namespace zarvo {

template <typename Executor> void runOnIoService(const Executor& executor, const std::function<void()>& function)
{
    std::promise<void> done;
    boost::asio::post(executor, [&function, &done] {
        function();
        done.set_value();
    });
    done.get_future().wait();
}

} // namespace zarvo
