// A hint that the render thread will soon read the cache line holding `address`: what a node
// touches has gone cold since the last period, and loads issued while other work runs miss
// less. No fault is raised for any address.
#pragma once

namespace kova {

inline void prefetchLine(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

}  // namespace kova
