// How a hosted-state read ends and the largest parts a state file may hold; the file's reader
// and its layout's checks share them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova {

enum class StateReadKind : std::uint8_t { Ok = 0, Missing = 1, IoError = 2, Invalid = 3 };

inline constexpr std::size_t kStateMaxIdentityBytes = 262144;
inline constexpr std::size_t kStateMaxPathBytes = 262144;
inline constexpr std::uint64_t kStateMaxChunkBytes = 536870912;

}  // namespace kova
