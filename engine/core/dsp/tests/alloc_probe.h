// Counts heap allocations made by the current thread while armed: C++ operator new always,
// and malloc/calloc/realloc too (the C libraries) when the binary is not sanitized.
//
// Include it anywhere for the API; exactly one translation unit of a test binary defines
// KOVA_ALLOC_PROBE_DEFINE before including it, which replaces the allocators for that binary.
#pragma once

#include <cstddef>

namespace kova::test {

// Restarts the calling thread's count at zero, so arming again discards what was counted before.
void armAllocProbe();
// Stops counting and returns the total, which stays readable until the next arming.
std::size_t disarmAllocProbe();
// False in sanitized builds, where the sanitizer owns malloc.
bool allocProbeSeesMalloc();

// Arms the probe for its lifetime on the constructing thread and must be read there. Scopes do not
// nest: an inner one resets the outer count and disarms it when it ends.
class AllocProbeScope {
public:
    AllocProbeScope() { armAllocProbe(); }
    ~AllocProbeScope() {
        if (!done_) disarmAllocProbe();
    }
    AllocProbeScope(const AllocProbeScope&) = delete;
    AllocProbeScope& operator=(const AllocProbeScope&) = delete;
    std::size_t allocations() {
        // Keeps the destructor from disarming a probe that was armed again after this read.
        done_ = true;
        return disarmAllocProbe();
    }

private:
    bool done_ = false;
};

}  // namespace kova::test

#ifdef KOVA_ALLOC_PROBE_DEFINE

#include <cstdlib>
#include <new>

namespace kova::test {
namespace {
// Thread-local, so other threads neither count nor disturb the total. The constant initialisers
// mean that no constructor has to run inside malloc.
thread_local bool armed = false;
thread_local std::size_t counted = 0;
}  // namespace

void armAllocProbe() {
    counted = 0;
    armed = true;
}

std::size_t disarmAllocProbe() {
    armed = false;
    return counted;
}

// Runs inside the allocators, so it must not allocate itself.
void noteAllocation() {
    if (armed) ++counted;
}

#if defined(KOVA_SANITIZED)
bool allocProbeSeesMalloc() { return false; }
#else
bool allocProbeSeesMalloc() { return true; }
#endif

}  // namespace kova::test

#if !defined(KOVA_SANITIZED)
extern "C" {
// glibc's own entry points. The replacements below forward to these because calling malloc by name
// would recurse.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);

void* malloc(std::size_t size) {
    kova::test::noteAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    kova::test::noteAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    kova::test::noteAllocation();
    return __libc_realloc(pointer, size);
}
}
#endif

namespace {
void* countedNew(std::size_t size) {
    kova::test::noteAllocation();
    // Asks for at least one byte, since malloc(0) may return null while operator new must not.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* countedAlignedNew(std::size_t size, std::align_val_t align) {
    kova::test::noteAllocation();
    const auto a = static_cast<std::size_t>(align);
    // The size is rounded up to a multiple of the alignment: 20 bytes at 16 become (20 + 15) / 16
    // * 16 = 32.
    void* p = std::aligned_alloc(a, ((size == 0 ? 1 : size) + a - 1) / a * a);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return countedNew(size); }
void* operator new[](std::size_t size) { return countedNew(size); }
void* operator new(std::size_t size, std::align_val_t align) { return countedAlignedNew(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return countedAlignedNew(size, align); }
// Turns the exception of the shared helper into the null result this form promises.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedNew(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedNew(size);
    } catch (...) {
        return nullptr;
    }
}
// Every form of new here gets its memory from malloc or aligned_alloc, so free suits each form of
// delete, aligned ones included.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#endif  // KOVA_ALLOC_PROBE_DEFINE
