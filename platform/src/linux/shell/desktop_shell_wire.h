// The messages between a ShellWindows proxy and the session's desktop shell: one frame is a
// 32-bit little-endian length and that many bytes of fields, each a 32-bit little-endian
// length and its bytes. The first field of a request names the call, of an answer the
// HRESULT; numbers travel as decimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kova/platform/base.h"

namespace kova::platform::detail {

inline constexpr std::size_t kShellFrameLimit = 16384;
inline constexpr std::size_t kShellFieldLimit = 16;

// The abstract socket name of a session's desktop shell in this world; empty without a world.
std::string desktopShellAddress(DWORD session);

// A frame's body; false when the fields are too many or too large for one frame.
bool encodeShellFields(const std::vector<std::string>& fields, std::string& body);
// Exactly a sequence of fields filling the body; false on anything else.
bool decodeShellFields(std::string_view body, std::vector<std::string>& fields);
// Decimal digits only, at most 32 bits.
bool parseShellNumber(std::string_view text, std::uint32_t& value);

// Whole frames over a stream socket; false when it broke, timed out or sent no frame.
bool sendShellFrame(int fd, const std::vector<std::string>& fields);
bool receiveShellFrame(int fd, std::vector<std::string>& fields);

}  // namespace kova::platform::detail
