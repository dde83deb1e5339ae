// Counts heap allocations and mutex locks made by the current thread while armed, to
// check that render-thread code paths neither allocate nor lock.
//
// Include it anywhere for the API; exactly one translation unit of a test binary defines
// KOVA_REALTIME_PROBE_DEFINE before including it, which replaces the global operator new
// and interposes pthread_mutex_lock for that binary.
#pragma once

#include <cstddef>

namespace kova::test {

struct RealtimeCounts {
    std::size_t allocations = 0;
    std::size_t locks = 0;
};

void armRealtimeProbe();
RealtimeCounts disarmRealtimeProbe();

// Arms on construction; counts() disarms and reports.
class RealtimeProbeScope {
public:
    RealtimeProbeScope() { armRealtimeProbe(); }
    ~RealtimeProbeScope() {
        if (!done_) disarmRealtimeProbe();
    }
    RealtimeProbeScope(const RealtimeProbeScope&) = delete;
    RealtimeProbeScope& operator=(const RealtimeProbeScope&) = delete;
    RealtimeCounts counts() {
        done_ = true;
        return disarmRealtimeProbe();
    }

private:
    bool done_ = false;
};

}  // namespace kova::test

#ifdef KOVA_REALTIME_PROBE_DEFINE

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kova::test {
namespace {
thread_local bool probeArmed = false;
thread_local RealtimeCounts probeCounts;

void* countedAlloc(std::size_t size) {
    if (probeArmed) ++probeCounts.allocations;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
    if (probeArmed) ++probeCounts.allocations;
    const std::size_t a = static_cast<std::size_t>(align);
    const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
    void* p = std::aligned_alloc(a, rounded);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

using MutexLockFn = int (*)(pthread_mutex_t*);
std::atomic<MutexLockFn> realMutexLockFn{nullptr};
// No function-local static: its guard could itself lock while we resolve.
MutexLockFn realMutexLock() {
    MutexLockFn fn = realMutexLockFn.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        fn = reinterpret_cast<MutexLockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        realMutexLockFn.store(fn, std::memory_order_relaxed);
    }
    return fn;
}
}  // namespace

void armRealtimeProbe() {
    (void)realMutexLock();
    probeCounts = RealtimeCounts{};
    probeArmed = true;
}

RealtimeCounts disarmRealtimeProbe() {
    probeArmed = false;
    return probeCounts;
}

}  // namespace kova::test

void* operator new(std::size_t size) { return kova::test::countedAlloc(size); }
void* operator new[](std::size_t size) { return kova::test::countedAlloc(size); }
void* operator new(std::size_t size, std::align_val_t align) { return kova::test::countedAlignedAlloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return kova::test::countedAlignedAlloc(size, align); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return kova::test::countedAlloc(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return kova::test::countedAlloc(size); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (kova::test::probeArmed) ++kova::test::probeCounts.locks;
    return kova::test::realMutexLock()(mutex);
}

#endif  // KOVA_REALTIME_PROBE_DEFINE
