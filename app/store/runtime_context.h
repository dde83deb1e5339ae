// Which edition is running and what it allows: the small value the store runtime hands to
// any thread, and the rules that derive it, share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova::steam {

enum class RuntimeKind : std::uint32_t { unresolved = 0, standalone = 1, steam = 2, steam_unavailable = 3 };

// A 12-byte value: the kind, four one-byte flags around one reserved byte (always 0), padding.
struct RuntimeContext {
    RuntimeKind kind = RuntimeKind::standalone;
    bool steamManaged = false;  // the engine and the maintenance marker live under Program Files\KOVA
    bool steamAvailable = false;
    bool updaterAllowed = true;
    std::uint8_t reserved = 0;
    bool cloudAllowed = false;

    constexpr RuntimeContext() = default;
    // The reserved byte is never given: a positional list names the four flags only.
    constexpr RuntimeContext(RuntimeKind kind_, bool managed, bool available, bool updater, bool cloud)
        : kind(kind_), steamManaged(managed), steamAvailable(available), updaterAllowed(updater), cloudAllowed(cloud) {}
};
static_assert(sizeof(RuntimeContext) == 12 && offsetof(RuntimeContext, cloudAllowed) == 8);

}  // namespace kova::steam
