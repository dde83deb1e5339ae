// Replacement global allocation operators for this test binary: they count only while the
// calling thread has armed the counter (AllocCounterScope).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "engine/effects/tests/alloc_counter.h"

namespace {

// Both variables exist once per thread, so another thread's allocations cannot disturb a count.
// t_count is not reset; scopes work with differences.
thread_local bool t_armed = false;
thread_local std::size_t t_count = 0;

void* allocate(std::size_t size) {
    if (t_armed) ++t_count;
    // malloc(0) may return null, which the check below would mistake for running out of memory.
    if (size == 0) size = 1;
    void* p = std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (t_armed) ++t_count;
    const auto align = static_cast<std::size_t>(alignment);
    if (size == 0) size = align;
    void* p = nullptr;
    // posix_memalign refuses alignments smaller than a pointer, so with 8-byte pointers a request
    // for 4 is raised to 8. It reports failure through its return value.
    if (::posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size) != 0) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms turn the exception from allocate into null. The attempt is counted even when
// it fails.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
// free accepts memory from both malloc and posix_memalign, so all the delete forms can share it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace kova::test {

// The earlier armed state is saved so that the end of an inner scope leaves an outer one counting.
AllocCounterScope::AllocCounterScope() : start_(t_count), wasArmed_(t_armed) { t_armed = true; }
AllocCounterScope::~AllocCounterScope() { t_armed = wasArmed_; }
// Call this on the thread that built the scope, since t_count belongs to the calling thread.
std::size_t AllocCounterScope::count() const { return t_count - start_; }

}  // namespace kova::test

TEST(PluginBaseAllocCounter, CountsOnlyTheArmingThread) {
    kova::test::AllocCounterScope scope;
    auto* v = new std::vector<int>(16);
    delete v;
    // One allocation is the vector object, the other its buffer of 16 ints.
    EXPECT_EQ(scope.count(), 2u);
    std::thread other([] {
        for (int i = 0; i < 100; ++i) delete new int(i);
    });
    other.join();
    // Starting the thread allocates here; the worker's hundred allocations are not counted.
    EXPECT_LT(scope.count(), 20u);
}
