// Replacing the helper's state files so that a reader sees the whole old file or the whole
// new one, with the caller's security descriptor in force from the moment the new file has
// its name; and moves and opens that wait out another opener for a bounded time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kova/platform/files/file_system.h"

namespace kova::updater {

// At most 40 attempts, 250 ms apart, on the contention errors 5, 32, 33 and 1224.
inline constexpr int kContendedAttempts = 40;
inline constexpr platform::DWORD kContendedRetryMs = 250;

bool isContentionError(platform::DWORD error);
// "<target>.tmp.<pid>", in the target's folder.
std::u16string protectedTempPath(std::u16string_view target);

// Writes all of `bytes` to the open temporary `file`, flushes and closes it. On a failure the
// handle is closed and the temporary deleted, with the failure's error kept.
bool writeTemporaryAndClose(platform::HANDLE file, std::string_view bytes, const std::u16string& temporary);

// Deletes the temporary after a failed publish, keeping the publish's error.
bool abandonTemporary(const std::u16string& temporary);

// True when the target holds exactly `content`; false with the Win32 error as last error.
bool atomicWriteProtected(std::u16string_view target, std::string_view content, std::u16string_view sddl);
bool atomicPublish(std::u16string_view tempPath, std::u16string_view target);
// Never replaces an existing destination; retries after every failure.
bool moveWithRetry(std::u16string_view source, std::u16string_view destination);
platform::HANDLE openWithContentionRetry(std::u16string_view path, platform::DWORD desiredAccess, platform::DWORD shareMode,
                                         platform::DWORD creationDisposition, platform::DWORD flagsAndAttributes,
                                         platform::SECURITY_ATTRIBUTES* securityAttributes);
// An allow ACE for Authenticated Users carrying every bit of FILE_GENERIC_READ.
bool grantsAuthenticatedUsersRead(void* securityDescriptor);

}  // namespace kova::updater
