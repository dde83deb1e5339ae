// The replacement allocators and the lock interposer behind RealtimeProbe. They live in
// the same object as the probe's functions, so a binary that uses the probe always gets them.
#include "tests/support/realtime_probe.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kova::test {
namespace {

// Plain thread-locals (no constructors): they are touched from inside malloc.
thread_local int armedDepth = 0;
// These totals only grow and are not reset when a probe starts or stops. Each probe remembers
// where it began and subtracts, which is what lets probes nest on one thread.
thread_local std::size_t allocationCount = 0;
thread_local std::size_t lockCount = 0;
thread_local std::size_t byteCount = 0;

using MutexLockFn = int (*)(pthread_mutex_t*);
// Relaxed ordering is enough: the pointer publishes no other data, and two threads resolving at
// once store the same address.
std::atomic<MutexLockFn> realMutexLockFn{nullptr};
// No function-local static: its guard could itself lock while we resolve.
MutexLockFn realMutexLock() {
    MutexLockFn fn = realMutexLockFn.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        // RTLD_NEXT looks past this object, to the definition the interposer below hides. An
        // ordinary lookup could return the interposer itself, which would then call itself without
        // end.
        fn = reinterpret_cast<MutexLockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        realMutexLockFn.store(fn, std::memory_order_relaxed);
    }
    return fn;
}

RealtimeCounts current() { return RealtimeCounts{allocationCount, lockCount, byteCount}; }

// Runs before the allocation is attempted, so a request that then fails is counted too.
void noteAllocation(std::size_t bytes) {
    if (armedDepth > 0) {
        ++allocationCount;
        byteCount += bytes;
    }
}

void noteLock() {
    if (armedDepth > 0) ++lockCount;
}

}  // namespace

RealtimeProbe::RealtimeProbe() {
    (void)realMutexLock();  // resolve before arming: dlsym may allocate
    // The snapshot comes before arming. If an outer probe has seen 2 allocations when an inner one
    // starts, one more allocation gives 1 for the inner and 3 for the outer.
    start_ = current();
    ++armedDepth;
}

RealtimeProbe::~RealtimeProbe() { (void)stop(); }

// Must run on the thread that built the probe, since the depth and totals are thread-local. The
// stopped_ check keeps the destructor from lowering the depth a second time after an explicit
// stop(), which would disarm an enclosing probe.
RealtimeCounts RealtimeProbe::stop() {
    if (!stopped_) {
        // Read before stopped_ is set: from then on counts() returns final_ itself.
        final_ = counts();
        stopped_ = true;
        --armedDepth;
    }
    return final_;
}

RealtimeCounts RealtimeProbe::counts() const {
    if (stopped_) return final_;
    const RealtimeCounts now = current();
    return RealtimeCounts{now.allocations - start_.allocations, now.locks - start_.locks, now.bytes - start_.bytes};
}

#if defined(KOVA_SANITIZED)
bool realtimeProbeSeesMalloc() { return false; }
#else
bool realtimeProbeSeesMalloc() { return true; }
#endif

}  // namespace kova::test

#if defined(KOVA_SANITIZED)
namespace {
void* rawMalloc(std::size_t size) { return std::malloc(size); }
}  // namespace
#else
extern "C" {
// The C library's own entry points. Calling malloc by name from the replacements would come
// straight back into them.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);

void* malloc(std::size_t size) noexcept {
    kova::test::noteAllocation(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    kova::test::noteAllocation(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) noexcept {
    // Counts the whole new size, not the growth: resizing 100 bytes to 150 adds one allocation and
    // 150 bytes.
    kova::test::noteAllocation(size);
    return __libc_realloc(pointer, size);
}
}
namespace {
// operator new counts itself; it must not count again through malloc.
void* rawMalloc(std::size_t size) { return __libc_malloc(size); }
}  // namespace
#endif

namespace {
void* countedNew(std::size_t size) {
    kova::test::noteAllocation(size);
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a pointer. The note above still records 0 bytes.
    void* p = rawMalloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* countedAlignedNew(std::size_t size, std::align_val_t align) {
    kova::test::noteAllocation(size);
    const auto a = static_cast<std::size_t>(align);
    // Rounds the size up to a multiple of the alignment, as aligned_alloc traditionally requires:
    // 100 bytes at alignment 64 become (100 + 63) / 64 * 64 = 128. The count keeps the 100 asked
    // for.
    void* p = std::aligned_alloc(a, ((size == 0 ? 1 : size) + a - 1) / a * a);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// Reuses the throwing form, so counting and zero sizes behave alike. The exception must be caught
// here, because leaving a noexcept function would end the process.
void* countedNewNoThrow(std::size_t size) noexcept {
    try {
        return countedNew(size);
    } catch (...) {
        return nullptr;
    }
}
void* countedAlignedNewNoThrow(std::size_t size, std::align_val_t align) noexcept {
    try {
        return countedAlignedNew(size, align);
    } catch (...) {
        return nullptr;
    }
}
}  // namespace

// Every form, so no allocation pairs a sanitizer's operator new with this free.
void* operator new(std::size_t size) { return countedNew(size); }
void* operator new[](std::size_t size) { return countedNew(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedNewNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedNewNoThrow(size); }
void* operator new(std::size_t size, std::align_val_t align) { return countedAlignedNew(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return countedAlignedNew(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return countedAlignedNewNoThrow(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return countedAlignedNewNoThrow(size, align);
}
// Every delete form can use free, because the memory comes from either malloc or aligned_alloc.
// Size and alignment are not needed, and releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

// Counts the request before taking the lock, contended or not, and passes the real function's
// result through.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    kova::test::noteLock();
    return kova::test::realMutexLock()(mutex);
}
