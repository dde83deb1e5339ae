// What can be done with an opened folder or file: listing, bounded reading, read streams,
// deletion by handle, and the path-level operations built on them.
#include <algorithm>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "privileged_input.h"

namespace kova::privileged_input {

namespace p = kova::platform;

namespace {

// Lists, reads, streams and deletes through handles that are already open, so these steps do not
// look the name up again. The position of a listing or a read belongs to the handle and is shared
// by copies of the same Directory or File, so each operation first resets it, and two running at
// once would disturb each other. The path-level functions at the end open their target, act on its
// handle and release it on return.
constexpr std::size_t kChunkBytes = 1048576;
constexpr std::uint64_t kReadLimit = 67108864;
constexpr std::uint64_t kDeleteLimit = 65536;
constexpr std::size_t kFinalPathUnits = 32768;

bool rewind(HANDLE handle) {
    p::LARGE_INTEGER zero{};
    return p::SetFilePointerEx(handle, zero, nullptr, p::FILE_BEGIN) != p::FALSE;
}

}  // namespace

bool Directory::listEntries(std::vector<Entry>& entries, std::size_t maximum) const {
    entries.clear();
    if (empty()) return false;
    std::vector<std::uint8_t> buffer(kListingBufferBytes);
    bool first = true;
    while (true) {
        // The restart class begins the listing again from the first entry, and later calls
        // continue it. Without it, a second listing through the same handle would carry on where
        // the last one stopped.
        const auto infoClass = first ? p::FileIdBothDirectoryRestartInfo : p::FileIdBothDirectoryInfo;
        first = false;
        if (!p::GetFileInformationByHandleEx(state_->handle, infoClass, buffer.data(),
                                             static_cast<p::DWORD>(buffer.size())))
            return p::GetLastError() == p::ERROR_NO_MORE_FILES;
        // The same vector is passed for each batch, so maximum bounds the whole listing. After a
        // false return, entries may hold part of it.
        if (!appendDirectoryRecords(buffer.data(), buffer.size(), entries, maximum)) return false;
    }
}

bool readBounded(const File& file, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (file.empty()) return false;
    const File::State& state = *file.state();
    if (!rewind(state.handle)) return false;
    // The size comes from the open, not from a new query, so the File's size limit also bounds
    // this allocation. An empty file skips the loop and succeeds with no bytes.
    bytes.resize(static_cast<std::size_t>(state.size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A file of 2621440 bytes is read as 1048576, 1048576 and 524288. A shorter count than
        // asked for is a failure, never a partial result.
        const auto want = static_cast<p::DWORD>(std::min(kChunkBytes, bytes.size() - done));
        p::DWORD got = 0;
        const bool read = p::ReadFile(state.handle, bytes.data() + done, want, &got, nullptr) != p::FALSE;
        if (!read || got != want) {
            // A file cut short since the open: say so rather than leave an older error.
            if (read) p::SetLastError(p::ERROR_HANDLE_EOF);
            bytes.clear();
            return false;
        }
        done += got;
    }
    return true;
}

std::FILE* File::openReadStream() const {
    if (empty() || !rewind(state_->handle)) return nullptr;
    return p::streamOverDuplicate(state_->handle, "rb");
}

bool deleteByHandle(const File& file) {
    if (file.empty() || file.state()->deleteAccess == 0) return false;
    HANDLE handle = file.handle();
    p::FILE_BASIC_INFO basic{};
    if (!p::GetFileInformationByHandleEx(handle, p::FileBasicInfo, &basic, sizeof basic)) return false;
    if ((basic.FileAttributes & p::FILE_ATTRIBUTE_READONLY) != 0) {
        basic.FileAttributes &= ~p::FILE_ATTRIBUTE_READONLY;
        // Zero attributes in FILE_BASIC_INFO mean "leave unchanged", so a file whose only
        // attribute was read-only would keep it, and Windows refuses to delete a read-only file.
        if (basic.FileAttributes == 0) basic.FileAttributes = p::FILE_ATTRIBUTE_NORMAL;
        if (!p::SetFileInformationByHandle(handle, p::FileBasicInfo, &basic, sizeof basic)) return false;
    }
    // This only marks the file; it disappears when its last handle closes.
    p::FILE_DISPOSITION_INFO disposition{1};
    return p::SetFileInformationByHandle(handle, p::FileDispositionInfo, &disposition, sizeof disposition) != p::FALSE;
}

bool canonicalDirectoryPath(std::u16string_view path, std::u16string& canonical) {
    canonical.clear();
    const Directory folder = Directory::openAbsolute(path, loadNativeApi());
    if (folder.empty() || !hasOnlyTrustedWriters(folder.handle())) return false;
    std::vector<char16_t> buffer(kFinalPathUnits);
    const p::DWORD length =
        p::GetFinalPathNameByHandleW(folder.handle(), buffer.data(), static_cast<p::DWORD>(buffer.size()), 0);
    if (length == 0 || length >= kFinalPathUnits) return false;
    std::u16string text(buffer.data(), length);
    if (text.compare(0, 4, u"\\\\?\\") == 0) text.erase(0, 4);
    while (text.size() > 3 && (text.back() == u'\\' || text.back() == u'/')) text.pop_back();
    canonical = std::move(text);
    return !canonical.empty();
}

bool readFileByPath(std::u16string_view path, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    const File file = File::openAbsolute(path, kReadLimit, kReadAccess, loadNativeApi());
    return !file.empty() && readBounded(file, bytes);
}

bool deleteProtectedFile(std::u16string_view path) {
    const File file = File::openAbsolute(path, kDeleteLimit, kReadAndDeleteAccess, loadNativeApi());
    // A file that is already gone counts as deleted, while other failures, such as one over the
    // size limit, do not. This relies on the last error surviving the release of the folders
    // opened on the way.
    if (file.empty()) return p::GetLastError() == p::ERROR_FILE_NOT_FOUND;
    return isAdminOwnedProtected(file.handle()) && deleteByHandle(file);
}

}  // namespace kova::privileged_input
