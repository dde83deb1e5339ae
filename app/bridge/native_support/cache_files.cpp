/*
 * Wraps Win32 file calls so that failure comes back as an empty optional, false or an empty list.
 * No state is kept between calls, and each function opens and closes its own handles. Reads are
 * bounded by a limit the caller gives, and writes go to a neighbouring temporary file that takes
 * the target's name only once it is complete.
 */
#include "app/bridge/native_support/cache_files.h"

#include "kova/platform/files/file_attributes.h"
#include "kova/platform/files/file_system.h"

namespace kova::bridge {

namespace p = kova::platform;

namespace {

// FILETIME counts 100 ns ticks from 1601; 1970 lies 11,644,473,600 seconds later, times 10,000,000
// ticks.
constexpr std::int64_t kFiletimeTicksTo1970 = 116444736000000000LL;

// Closes the handle on every way out of a scope. Copying is deleted because a second copy would
// close the same handle again.
class HandleCloser {
public:
    explicit HandleCloser(p::HANDLE handle) : handle_(handle) {}
    ~HandleCloser() {
        if (handle_ != p::INVALID_HANDLE_VALUE) p::CloseHandle(handle_);
    }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

private:
    p::HANDLE handle_;
};

}  // namespace

// A folder gets a stamp too, with `isFile` false, so callers that need a file must test that
// field.
std::optional<FileStamp> stampOf(const std::u16string& path) {
    p::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!p::GetFileAttributesExW(path.c_str(), p::GetFileExInfoStandard, &data)) return std::nullopt;
    FileStamp stamp;
    stamp.isFile = (data.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0;
    // Widened before the shift, since a 32-bit value cannot be shifted by 32. High 1 and low 5
    // give 4294967301.
    stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                                 data.ftLastWriteTime.dwLowDateTime);
    // 10000 ticks make a millisecond: 116444736000010000 gives 1. Times up to 1970, an unset zero
    // included, give 0.
    stamp.modifiedMs = ticks > kFiletimeTicksTo1970 ? (ticks - kFiletimeTicksTo1970) / 10000 : 0;
    return stamp;
}

std::optional<std::string> readSmallFile(const std::u16string& path, std::uint64_t limit) {
    p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ, nullptr, p::OPEN_EXISTING,
                                    p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return std::nullopt;
    HandleCloser closer(file);
    p::LARGE_INTEGER size{};
    // Checked before the buffer is allocated, so `limit` also bounds the memory used. A size equal
    // to `limit` passes.
    if (!p::GetFileSizeEx(file, &size) || size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > limit) return std::nullopt;
    std::string content(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        p::DWORD got = 0;
        if (!p::ReadFile(file, content.data() + done, static_cast<p::DWORD>(content.size() - done), &got, nullptr)) return std::nullopt;
        // Success with no bytes is the end of the file: it shrank after being measured, and the
        // resize below drops the unused zero bytes.
        if (got == 0) break;
        done += got;
    }
    content.resize(done);
    // Grown since its size was read: not the file that was measured.
    char extra = 0;
    p::DWORD more = 0;
    if (p::ReadFile(file, &extra, 1, &more, nullptr) && more != 0) return std::nullopt;
    return content;
}

bool replaceFile(const std::u16string& path, const std::string& content) {
    const std::u16string temporary = path + u".tmp";
    {
        p::HANDLE file = p::CreateFileW(temporary.c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_ALWAYS, p::FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == p::INVALID_HANDLE_VALUE) return false;
        // Closed at the end of this block, before the move: a file opened without sharing cannot
        // be renamed while its handle is open.
        HandleCloser closer(file);
        std::size_t done = 0;
        while (done < content.size()) {
            p::DWORD wrote = 0;
            if (!p::WriteFile(file, content.data() + done, static_cast<p::DWORD>(content.size() - done), &wrote, nullptr) || wrote == 0) {
                p::DeleteFileW(temporary.c_str());
                return false;
            }
            done += wrote;
        }
        // The bytes must be on disk before the new file takes over the old one's name.
        if (!p::FlushFileBuffers(file)) {
            p::DeleteFileW(temporary.c_str());
            return false;
        }
    }
    if (!p::MoveFileExW(temporary.c_str(), path.c_str(), p::MOVEFILE_REPLACE_EXISTING | p::MOVEFILE_WRITE_THROUGH)) {
        p::DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

bool ensureFolder(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    if (attributes != p::INVALID_FILE_ATTRIBUTES) return (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The parent first: %LOCALAPPDATA%\KOVA may not exist yet either.
    const auto slash = path.find_last_of(u'\\');
    // Stops at the drive root: "C:\KOVA" has its last backslash at index 2, while "C:\a\b" first
    // creates "C:\a". A parent that fails shows in the call below.
    if (slash != std::u16string::npos && slash > 2) ensureFolder(path.substr(0, slash));
    // Another process may have created the folder since the check above, which counts as success.
    return p::CreateDirectoryW(path.c_str(), nullptr) || p::GetLastError() == p::ERROR_ALREADY_EXISTS;
}

std::vector<std::u16string> filesEndingWith(const std::u16string& folder, const std::u16string& suffix) {
    std::vector<std::u16string> names;
    p::WIN32_FIND_DATAW found{};
    const std::u16string pattern = folder + u"\\*";
    p::HANDLE listing = p::FindFirstFileW(pattern.c_str(), &found);
    if (listing == p::INVALID_HANDLE_VALUE) return names;
    do {
        const std::u16string name(found.cFileName);
        // `continue` in a do-while still runs the condition, so the listing advances. This also
        // drops "." and "..".
        if ((found.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        // The length test comes first because the unsigned subtraction would wrap for a shorter
        // name. The comparison is case-sensitive.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) names.push_back(name);
    } while (p::FindNextFileW(listing, &found));
    p::FindClose(listing);
    return names;
}

bool deleteFile(const std::u16string& path) { return p::DeleteFileW(path.c_str()) != 0; }

}  // namespace kova::bridge
