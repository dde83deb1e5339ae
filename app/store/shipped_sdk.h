// The size and SHA-256 of the SDK library the store edition ships, pinned when it is built.
// They come from the build's signed SDK, which differs in every build: only shipped_sdk.cpp
// sees them, so that the loader compiles to the same object in a clone in another folder.
#pragma once

#include <array>
#include <cstdint>

namespace kova::steam {

struct ShippedSdk {
    std::uint64_t size;
    std::array<std::uint8_t, 32> sha256;
};

const ShippedSdk& shippedSdk();

}  // namespace kova::steam
