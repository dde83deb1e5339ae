// Copying an opened file's captured content into a file this process created.
#include <algorithm>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "privileged_input.h"

namespace kova::privileged_input {

namespace p = kova::platform;

namespace {

bool rewindToStart(HANDLE handle) {
    p::LARGE_INTEGER zero{};
    return p::SetFilePointerEx(handle, zero, nullptr, p::FILE_BEGIN) != p::FALSE;
}

}  // namespace

// Copies exactly the size captured for the source. A failure midway leaves the destination partly
// written.
bool copyFileContents(File& destination, const File& source) {
    if (destination.empty() || source.empty()) return false;
    const File::State& from = *source.state();
    File::State& to = *destination.state();
    // Refused before either file position moves or a byte is written.
    if (to.writable == 0 || from.size > to.sizeLimit) {
        p::SetLastError(p::ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!rewindToStart(from.handle) || !rewindToStart(to.handle)) return false;
    std::vector<std::uint8_t> buffer(kCopyChunkBytes, 0);
    std::uint64_t left = from.size;
    while (left > 0) {
        const auto chunk = static_cast<p::DWORD>(std::min<std::uint64_t>(left, kCopyChunkBytes));
        p::DWORD got = 0;
        if (!p::ReadFile(from.handle, buffer.data(), chunk, &got, nullptr)) return false;
        // The read itself succeeded but the source is now shorter than its captured size, so the
        // error has to be set by hand.
        if (got != chunk) {
            p::SetLastError(p::ERROR_HANDLE_EOF);
            return false;
        }
        p::DWORD put = 0;
        if (!p::WriteFile(to.handle, buffer.data(), chunk, &put, nullptr)) return false;
        if (put != chunk) {
            p::SetLastError(p::ERROR_WRITE_FAULT);
            return false;
        }
        left -= chunk;
    }
    // Cuts the file at the position after the last write, which drops any longer earlier content,
    // then flushes it to disk.
    if (!p::SetEndOfFile(to.handle) || !p::FlushFileBuffers(to.handle)) return false;
    // Captured again because the identity taken at creation predates this content.
    return destination.captureIdentity();
}

}  // namespace kova::privileged_input
