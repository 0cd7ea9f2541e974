#include "base/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/threads_test_util.h"

namespace zarvo {
namespace {

using test::Latch;

// Widens the window in which a second constructor could start.
void slowConstruction()
{
    for (int i = 0; i < 100; ++i)
        std::this_thread::yield();
}

// Each shape gets its own counters; every test uses its own types, since an
// instance lives on between tests.
template <int Tag> struct Counts
{
    static std::atomic<int> constructed;
    static std::atomic<int> destroyed;
};
template <int Tag> std::atomic<int> Counts<Tag>::constructed{0};
template <int Tag> std::atomic<int> Counts<Tag>::destroyed{0};

// The shape of services that derive from the template, with a virtual destructor.
template <int Tag> class DerivedService : public Singleton<DerivedService<Tag>>
{
public:
    DerivedService()
    {
        slowConstruction();
        ++Counts<Tag>::constructed;
    }
    virtual ~DerivedService() { ++Counts<Tag>::destroyed; }
};

// The shape of services that the template only manages.
template <int Tag> class PlainService
{
public:
    PlainService()
    {
        slowConstruction();
        ++Counts<Tag>::constructed;
    }
    ~PlainService() { ++Counts<Tag>::destroyed; }
};

template <typename T> void raceOnFirstAccess()
{
    const int threads = 16;
    Latch go;
    std::vector<T*> seen(threads, nullptr);
    std::vector<std::thread> racers;
    for (int i = 0; i < threads; ++i)
        racers.emplace_back([&go, &seen, i] {
            go.wait();
            seen[i] = Singleton<T>::accessInstance(false);
        });
    go.open();
    for (std::thread& racer : racers)
        racer.join();
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(std::set<T*>(seen.begin(), seen.end()).size(), 1u);
}

TEST(SingletonTest, ConcurrentFirstCallsConstructOnce)
{
    raceOnFirstAccess<DerivedService<1>>();
    EXPECT_EQ(Counts<1>::constructed.load(), 1);
    EXPECT_EQ(DerivedService<1>::accessInstance(false), DerivedService<1>::accessInstance());

    raceOnFirstAccess<PlainService<2>>();
    EXPECT_EQ(Counts<2>::constructed.load(), 1);
}

TEST(SingletonTest, ResetDestroysAndTheNextCallMakesAFreshInstance)
{
    EXPECT_EQ(Singleton<DerivedService<3>>::accessInstance(true), nullptr); // nothing to destroy
    EXPECT_EQ(Counts<3>::destroyed.load(), 0);

    DerivedService<3>* first = Singleton<DerivedService<3>>::accessInstance(false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Singleton<DerivedService<3>>::accessInstance(true), nullptr);
    EXPECT_EQ(Counts<3>::destroyed.load(), 1); // through the virtual destructor
    DerivedService<3>* second = Singleton<DerivedService<3>>::accessInstance(false);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Counts<3>::constructed.load(), 2);

    ASSERT_NE(Singleton<PlainService<4>>::accessInstance(false), nullptr);
    EXPECT_EQ(Singleton<PlainService<4>>::accessInstance(true), nullptr);
    EXPECT_EQ(Counts<4>::destroyed.load(), 1);
    ASSERT_NE(Singleton<PlainService<4>>::accessInstance(false), nullptr);
    EXPECT_EQ(Counts<4>::constructed.load(), 2);
}

class FailingOnce
{
public:
    static std::atomic<int> attempts;
    FailingOnce()
    {
        if (++attempts == 1)
            throw std::runtime_error("first construction fails");
    }
};
std::atomic<int> FailingOnce::attempts{0};

TEST(SingletonTest, ThrowingConstructorLeavesNoInstanceAndIsRetried)
{
    EXPECT_THROW(Singleton<FailingOnce>::accessInstance(false), std::runtime_error);
    EXPECT_EQ(Singleton<FailingOnce>::accessInstance(true), nullptr);
    EXPECT_EQ(FailingOnce::attempts.load(), 1); // the reset found no instance to destroy
    FailingOnce* instance = Singleton<FailingOnce>::accessInstance(false);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(FailingOnce::attempts.load(), 2);
    EXPECT_EQ(Singleton<FailingOnce>::accessInstance(false), instance);
}

// A constructor may ask for another singleton while its own mutex is held.
class Outer
{
public:
    Outer() : inner(Singleton<PlainService<5>>::accessInstance(false)) {}
    PlainService<5>* inner;
};

TEST(SingletonTest, ConstructorMayUseAnotherSingleton)
{
    Outer* outer = Singleton<Outer>::accessInstance(false);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->inner, Singleton<PlainService<5>>::accessInstance(false));
}

} // namespace
} // namespace zarvo
