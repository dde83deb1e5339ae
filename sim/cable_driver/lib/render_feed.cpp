/*
 * Derives the feed socket's name from a 64-bit FNV-1a hash of the world's root path, so processes
 * that share a root arrive at the same name.
 */
#include "sim/cable_driver/lib/render_feed.h"

#include <cstdint>
#include <cstdio>

#include "kova/platform/world.h"

namespace kova::sim {

std::string renderFeedSocketName() {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : platform::simRoot()) {
        // The cast keeps a char with its high bit set from being sign-extended over the upper bits
        // of the hash.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    char text[64];
    std::snprintf(text, sizeof text, "kova-sim-%016llx-cable-feed", static_cast<unsigned long long>(h));
    return text;
}

}  // namespace kova::sim
