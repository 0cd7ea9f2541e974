// Random numbers for the whole client: the strong generator (keys, nonces)
// and the pseudo-random flavour (ids, jitter), both over the crypto library.
#pragma once

#include <boost/noncopyable.hpp>

#include <cstddef>
#include <cstdint>

namespace zarvo {

class RandomImpl : private boost::noncopyable
{
public:
    virtual ~RandomImpl() = default;
    virtual uint32_t operator()() = 0;
    virtual void random(void* buffer, int length) = 0;
};

class RandomTrueImpl : public RandomImpl
{
public:
    uint32_t operator()() override;
    void random(void* buffer, int length) override;
};

class PseudoRandomImpl : public RandomImpl
{
public:
    uint32_t operator()() override;
    void random(void* buffer, int length) override;
};

class Random
{
public:
    explicit Random(bool trueRandom);
    ~Random();
    Random(const Random&) = delete;
    Random& operator=(const Random&) = delete;

    // 32 random bits in host byte order.
    uint32_t operator()() { return (*impl_)(); }
    // Fills length bytes; a length of 0 or below writes nothing.
    void random(void* buffer, int length) { impl_->random(buffer, length); }

private:
    RandomImpl* impl_;
};

// Fills the buffer from the strong generator. When the generator fails the
// system's getrandom is tried once; when that fails too the process ends
// (fatal line, stack dump, exit status 1): unfilled bytes are never handed out.
void randomBytes(void* buffer, size_t length);

// The two byte sources behind randomBytes, replaceable so that tests can make
// them fail. Each returns true when it filled the whole buffer.
typedef bool (*RandomSource)(uint8_t* buffer, size_t length);
struct RandomSources
{
    RandomSource generator;
    RandomSource fallback;
};
// Installs the sources and returns the ones installed before.
RandomSources installRandomSources(const RandomSources& sources);

} // namespace zarvo
