/*
 * Replaces a file by writing a temporary one beside it and moving that over the target, so the
 * target keeps its old content until the new content is complete. The order is create, write,
 * flush, close and move. Failures after creation try to delete the temporary file and leave a
 * message in the optional error text.
 */
#include "engine/process/persistence/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"

namespace kova {

using namespace kova::platform;

namespace {

constexpr int kTempNameAttempts = 32;
constexpr int kMoveAttempts = 32;
constexpr int kYieldingRetries = 4;
// WriteFile takes a 32-bit length, so a larger span goes out in several pieces.
constexpr std::size_t kMaxWrite = 0xFFFFFFFFu;

// Shared by all threads of the process; together with the process and thread ids it makes each
// temporary name different.
std::atomic<std::uint64_t> tempCounter{0};

void setError(std::string* error, const char* text) {
    if (error) *error = text;
}

bool isRetriableMoveError(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// Writes one span; false with the error text set.
bool writeSpan(HANDLE file, const FileSpan& span, std::string* error) {
    const auto* bytes = static_cast<const std::uint8_t*>(span.data);
    std::size_t remaining = span.size;
    while (remaining > 0) {
        const DWORD piece = static_cast<DWORD>(std::min(remaining, kMaxWrite));
        DWORD written = 0;
        if (!WriteFile(file, bytes, piece, &written, nullptr)) {
            setWin32Error(error, "WriteFile(temp)", GetLastError());
            return false;
        }
        // Success with zero bytes written would make this loop run forever, so it counts as a
        // write fault.
        if (written == 0) {
            setWin32Error(error, "WriteFile(temp)", ERROR_WRITE_FAULT);
            return false;
        }
        bytes += written;
        remaining -= written;
    }
    return true;
}

}  // namespace

void setWin32Error(std::string* error, const char* operation, DWORD code) {
    if (!error) return;
    *error = operation;
    *error += " failed (Win32 error ";
    *error += std::to_string(code);
    *error += ")";
}

// Returns an open handle that the caller must close, with tempPath naming the file. On failure it
// returns INVALID_HANDLE_VALUE and sets the error text.
HANDLE createUniqueTempFile(const std::u16string& target, std::u16string& tempPath, std::string* error) {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        const unsigned long long counter = tempCounter.fetch_add(1) + 1;
        char suffix[96];
        const int length = std::snprintf(suffix, sizeof suffix, ".tmp.%lu.%lu.%llu",
                                         static_cast<unsigned long>(GetCurrentProcessId()),
                                         static_cast<unsigned long>(GetCurrentThreadId()), counter);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof suffix) {
            setError(error, "could not construct unique temp path");
            return INVALID_HANDLE_VALUE;
        }
        // The suffix is added to the full target path, which keeps both files in one folder and
        // lets the final move be a rename within the volume.
        tempPath = target;
        tempPath.append(suffix, suffix + length);  // ASCII
        HANDLE file = CreateFileW(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        const DWORD code = GetLastError();
        // Only a name that is already taken is worth another try with the next counter value;
        // other errors would just repeat.
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
            setWin32Error(error, "CreateFileW(temp)", code);
            return INVALID_HANDLE_VALUE;
        }
    }
    setError(error, "could not allocate a unique temp path");
    return INVALID_HANDLE_VALUE;
}

bool writeFileAtomically(const std::u16string& target, const FileSpan* spans, std::size_t count,
                         std::string* error) {
    if (error) error->clear();
    if (target.empty()) {
        setError(error, "destination path is empty");
        return false;
    }
    if (spans == nullptr) {
        setError(error, "file spans are null");
        return false;
    }
    std::u16string tempPath;
    HANDLE file = createUniqueTempFile(target, tempPath, error);
    if (file == INVALID_HANDLE_VALUE) return false;

    bool failed = false;
    for (std::size_t i = 0; i < count && !failed; ++i) {
        // Empty spans are skipped before the null test, so a span of size 0 may have null data.
        if (spans[i].size == 0) continue;
        if (spans[i].data == nullptr) {
            setError(error, "a non-empty file span has null data");
            failed = true;
        } else if (!writeSpan(file, spans[i], error)) {
            failed = true;
        }
    }
    const bool allWritten = !failed;
    if (allWritten && !FlushFileBuffers(file)) {
        setWin32Error(error, "FlushFileBuffers(temp)", GetLastError());
        failed = true;
    }
    // The file was opened without sharing, so it has to be closed before it can be moved or
    // deleted. A close error is reported only if no earlier failure has set the message.
    if (!CloseHandle(file) && !failed) {
        setWin32Error(error, "CloseHandle(temp)", GetLastError());
        failed = true;
    }
    if (failed) {
        DeleteFileW(tempPath.c_str());
        return false;
    }

    // A scanner or indexer may hold the target for a moment: retry the sharing errors briefly.
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(tempPath.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        const DWORD code = GetLastError();
        // Gives up at once on other errors, or after the 32nd attempt. The first 4 failures only
        // yield the processor and the next 27 sleep for at least about a millisecond each, so a
        // short hold by another program is waited out.
        if (!isRetriableMoveError(code) || attempt == kMoveAttempts) {
            setWin32Error(error, "MoveFileExW(replace)", code);
            DeleteFileW(tempPath.c_str());
            return false;
        }
        if (attempt <= kYieldingRetries) {
            SwitchToThread();
        } else {
            Sleep(1);
        }
    }
}

}  // namespace kova
