// A completion handler that asio takes as a continuation of the handler that
// started its operation. A UDP send started on an attempt's strand mostly
// completes at once; as a continuation its completion then runs on the same
// worker once the starting handler returns, instead of waking another worker
// of the shared io service. The handler does not run on the strand.
#pragma once

#include <type_traits>
#include <utility>

namespace zarvo {

template <class Function>
struct ContinuingHandler
{
    Function function;

    template <class... Args>
    void operator()(Args&&... args)
    {
        function(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }
};

template <class Function>
ContinuingHandler<std::decay_t<Function>> continuing(Function&& function)
{
    return {std::forward<Function>(function)};
}

} // namespace zarvo
