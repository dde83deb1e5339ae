// The helper's console lines: MSVC wide printf formats (%s and %ls wide text, %lu and %lX
// 32-bit), written through the standard streams, one line feed per line. Standard output
// carries progress and success, standard error failures and every other result.
#pragma once

#include <cstdint>

namespace kova::devnode {

// Each formats one whole line; the format ends with "\n".
void writeOutput(const char16_t* format, ...);
void writeError(const char16_t* format, ...);

// "kova_devnode: <label> failed (error 0x%08lX)" on standard error.
void reportApiFailure(const char16_t* label, std::uint32_t error);

}  // namespace kova::devnode
