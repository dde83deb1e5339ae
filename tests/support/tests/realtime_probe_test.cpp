/*
 * Checks that the probe counts heap allocations and mutex locks made between its construction and
 * stop(), on the thread that armed it. The tests go through the forms of new and malloc, alignment
 * of the returned memory, a library-internal buffer, locks, other threads, disarmed stretches and
 * nested probes. Counts are compared exactly where the test controls each operation, and by bounds
 * where the standard library decides how much it allocates.
 */
#include "tests/support/realtime_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace kova::test {
namespace {

// An alignment of 64 exceeds what plain operator new guarantees on common 64-bit platforms, so
// new-expressions on this type select the std::align_val_t overloads.
struct alignas(64) Wide {
    char bytes[64];
};

// Stored through a volatile pointer so the compiler keeps each allocation.
void* volatile sink = nullptr;

struct AllocationCase {
    const char* name;
    // Marks the cases that call the C allocator directly; their expected count depends on whether
    // this build's probe can see malloc.
    bool viaMalloc;
    std::function<void()> run;
};

TEST(RealtimeProbe, CountsEveryAllocationFormOnce) {
    const AllocationCase cases[] = {
        {"new", false, [] { sink = new int(1); delete static_cast<int*>(sink); }},
        {"new[]", false, [] { sink = new int[4]; delete[] static_cast<int*>(sink); }},
        {"nothrow new", false, [] { sink = new (std::nothrow) int(1); delete static_cast<int*>(sink); }},
        {"nothrow new[]", false, [] { sink = new (std::nothrow) int[4]; delete[] static_cast<int*>(sink); }},
        {"aligned new", false, [] { sink = new Wide; delete static_cast<Wide*>(sink); }},
        {"aligned new[]", false, [] { sink = new Wide[3]; delete[] static_cast<Wide*>(sink); }},
        {"aligned nothrow new", false, [] { sink = new (std::nothrow) Wide; delete static_cast<Wide*>(sink); }},
        {"aligned nothrow new[]", false,
         [] { sink = new (std::nothrow) Wide[3]; delete[] static_cast<Wide*>(sink); }},
        {"operator new (nothrow) / delete (nothrow)", false,
         [] {
             sink = ::operator new(24, std::nothrow);
             ::operator delete(sink, std::nothrow);
         }},
        {"operator new (aligned, nothrow) / delete (aligned, nothrow)", false,
         [] {
             sink = ::operator new(24, std::align_val_t{128}, std::nothrow);
             ::operator delete(sink, std::align_val_t{128}, std::nothrow);
         }},
        {"sized delete", false,
         [] {
             sink = ::operator new(40);
             ::operator delete(sink, std::size_t{40});
         }},
        {"sized aligned delete", false,
         [] {
             sink = ::operator new(40, std::align_val_t{256});
             ::operator delete(sink, std::size_t{40}, std::align_val_t{256});
         }},
        {"malloc", true, [] { sink = std::malloc(16); std::free(sink); }},
        {"calloc", true, [] { sink = std::calloc(4, 4); std::free(sink); }},
        {"realloc", true, [] { sink = std::realloc(nullptr, 16); std::free(sink); }},
    };
    for (const AllocationCase& c : cases) {
        // A new probe per case starts from zero, so a form that is missed or counted twice cannot
        // be hidden by its neighbours.
        RealtimeProbe probe;
        c.run();
        // The condition groups as (!viaMalloc || realtimeProbeSeesMalloc()): a new form expects 1
        // in any build, while malloc expects 1 if the probe sees it and 0 if not.
        const std::size_t expected = !c.viaMalloc || realtimeProbeSeesMalloc() ? 1u : 0u;
        EXPECT_EQ(probe.stop().allocations, expected) << c.name;
    }
}

TEST(RealtimeProbe, AlignedAllocationsAreAligned) {
    Wide* w = new Wide;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w) % alignof(Wide), 0u);
    delete w;
    // Eight bytes at a 4096-byte boundary: a small request would rarely land there by chance, so
    // an ignored alignment argument shows up. The nothrow form may return null, hence the
    // assertion before the address is tested.
    void* p = ::operator new(8, std::align_val_t{4096}, std::nothrow);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096u, 0u);
    ::operator delete(p, std::align_val_t{4096});
}

// std::stable_sort takes its buffer with nothrow new: it must pair with this delete.
TEST(RealtimeProbe, StableSortBufferIsCounted) {
    std::vector<int> values(1000);
    // Scrambles the input without randomness: the values begin 0, 919, 838, and because 7919 and
    // 1000 share no factor each of 0 to 999 occurs once. The vector is filled before the probe is
    // armed, so its own storage is not counted.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>((i * 7919u) % 1000u);
    RealtimeProbe probe;
    std::stable_sort(values.begin(), values.end());
    EXPECT_GE(probe.stop().allocations, 1u);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

TEST(RealtimeProbe, CountsMutexLocks) {
    std::mutex m;
    RealtimeProbe probe;
    m.lock();
    m.unlock();
    { std::lock_guard<std::mutex> guard(m); }
    const RealtimeCounts counts = probe.stop();
    // One lock comes from the direct call and one from the guard; unlocking adds nothing.
    EXPECT_EQ(counts.locks, 2u);
    EXPECT_EQ(counts.allocations, 0u);
}

TEST(RealtimeProbe, CountsOnlyTheArmingThread) {
    RealtimeProbe probe;
    auto* v = new std::vector<int>(16);
    delete v;
    // Two allocations: the vector object itself and its buffer of 16 ints.
    EXPECT_EQ(probe.allocations(), 2u);
    std::mutex m;
    std::thread other([&m] {
        for (int i = 0; i < 100; ++i) {
            sink = new int(i);
            delete static_cast<int*>(sink);
            std::lock_guard<std::mutex> guard(m);
        }
    });
    // Joining first ensures the worker has done all its 100 rounds, so counting them would push
    // the totals well past the bound of 20.
    other.join();
    // Starting the thread allocates here; the worker's hundred allocations and locks are not counted.
    EXPECT_LT(probe.allocations(), 20u);
    EXPECT_LT(probe.locks(), 20u);
}

TEST(RealtimeProbe, NothingCountedWhileDisarmed) {
    { RealtimeProbe before; }
    // This allocation falls between two probes: the first has already been destroyed and the
    // second must not inherit the count.
    sink = new int(1);
    delete static_cast<int*>(sink);
    RealtimeProbe probe;
    EXPECT_EQ(probe.stop().allocations, 0u);
}

TEST(RealtimeProbe, StopFreezesAndProbesNest) {
    RealtimeProbe outer;
    sink = new int(1);
    delete static_cast<int*>(sink);
    RealtimeCounts inner;
    {
        RealtimeProbe probe;
        sink = new int(2);
        delete static_cast<int*>(sink);
        inner = probe.stop();
        sink = new int(3);  // after stop: the inner probe keeps its count
        delete static_cast<int*>(sink);
        EXPECT_EQ(probe.allocations(), 1u);
    }
    EXPECT_EQ(inner.allocations, 1u);
    // The outer probe sees all three allocations, values 1, 2 and 3, including the one made after
    // the inner probe stopped; the inner one holds at 1.
    EXPECT_EQ(outer.stop().allocations, 3u);
}

}  // namespace
}  // namespace kova::test
