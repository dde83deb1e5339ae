// The value rules of the release checks and the check of the release authority's answer,
// without any I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kova::updater {

inline constexpr std::size_t kMaxReleaseAnswerBytes = 65536;
inline constexpr std::uint64_t kMaxAuthorizedArchiveBytes = 4294967296ull;
inline constexpr unsigned kUpdaterProtocol = 3;

// A dotted version (isDottedVersion) as its four parts, missing ones 0.
bool parseVersion(std::u16string_view text, std::array<std::uint32_t, 4>& parts);
// 1 to 32 of a-z, 0-9, "-" and "_".
bool isValidChannel(std::u16string_view text);
// Exactly 64 hexadecimal digits of either case.
bool isSha256Hex(std::u16string_view text);

// "/v1/update/verify/<component>/<version>?channel=<channel>&updaterProtocol=3".
std::u16string releaseRequestPath(std::u16string_view component, std::u16string_view version,
                                  std::u16string_view channel);

enum class ReleaseAnswer { Matches, Malformed, Mismatch };

// The body of a 200 answer against what the plan asks for; the size is written only when it
// matches.
ReleaseAnswer checkReleaseAnswer(std::string_view body, std::u16string_view component, std::u16string_view version,
                                 std::u16string_view channel, std::u16string_view sha256, std::uint64_t& size);

}  // namespace kova::updater
