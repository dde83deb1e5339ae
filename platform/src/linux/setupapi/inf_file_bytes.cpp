/*
 * Loads a whole INF into memory through the platform's file calls, closing the handle on each path
 * once it is open.
 */
#include "setupapi/inf_file_bytes.h"

#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"

namespace kova::platform::setupapi {

bool readInfFileBytes(LPCWSTR path, std::string& bytes, DWORD& error) {
    bytes.clear();
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        error = GetLastError();
        CloseHandle(file);
        return false;
    }
    // Checked before the resize, so an oversized file never causes the allocation; exactly 16 MiB
    // still passes. The limit also keeps the DWORD cast below lossless.
    if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > kMaxInfFileBytes) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        CloseHandle(file);
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    // One read may deliver less than asked for, so reading goes on from the last offset.
    while (done < bytes.size()) {
        DWORD got = 0;
        if (!ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got, nullptr)) {
            error = GetLastError();
            CloseHandle(file);
            return false;
        }
        if (got == 0) break;
        done += got;
    }
    // Cuts off the unread tail if the file ended before its reported size.
    bytes.resize(done);
    CloseHandle(file);
    return true;
}

}  // namespace kova::platform::setupapi
