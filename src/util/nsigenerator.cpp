/*
 * Hands out session-id parts by stepping one locked counter that starts at a random value. Client
 * and controller parts draw from that same counter, so each draw of either kind moves the other
 * on.
 */
#include "util/nsigenerator.h"

#include "base/log.h"

#include <openssl/rand.h>

#include <algorithm>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

uint64_t randomSeed()
{
    uint64_t seed = 0;
    int status = RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    if (status != 1) {
        ZLOG_WARN << "Rand bytes returned: " << status << ". status 1 was expected.";
    }
    return seed;
}

} // namespace

uint64_t NSIGeneratorImpl::next()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The floor is applied before the step: a counter of 5 gives 1001, while 5000 gives 5001.
    counter_ = std::max(counter_, lowestBase) + 1;
    return counter_;
}

void NSIGeneratorImpl::seed(uint64_t counter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    counter_ = counter;
}

NSIgenerator::NSIgenerator() : impl_(new NSIGeneratorImpl(randomSeed())) {}

NSIgenerator& NSIgenerator::instance()
{
    // Built on first use; the language makes this initialisation safe when several threads arrive
    // together.
    static NSIgenerator generator;
    return generator;
}

uint32_t NSIgenerator::nextPeer() { return static_cast<uint32_t>(impl_->next()); }

uint64_t NSIgenerator::nextController() { return impl_->next(); }

void NSIgenerator::init() { impl_->seed(randomSeed()); }

} // namespace zarvo
