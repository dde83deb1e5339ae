// Counts heap allocations (and, in builds without a sanitizer, mutex locks) made by the
// current thread while armed, to check that audio-thread code neither allocates nor locks.
// Sanitizers own the lock functions, so lock counting is off there.
//
// Exactly one translation unit of the test binary defines KOVA_REALTIME_COUNTS_DEFINE
// before including this header.
#pragma once

#include <cstddef>

namespace kova::test {

// What one armed stretch of one thread added up to; arming starts again from zero.
struct RealtimeCounts {
    std::size_t allocations = 0;
    std::size_t locks = 0;
};

// Call this just before the code under test and disarm on the same thread, since both the flag and
// the counts belong to the calling thread.
void armRealtimeCounts();
RealtimeCounts disarmRealtimeCounts();
// Lets a test leave out its lock check in builds where the lock count would stay 0 whatever the
// code does.
bool realtimeCountsSeeLocks();

}  // namespace kova::test

#ifdef KOVA_REALTIME_COUNTS_DEFINE

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kova::test {
namespace {
thread_local bool countsArmed = false;
thread_local RealtimeCounts counts;

void* countedAlloc(std::size_t size) {
    // Counted before the attempt, so a failed allocation counts as well.
    if (countsArmed) ++counts.allocations;
    // malloc may return null for a size of 0, which would be taken for exhausted memory, so at
    // least one byte is requested.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
    if (countsArmed) ++counts.allocations;
    const std::size_t a = static_cast<std::size_t>(align);
    // The size is rounded up to a multiple of the alignment: 40 bytes at alignment 32 become (40 +
    // 31) / 32 * 32 = 64.
    void* p = std::aligned_alloc(a, ((size == 0 ? 1 : size) + a - 1) / a * a);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

#if !defined(KOVA_SANITIZED)
using MutexLockFn = int (*)(pthread_mutex_t*);
std::atomic<MutexLockFn> realLockFn{nullptr};
// Two threads may both find the cache empty and look the function up; they store the same pointer,
// so relaxed order is enough.
MutexLockFn realLock() {
    MutexLockFn fn = realLockFn.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        fn = reinterpret_cast<MutexLockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        realLockFn.store(fn, std::memory_order_relaxed);
    }
    return fn;
}
#endif
}  // namespace

// The real lock function is looked up before the flag is set, so that the lookup's own locks or
// allocations are not counted.
void armRealtimeCounts() {
#if !defined(KOVA_SANITIZED)
    (void)realLock();
#endif
    counts = RealtimeCounts{};
    countsArmed = true;
}

RealtimeCounts disarmRealtimeCounts() {
    countsArmed = false;
    return counts;
}

#if defined(KOVA_SANITIZED)
bool realtimeCountsSeeLocks() { return false; }
#else
bool realtimeCountsSeeLocks() { return true; }
#endif

}  // namespace kova::test

void* operator new(std::size_t size) { return kova::test::countedAlloc(size); }
void* operator new[](std::size_t size) { return kova::test::countedAlloc(size); }
void* operator new(std::size_t size, std::align_val_t align) { return kova::test::countedAlignedAlloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return kova::test::countedAlignedAlloc(size, align); }
// The nothrow forms must report failure as null, so the exception from the shared helper ends
// here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return kova::test::countedAlloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return kova::test::countedAlloc(size);
    } catch (...) {
        return nullptr;
    }
}
// Every form frees with std::free, which accepts blocks from both malloc and aligned_alloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#if !defined(KOVA_SANITIZED)
// Takes the place of the library's function for the test binary, then forwards to the next
// definition; calling pthread_mutex_lock by name here would recurse.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (kova::test::countsArmed) ++kova::test::counts.locks;
    return kova::test::realLock()(mutex);
}
#endif

#endif  // KOVA_REALTIME_COUNTS_DEFINE
