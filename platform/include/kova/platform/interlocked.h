// Interlocked operations with full barriers, for memory shared with another process or
// the driver. Like the Windows compiler intrinsics they expand inline.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

using LONG64 = std::int64_t;

inline LONG InterlockedCompareExchange(volatile LONG* destination, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

inline LONG64 InterlockedCompareExchange64(volatile LONG64* destination, LONG64 exchange, LONG64 comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

inline LONG64 InterlockedExchange64(volatile LONG64* target, LONG64 value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// Returns the value before the addition.
inline LONG InterlockedExchangeAdd(volatile LONG* addend, LONG value) {
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

inline LONG64 InterlockedExchangeAdd64(volatile LONG64* addend, LONG64 value) {
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

// Return the value after the operation.
inline LONG InterlockedAdd(volatile LONG* addend, LONG value) {
    return __atomic_add_fetch(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAdd64(volatile LONG64* addend, LONG64 value) {
    return __atomic_add_fetch(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedIncrement(volatile LONG* addend) { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedIncrement64(volatile LONG64* addend) {
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

// A full-barrier read (on Windows: InterlockedCompareExchange(p, 0, 0), which never
// changes the value).
inline LONG InterlockedRead(const volatile LONG* source) { return __atomic_load_n(source, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedRead64(const volatile LONG64* source) {
    return __atomic_load_n(source, __ATOMIC_SEQ_CST);
}

inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

}  // namespace kova::platform
