// Interlocked access to the shared integer fields of a cable header. The ring protocols
// take the accessor as a template argument so that tests can interpose on single field
// operations; production code uses SharedFields, which compiles to plain atomics.
#pragma once

#include <cstdint>

#include "kova/platform/interlocked.h"

namespace kova {

// Gives typed atomic access to 32-bit and 64-bit integer fields by casting their addresses to the
// signed types that the Interlocked functions take. Overloads pick the width and signedness from
// the field's own type, so a ring protocol uses the same names for each field. The struct has no
// state, and each call is atomic for its one field only; fields that must agree with each other
// need an order kept by the caller. Fields must be naturally aligned.
struct SharedFields {
    static std::uint32_t load(const std::uint32_t& field) {
        return static_cast<std::uint32_t>(
            platform::InterlockedRead(reinterpret_cast<const volatile platform::LONG*>(&field)));
    }
    static std::int64_t load(const std::int64_t& field) {
        return platform::InterlockedRead64(reinterpret_cast<const volatile platform::LONG64*>(&field));
    }
    static std::uint64_t load(const std::uint64_t& field) {
        return static_cast<std::uint64_t>(
            platform::InterlockedRead64(reinterpret_cast<const volatile platform::LONG64*>(&field)));
    }
    static void exchange(std::uint32_t& field, std::uint32_t value) {
        // The previous value is dropped, so this serves as an atomic store.
        platform::InterlockedExchange(reinterpret_cast<volatile platform::LONG*>(&field),
                                      static_cast<platform::LONG>(value));
    }
    static void exchange(std::int64_t& field, std::int64_t value) {
        platform::InterlockedExchange64(reinterpret_cast<volatile platform::LONG64*>(&field), value);
    }
    static void exchange(std::uint64_t& field, std::uint64_t value) {
        platform::InterlockedExchange64(reinterpret_cast<volatile platform::LONG64*>(&field),
                                        static_cast<platform::LONG64>(value));
    }
    static bool compareExchange(std::uint32_t& field, std::uint32_t expected, std::uint32_t desired) {
        // The call returns the value found before the swap, so equality with `expected` means the
        // swap happened. Callers get only true or false and must load again before retrying.
        return platform::InterlockedCompareExchange(reinterpret_cast<volatile platform::LONG*>(&field),
                                                    static_cast<platform::LONG>(desired),
                                                    static_cast<platform::LONG>(expected)) ==
               static_cast<platform::LONG>(expected);
    }
    static bool compareExchange(std::int64_t& field, std::int64_t expected, std::int64_t desired) {
        return platform::InterlockedCompareExchange64(reinterpret_cast<volatile platform::LONG64*>(&field), desired,
                                                      expected) == expected;
    }
    static void increment(std::uint64_t& field) {
        // The new value is not returned; a separate load may already see later increments.
        platform::InterlockedIncrement64(reinterpret_cast<volatile platform::LONG64*>(&field));
    }
};

}  // namespace kova
