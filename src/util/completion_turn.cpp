#include "util/completion_turn.h"

#include <boost/asio/defer.hpp>

#include <iterator>
#include <utility>
#include <vector>

namespace zarvo {

const std::size_t completionsPerTurn = 64;

namespace {

typedef std::vector<std::function<void()>> Completions;

// The completions that the handlers running in one turn on this thread have
// brought about; next is the first of them still to run.
struct CompletionTurn
{
    boost::asio::io_context& io;
    Completions waiting;
    std::size_t next;
};

thread_local CompletionTurn* currentTurn = nullptr;

void runTurn(boost::asio::io_context& io, Completions waiting);

void startTurn(boost::asio::io_context& io, Completions waiting)
{
    boost::asio::defer(io, [&io, waiting = std::move(waiting)]() mutable { runTurn(io, std::move(waiting)); });
}

void runTurn(boost::asio::io_context& io, Completions waiting)
{
    CompletionTurn turn{io, std::move(waiting), 0};
    // Also when a completion throws: what waits behind it still runs.
    struct EndOfTurn
    {
        CompletionTurn& turn;
        CompletionTurn* const outer;
        ~EndOfTurn()
        {
            currentTurn = outer;
            if (turn.next < turn.waiting.size())
                startTurn(turn.io, Completions(std::make_move_iterator(turn.waiting.begin() + turn.next),
                                               std::make_move_iterator(turn.waiting.end())));
        }
    } end{turn, currentTurn};
    currentTurn = &turn;
    for (std::size_t ran = 0; ran < completionsPerTurn && turn.next < turn.waiting.size(); ++ran) {
        // Taken out first: running it may add to the waiting ones.
        const std::function<void()> completion = std::move(turn.waiting[turn.next++]);
        completion();
    }
}

} // namespace

void runAfterThisHandler(boost::asio::io_context& io, std::function<void()> completion)
{
    if (currentTurn && &currentTurn->io == &io) {
        currentTurn->waiting.push_back(std::move(completion));
        return;
    }
    Completions waiting;
    waiting.push_back(std::move(completion));
    startTurn(io, std::move(waiting));
}

} // namespace zarvo
