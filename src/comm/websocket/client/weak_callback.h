// A websocketpp callback that holds its connection weakly. websocketpp calls
// its handlers in place, and a connection clears them from inside its own
// close and fail handlers: a weak reference makes that clearing free nothing
// that the running call still uses, and a detached connection's late
// callbacks find nothing to call.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <functional>

namespace zarvo {

template <typename... Args, typename T>
std::function<void(Args...)> weakCallback(const boost::shared_ptr<T>& object, void (T::*member)(Args...))
{
    boost::weak_ptr<T> weak = object;
    return [weak, member](Args... args) {
        if (boost::shared_ptr<T> self = weak.lock())
            ((*self).*member)(args...);
    };
}

} // namespace zarvo
