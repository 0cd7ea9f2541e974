// An asynchronous resolve whose failure to start reaches its handler too.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <tuple>

namespace zarvo {

// resolver.async_resolve(args...), the last argument the handler. Asio
// starts a thread of its own for the first resolve of an io context, and
// where the system gives no thread, async_resolve throws: the handler then
// gets that error, posted, and no results, as for any failed resolve.
template <typename Resolver, typename... Args> void asyncResolve(Resolver& resolver, Args&&... args)
{
    constexpr std::size_t handlerIndex = sizeof...(Args) - 1;
    // Passed on as lvalues, the arguments are copied: the handler stays here
    // for the failure.
    try {
        resolver.async_resolve(args...);
    } catch (const boost::system::system_error& e) {
        boost::asio::post(resolver.get_executor(),
                          [handler = std::get<handlerIndex>(std::tie(args...)), error = e.code()]() mutable {
                              handler(error, typename Resolver::results_type());
                          });
    }
}

} // namespace zarvo
