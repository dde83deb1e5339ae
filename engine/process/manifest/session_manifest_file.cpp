/*
 * Reads and writes the session manifest file, with a backup and a lock around the pair. Loading
 * parses the main file and, if that does not succeed, the ".bak". Saving validates the new
 * manifest, copies a main file that still parses to the backup or moves an unreadable one aside,
 * and then replaces the main file atomically. loadSessionManifest and saveSessionManifest hold one
 * mutex throughout; parseSessionManifest does not take it, because both call it with the mutex
 * already held.
 */
#include <algorithm>
#include <mutex>
#include <string>

#include "engine/process/persistence/atomic_file.h"
#include "engine/process/manifest/session_manifest.h"
#include "kova/platform/clock.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"

namespace kova {
namespace p = kova::platform;

namespace {

// A manifest at the 8388608-byte limit is read in eight full pieces.
constexpr p::DWORD kReadPieceBytes = 1048576;
constexpr int kAsideAttempts = 64;

// One mutex for all paths, created on first use. It keeps a load from seeing the files halfway
// through a save, but only among threads of this process. It is not recursive, so code holding it
// must not call load or save.
std::mutex& manifestLock() {
    static std::mutex lock;
    return lock;
}

ManifestLoadStatus failWith(std::string* error, const char* text, ManifestLoadStatus status) {
    if (error != nullptr) *error = text;
    return status;
}

// Widens each char by itself, which is right for ASCII only; the callers here pass decimal digits.
std::u16string fromAscii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// FILETIME counts steps of 100 nanoseconds from 1601, so the 1970 offset is taken off and 10000000
// steps make a second. A clock set before 1970 gives 0 instead of wrapping.
std::uint64_t unixSecondsNow() {
    p::FILETIME now{};
    p::GetSystemTimeAsFileTime(&now);
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
    const std::uint64_t value = p::fileTimeValue(now);
    return value > kUnixEpoch ? (value - kUnixEpoch) / 10000000ull : 0;
}

// A main file that could not be read is not known to be damaged: it may hold the newest
// session. Rather than let the save replace it unseen, it is renamed beside itself.
bool keepUnreadableAside(const std::u16string& path, std::string* error) {
    const std::u16string stem = path + u".unreadable." + fromAscii(std::to_string(unixSecondsNow()));
    // The move has no replace flag, so a file kept earlier is not overwritten. A second one within
    // the same second gets ".1" added, and so on up to ".63".
    for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
        const std::u16string target = attempt == 0 ? stem : stem + u"." + fromAscii(std::to_string(attempt));
        if (p::MoveFileExW(path.c_str(), target.c_str(), p::MOVEFILE_WRITE_THROUGH)) return true;
        const p::DWORD code = p::GetLastError();
        if (code == p::ERROR_FILE_NOT_FOUND) return true;  // gone meanwhile: nothing to keep
        // Another name helps only when the target exists; any other error ends the attempts.
        if (code != p::ERROR_ALREADY_EXISTS && code != p::ERROR_FILE_EXISTS) break;
    }
    if (error != nullptr) *error = "could not keep the unreadable session manifest aside";
    return false;
}

}  // namespace

std::u16string sessionManifestPath() {
    bool found = false;
    const std::u16string base = p::environmentVariable(u"LOCALAPPDATA", &found);
    if (!found || base.empty()) return {};
    const std::u16string folder = base + u"\\KOVA";
    if (!p::CreateDirectoryW(folder.c_str(), nullptr) && p::GetLastError() != p::ERROR_ALREADY_EXISTS) return {};
    return folder + u"\\engine_session.ndjson";
}

// Fills `manifest` and `fileText` only when it returns Loaded, so a caller can try a second file
// with the same objects. Missing leaves `error` empty.
ManifestLoadStatus parseSessionManifest(const std::u16string& path, SessionManifest& manifest, std::string* error,
                                        std::string* fileText) {
    if (error != nullptr) error->clear();
    // Writing is not shared: the open fails while another handle has write access, and no new
    // writer can get in during the read. Renaming and deleting stay possible.
    p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ | p::FILE_SHARE_DELETE,
                                    nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) {
        const p::DWORD code = p::GetLastError();
        if (code == p::ERROR_FILE_NOT_FOUND || code == p::ERROR_PATH_NOT_FOUND) return ManifestLoadStatus::Missing;
        return failWith(error, "could not open session manifest", ManifestLoadStatus::Unreadable);
    }
    p::LARGE_INTEGER size{};
    // An empty file is Invalid, not Missing.
    if (!p::GetFileSizeEx(file, &size) || size.QuadPart < 1 ||
        size.QuadPart > static_cast<p::LONGLONG>(kManifestMaxBytes)) {
        p::CloseHandle(file);
        return failWith(error, "invalid session manifest size", ManifestLoadStatus::Invalid);
    }
    std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const auto want = static_cast<p::DWORD>(std::min<std::size_t>(kReadPieceBytes, text.size() - done));
        p::DWORD got = 0;
        // Zero bytes before the expected size means the file became shorter; without this test the
        // loop would not end.
        if (!p::ReadFile(file, text.data() + done, want, &got, nullptr) || got == 0) {
            p::CloseHandle(file);
            return failWith(error, "could not read session manifest", ManifestLoadStatus::Unreadable);
        }
        done += got;
    }
    p::CloseHandle(file);
    SessionManifest parsed;
    std::string refusal;
    if (!parseSessionManifestText(text, parsed, &refusal)) {
        if (error != nullptr) *error = refusal;
        return ManifestLoadStatus::Invalid;
    }
    if (fileText != nullptr) *fileText = std::move(text);
    manifest = std::move(parsed);
    return ManifestLoadStatus::Loaded;
}

ManifestLoadStatus loadSessionManifest(const std::u16string& path, SessionManifest& manifest, std::string* error) {
    std::lock_guard<std::mutex> guard(manifestLock());
    if (error != nullptr) error->clear();
    std::string mainError;
    const ManifestLoadStatus mainStatus = parseSessionManifest(path, manifest, &mainError, nullptr);
    if (mainStatus == ManifestLoadStatus::Loaded) return mainStatus;
    std::string backupError;
    // The backup is tried after any failure of the main file, and its success returns Loaded with
    // `error` still empty.
    const ManifestLoadStatus backupStatus = parseSessionManifest(path + u".bak", manifest, &backupError, nullptr);
    if (backupStatus == ManifestLoadStatus::Loaded) return backupStatus;
    // When neither file loads, the main file's problem is reported. The backup's own status counts
    // only if the main file is missing.
    if (mainStatus != ManifestLoadStatus::Missing) {
        if (error != nullptr) *error = mainError;
        return mainStatus;
    }
    if (backupStatus == ManifestLoadStatus::Missing) return ManifestLoadStatus::Missing;
    if (error != nullptr) *error = backupError;
    return backupStatus;
}

bool saveSessionManifest(const std::u16string& path, const SessionManifest& manifest, std::string* error) {
    std::lock_guard<std::mutex> guard(manifestLock());
    if (error != nullptr) error->clear();
    // Comes before any file is touched, so a refused manifest changes nothing on disk.
    if (!validateSessionManifest(manifest, error)) return false;
    SessionManifest current;
    std::string currentText;
    // The old file's parse error is not passed on, since a damaged old file does not stop the
    // save.
    const ManifestLoadStatus status = parseSessionManifest(path, current, nullptr, &currentText);
    // The backup receives the exact bytes that were parsed, not a new serialization. An Invalid
    // main file is not copied, so the older good backup stays. If the backup cannot be written,
    // the save ends before the main file is replaced.
    if (status == ManifestLoadStatus::Loaded) {
        const FileSpan span{currentText.data(), currentText.size()};
        if (!writeFileAtomically(path + u".bak", &span, 1, error)) return false;
    } else if (status == ManifestLoadStatus::Unreadable && !keepUnreadableAside(path, error)) {
        return false;
    }
    const std::string text = serializeSessionManifest(manifest);
    // parseSessionManifest refuses files above this limit, so a larger text would be written but
    // could not be loaded again.
    if (text.size() > kManifestMaxBytes) {
        if (error != nullptr) *error = "manifest exceeds size limit";
        return false;
    }
    const FileSpan span{text.data(), text.size()};
    return writeFileAtomically(path, &span, 1, error);
}

}  // namespace kova
