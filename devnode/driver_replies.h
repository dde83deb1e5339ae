// The cable driver's GET_STATUS and GET_ENDPOINT_POOL replies as the helper reads and
// judges them (little-endian, buffers zero-filled before the call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devnode/devnode_types.h"

namespace kova::devnode {

constexpr std::size_t kStatusBufferBytes = 128;
constexpr std::size_t kStatusFullReplyBytes = 124;
constexpr std::size_t kPoolBufferBytes = 2804;
constexpr std::size_t kPoolEntries = 20;
constexpr std::size_t kPoolEntryBytes = 140;
constexpr std::size_t kPoolNameUnits = 64;
constexpr std::uint32_t kFirstLifecycleAbiWord = 0x1A080A;  // DriverVer 26.8.10

// An exact four-part DriverVer: digits only, each part within 32 bits, the first three
// at most 255.
bool parseExpectedDriverVer(std::u16string_view text, std::uint32_t (&parts)[4]);

// Judges a GET_STATUS reply of `returned` bytes (of the 128-byte buffer) against the
// expected DriverVer text.
CheckResult checkStatusReply(const std::uint8_t (&reply)[kStatusBufferBytes], std::uint32_t returned,
                             std::u16string_view expected);

// Decodes a GET_ENDPOINT_POOL reply of `returned` bytes (of the 2804-byte buffer) and
// validates the list.
CheckResult decodeEndpointPool(const std::uint8_t (&reply)[kPoolBufferBytes], std::uint32_t returned,
                               std::vector<EndpointPoolEntry>& entries);

CheckResult validateEndpointPool(const std::vector<EndpointPoolEntry>& entries);

}  // namespace kova::devnode
