// Fields of world state files that several processes map: every read and write of a field
// another process may change at the same time is atomic.
#pragma once

#include <atomic>

namespace kova::platform {

template <class T>
inline T loadAtomic(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <class T>
inline void storeAtomic(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

}  // namespace kova::platform
