/*
 * Moves a probe result image to and from disk with bounded sizes. The writer first makes
 * isProbeResultPath() accept the path, then opens the file exclusively, empties it, writes it and
 * flushes it; the reader checks only the size. Neither looks into the bytes, which
 * decodeProbeResult() judges. A failed call may leave a partial file or buffer behind, so its
 * content must not be used.
 */
#include "engine/hosting/scan/probe_result_file.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "engine/hosting/scan/probe_result.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace p = platform;

namespace {

constexpr std::size_t kProbePathMinUnits = 7;
constexpr std::size_t kProbePathMaxUnits = 32766;
// The largest count a DWORD can carry. Images are far smaller, so one piece normally does; the
// loops are there for short transfers.
constexpr std::size_t kProbeIoPiece = 0xFFFFFFFFu;

bool isAsciiLetterUnit(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The extension of the final component by std::filesystem's rule: from its last '.' unless
// that is the component's first character.
bool hasTmpExtension(std::u16string_view path) {
    const std::size_t separator = path.find_last_of(u"\\/");
    const std::u16string_view component = separator == std::u16string_view::npos ? path : path.substr(separator + 1);
    const std::size_t dot = component.rfind(u'.');
    // "C:\.tmp" has the minimum of 7 units but is refused here: its component starts with the only
    // dot, so it has no extension.
    if (dot == std::u16string_view::npos || dot == 0) return false;
    const std::u16string_view extension = component.substr(dot);
    if (extension.size() != 4) return false;
    static constexpr char16_t kTmp[] = u".tmp";
    for (std::size_t i = 0; i < 4; ++i) {
        char16_t c = extension[i];
        // Folds ASCII only, independent of the locale, so ".TMP" passes.
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (c != kTmp[i]) return false;
    }
    return true;
}

// Owns one handle and closes it on every way out. Copying is deleted because two owners would
// close the same handle twice.
class ProbeFileHandle {
public:
    explicit ProbeFileHandle(p::HANDLE handle) : handle_(handle) {}
    ~ProbeFileHandle() {
        if (valid()) p::CloseHandle(handle_);
    }
    ProbeFileHandle(const ProbeFileHandle&) = delete;
    ProbeFileHandle& operator=(const ProbeFileHandle&) = delete;
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null; both count as no handle.
    bool valid() const { return handle_ != p::INVALID_HANDLE_VALUE && handle_ != nullptr; }
    p::HANDLE get() const { return handle_; }

private:
    p::HANDLE handle_;
};

}  // namespace

bool isProbeResultPath(const char16_t* path) {
    if (path == nullptr) return false;
    const std::u16string_view view(path);
    if (view.size() < kProbePathMinUnits || view.size() > kProbePathMaxUnits) return false;
    // Demands a drive root, which rules out relative paths, "C:name" and everything starting with
    // "\\".
    if (!isAsciiLetterUnit(view[0]) || view[1] != u':' || (view[2] != u'\\' && view[2] != u'/')) return false;
    for (std::size_t i = 0; i < view.size(); ++i) {
        const char16_t c = view[i];
        // A colon after the drive's would name an NTFS stream, as in "C:\a:b.tmp", rather than a
        // plain file.
        if (c < 0x20 || c == u'|' || (c == u':' && i != 1)) return false;
    }
    if (!hasTmpExtension(view)) return false;
    const p::DWORD attributes = p::GetFileAttributesW(path);
    if (attributes == p::INVALID_FILE_ATTRIBUTES) return false;
    return (attributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool writeProbeResultFile(const char16_t* path, const std::vector<std::uint8_t>& image) {
    if (!isProbeResultPath(path)) return false;
    if (image.empty() || image.size() > kProbeResultMaxFileSize) return false;
    // Share mode 0 makes the open fail while another handle to the file is open, and OPEN_EXISTING
    // fails rather than creating it.
    ProbeFileHandle file(p::CreateFileW(path, p::GENERIC_WRITE, 0, nullptr, p::OPEN_EXISTING,
                                        p::FILE_ATTRIBUTE_TEMPORARY | p::FILE_FLAG_WRITE_THROUGH, nullptr));
    if (!file.valid()) return false;
    p::LARGE_INTEGER start{};
    // Empties the file before writing, so that a shorter image leaves no old bytes at its end.
    if (!p::SetFilePointerEx(file.get(), start, nullptr, p::FILE_BEGIN) || !p::SetEndOfFile(file.get())) return false;
    std::size_t done = 0;
    while (done < image.size()) {
        const auto piece = static_cast<p::DWORD>(std::min(image.size() - done, kProbeIoPiece));
        p::DWORD written = 0;
        // A write that succeeds with 0 bytes also ends the loop, which would otherwise never
        // advance.
        if (!p::WriteFile(file.get(), image.data() + done, piece, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return p::FlushFileBuffers(file.get()) != 0;
}

bool readProbeResultFile(const std::u16string& path, std::vector<std::uint8_t>& image) {
    try {
        image.clear();
        // Without FILE_SHARE_WRITE the open fails while a writer still holds the file; deletion
        // stays possible during the read.
        ProbeFileHandle file(p::CreateFileW(path.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ | p::FILE_SHARE_DELETE,
                                            nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) return false;
        p::LARGE_INTEGER size{};
        if (!p::GetFileSizeEx(file.get(), &size)) return false;
        // Checked before the buffer is sized, so the file's length cannot demand more than 1 MiB.
        if (size.QuadPart < 1 || size.QuadPart > static_cast<p::LONGLONG>(kProbeResultMaxFileSize)) return false;
        image.resize(static_cast<std::size_t>(size.QuadPart));
        std::size_t done = 0;
        while (done < image.size()) {
            const auto piece = static_cast<p::DWORD>(std::min(image.size() - done, kProbeIoPiece));
            p::DWORD read = 0;
            // Zero bytes here means the file ended before the size just queried.
            if (!p::ReadFile(file.get(), image.data() + done, piece, &read, nullptr) || read == 0) return false;
            done += read;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace kova
