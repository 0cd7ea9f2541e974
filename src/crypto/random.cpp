/*
 * Supplies random bytes and 32-bit words, all drawn through randomBytes. It asks the installed
 * generator first and the fallback second, and ends the process if both refuse, so callers have no
 * error to check. Random picks one of two implementations and owns it, and both lead to the same
 * path.
 */
#include "crypto/random.h"

#include "base/log.h"
#include "base/logstack.h"
#include "crypto/openssl_adapter.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

ZARVO_LOG_MODULE(CRYPTO);

namespace zarvo {

namespace {

bool systemRandom(uint8_t* buffer, size_t length)
{
    while (length > 0) {
        ssize_t got = getrandom(buffer, length, 0);
        // A signal can interrupt the call before it delivers anything; that is retried and not
        // counted as failure.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        // getrandom may return fewer bytes than asked for, so the loop goes on with the rest.
        buffer += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

std::atomic<RandomSource> generatorSource{&ossl::randomBytes};
std::atomic<RandomSource> fallbackSource{&systemRandom};

uint32_t drawWord()
{
    uint32_t value = 0;
    randomBytes(&value, sizeof(value));
    return value;
}

void drawBytes(void* buffer, int length)
{
    // The check comes before the cast because a negative length would turn into a huge size_t.
    if (length > 0)
        randomBytes(buffer, static_cast<size_t>(length));
}

} // namespace

void randomBytes(void* buffer, size_t length)
{
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    if (length == 0 || generatorSource.load()(bytes, length))
        return;
    ZLOG_ERROR << "Random generator failed: " << ossl::errorText() << ", trying getrandom";
    // The fallback fills the whole buffer from its start, overwriting anything the failed
    // generator left there.
    if (fallbackSource.load()(bytes, length))
        return;
    ZLOG_FATAL << "No random bytes available: getrandom failed: " << std::strerror(errno);
    logStackAndExit(__FILE__, __LINE__);
}

RandomSources installRandomSources(const RandomSources& sources)
{
    // The returned pair can be passed back to this function to restore the former sources.
    RandomSources previous{generatorSource.exchange(sources.generator),
                           fallbackSource.exchange(sources.fallback)};
    return previous;
}

// Since the library's pseudo-random call was retired both flavours draw from
// the same strong generator.
uint32_t RandomTrueImpl::operator()() { return drawWord(); }
void RandomTrueImpl::random(void* buffer, int length) { drawBytes(buffer, length); }
uint32_t PseudoRandomImpl::operator()() { return drawWord(); }
void PseudoRandomImpl::random(void* buffer, int length) { drawBytes(buffer, length); }

Random::Random(bool trueRandom)
    : impl_(trueRandom ? static_cast<RandomImpl*>(new RandomTrueImpl)
                       : static_cast<RandomImpl*>(new PseudoRandomImpl))
{
}

Random::~Random() { delete impl_; }

} // namespace zarvo
