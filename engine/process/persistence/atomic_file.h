// Whole-file replacement: new content goes to a fresh temporary file beside the target,
// is forced to disk and then renamed over the target, so readers see the old file or
// the complete new one, never a torn one. Every persistent engine file is written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kova/platform/base.h"

namespace kova {

// One piece of a file body; a span of size 0 may have null data.
struct FileSpan {
    const void* data = nullptr;
    std::size_t size = 0;
};

// Writes `count` spans in order as the new content of `target`. The error text, when
// given, is cleared on entry and holds the reason after a false result. The target is
// untouched unless the new content was written, flushed and closed without error.
bool writeFileAtomically(const std::u16string& target, const FileSpan* spans, std::size_t count,
                         std::string* error);

// Creates "<target>.tmp.<pid>.<thread id>.<counter>" exclusively for writing with write
// through, trying up to 32 names. INVALID_HANDLE_VALUE with the error text on failure.
platform::HANDLE createUniqueTempFile(const std::u16string& target, std::u16string& tempPath, std::string* error);

// "<operation> failed (Win32 error <code>)" into `error` when given.
void setWin32Error(std::string* error, const char* operation, platform::DWORD code);

}  // namespace kova
