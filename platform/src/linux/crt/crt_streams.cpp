/*
 * Offers C-runtime style file calls whose streams write through platform file handles instead of
 * Linux descriptors. Opening ties a stdio stream to a handle through cookie callbacks and records
 * an invented descriptor in two maps, from stream to number and from number to handle. Later
 * queries use these maps, and closing the stream removes both entries. One mutex guards the maps
 * and the counter. The descriptor and length queries fall back to libc for files opened elsewhere.
 */
#include "kova/platform/crt/crt_streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"

namespace kova::platform {
namespace {

// Streams of _wfopen_s write through their layer handle (so the world's share rules and file
// faults hold) and carry a descriptor number of their own that names the handle, as the
// runtime's descriptors do. Numbers start far above any real descriptor.
struct HandleStream {
    HANDLE handle = nullptr;
    int descriptor = -1;
};

std::mutex gStreamsMutex;
std::map<std::FILE*, int> gDescriptorOfStream;
std::map<int, HANDLE> gHandleOfDescriptor;
int gNextDescriptor = 0x40000000;

// stdio calls this to empty its buffer. Pieces of at most 1 GiB keep each size within a DWORD, and
// a write that reports success with no bytes ends the loop rather than spinning.
ssize_t writeHandle(void* cookie, const char* buffer, std::size_t size) {
    auto* stream = static_cast<HandleStream*>(cookie);
    std::size_t done = 0;
    while (done < size) {
        const std::size_t piece = std::min<std::size_t>(size - done, 1u << 30);
        DWORD written = 0;
        if (!WriteFile(stream->handle, buffer + done, static_cast<DWORD>(piece), &written, nullptr) || written == 0) {
            errno = EIO;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += written;
    }
    return static_cast<ssize_t>(done);
}

// position is both input and output: stdio passes the offset and expects the resulting absolute
// position back, which is how ftello learns where the stream stands.
int seekHandle(void* cookie, off64_t* position, int whence) {
    auto* stream = static_cast<HandleStream*>(cookie);
    DWORD method = FILE_BEGIN;
    if (whence == SEEK_CUR) method = FILE_CURRENT;
    else if (whence == SEEK_END) method = FILE_END;
    else if (whence != SEEK_SET) return errno = EINVAL, -1;
    LARGE_INTEGER distance{};
    distance.QuadPart = *position;
    LARGE_INTEGER now{};
    if (!SetFilePointerEx(stream->handle, distance, &now, method)) return errno = EINVAL, -1;
    *position = now.QuadPart;
    return 0;
}

int closeHandle(void* cookie) {
    auto* stream = static_cast<HandleStream*>(cookie);
    {
        // Both entries go before the handle is closed, so no later lookup can return a closed
        // handle, and a new stream at the same FILE address cannot inherit the old number.
        std::lock_guard<std::mutex> guard(gStreamsMutex);
        gHandleOfDescriptor.erase(stream->descriptor);
        for (auto it = gDescriptorOfStream.begin(); it != gDescriptorOfStream.end(); ++it) {
            if (it->second == stream->descriptor) {
                gDescriptorOfStream.erase(it);
                break;
            }
        }
    }
    const bool closed = CloseHandle(stream->handle) != FALSE;
    // The cookie made by _wfopen_s is freed here even when closing the handle fails, since stdio
    // will not call back again.
    delete stream;
    return closed ? 0 : (errno = EIO, -1);
}

HANDLE handleOf(int descriptor) {
    std::lock_guard<std::mutex> guard(gStreamsMutex);
    const auto found = gHandleOfDescriptor.find(descriptor);
    return found == gHandleOfDescriptor.end() ? nullptr : found->second;
}

}  // namespace

int _fileno(std::FILE* stream) {
    if (stream == nullptr) return -1;
    {
        std::lock_guard<std::mutex> guard(gStreamsMutex);
        const auto found = gDescriptorOfStream.find(stream);
        if (found != gDescriptorOfStream.end()) return found->second;
    }
    return ::fileno(stream);
}

// For a handle-backed stream the size comes from the handle, so bytes still in the stdio buffer
// are not counted.
long long _filelengthi64(int descriptor) {
    if (HANDLE handle = handleOf(descriptor); handle != nullptr) {
        LARGE_INTEGER size{};
        return GetFileSizeEx(handle, &size) ? size.QuadPart : -1;
    }
    struct stat st {};
    if (descriptor < 0 || ::fstat(descriptor, &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

int _fseeki64(std::FILE* stream, long long offset, int origin) {
    if (stream == nullptr) return -1;
    return ::fseeko(stream, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

long long _ftelli64(std::FILE* stream) {
    if (stream == nullptr) return -1;
    return static_cast<long long>(::ftello(stream));
}

int _wfopen_s(std::FILE** stream, const char16_t* path, const char16_t* mode) {
    if (stream == nullptr) return EINVAL;
    *stream = nullptr;
    // Only "wb" is accepted, which matches the callbacks set below: there is none for reading.
    if (path == nullptr || mode == nullptr || std::u16string_view(mode) != u"wb") {
        SetLastError(ERROR_INVALID_PARAMETER);
        return EINVAL;
    }
    HANDLE handle = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    }
    auto* cookie = new HandleStream{handle, -1};
    cookie_io_functions_t functions{};
    functions.write = writeHandle;
    functions.seek = seekHandle;
    functions.close = closeHandle;
    std::FILE* opened = ::fopencookie(cookie, "wb", functions);
    if (opened == nullptr) {
        // Without a stream no close callback will run, so the handle and cookie must be released
        // by hand.
        CloseHandle(handle);
        delete cookie;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ENOMEM;
    }
    // Writes of a package entry go out in large pieces.
    std::setvbuf(opened, nullptr, _IOFBF, 1u << 16);
    {
        std::lock_guard<std::mutex> guard(gStreamsMutex);
        // Numbers are handed out upward and not given back on close, so a stale one finds no
        // entry.
        cookie->descriptor = gNextDescriptor++;
        gDescriptorOfStream[opened] = cookie->descriptor;
        gHandleOfDescriptor[cookie->descriptor] = handle;
    }
    SetLastError(ERROR_SUCCESS);
    *stream = opened;
    return 0;
}

std::intptr_t _get_osfhandle(int descriptor) {
    HANDLE handle = handleOf(descriptor);
    if (handle == nullptr) {
        errno = EBADF;
        return reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
    }
    return reinterpret_cast<std::intptr_t>(handle);
}

}  // namespace kova::platform
