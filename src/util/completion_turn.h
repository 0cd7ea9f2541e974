// Completions that a handler brings about, run one after another on its own
// thread once it returns: a chain of operations, each started from the
// completion of the one before, then goes on on one io worker instead of
// going back through the io context for every link, where the completion
// waits behind the reactor and another worker is woken to run it.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>

namespace zarvo {

// After this many completions in one turn the rest go back to the io
// context, so that a chain that never ends leaves room for other work.
extern const std::size_t completionsPerTurn;

// Runs the completion on the io context, never inside this call. Called
// from a completion that runs in a turn on this thread, it runs in that turn
// after the ones before it; otherwise it starts a turn, deferred to the io
// context. The completions waiting behind one that throws still run, in a
// turn of their own.
void runAfterThisHandler(boost::asio::io_context& io, std::function<void()> completion);

} // namespace zarvo
