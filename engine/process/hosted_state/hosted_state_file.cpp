/*
 * Saves a plug-in's state chunk to disk and loads it again, with a ".bak" copy as the second
 * source. A save validates its input, copies the current file to the backup if that file is a
 * valid generation of the same plug-in, and then replaces it through writeFileAtomically. A load
 * runs the shared format checks on the main file and, if they fail, on the backup. Both entry
 * points hold stateFileLock() throughout, so a load in this process does not see a save between
 * its backup and its replacement.
 */
#include "engine/process/hosted_state/hosted_state_file.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "engine/process/persistence/atomic_file.h"
#include "engine/process/persistence/fnv1a64.h"
#include "engine/process/hosted_state/hosted_state_format.h"
#include "engine/process/hosted_state/hosted_state_lock.h"
#include "engine/process/persistence/sharing_retry.h"
#include "kova/platform/files/file_info.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"

namespace kova {
namespace p = kova::platform;

namespace {

// Piece size for checksumming an existing file, so that checking a large chunk takes a small fixed
// buffer and not memory for the whole chunk.
constexpr std::size_t kBackupCheckPiece = 65536;
// Bounds the search for an unused temporary name, so leftover files cannot keep a save looping.
constexpr int kBackupNameAttempts = 32;

// Feeds an open file to the format checks. The handle is borrowed: whoever opened it closes it,
// and not before the source is done. Reads move the handle's file position, so they must follow
// the order of the file.
class HandleStateSource final : public StateByteSource {
public:
    explicit HandleStateSource(p::HANDLE file) : file_(file) {}

    bool readExact(void* buffer, std::uint64_t count, p::DWORD& error) override {
        auto* out = static_cast<unsigned char*>(buffer);
        while (count > 0) {
            // ReadFile takes a 32-bit count, so larger requests are split: 5368709120 bytes become
            // a read of 4294967295 and one of 1073741825. A short read just leaves more for the
            // next round.
            const auto want = static_cast<p::DWORD>(std::min<std::uint64_t>(count, 0xFFFFFFFFull));
            p::DWORD got = 0;
            if (!p::ReadFile(file_, out, want, &got, nullptr)) {
                error = p::GetLastError();
                return false;
            }
            // A successful read of zero bytes means the end of the file. Without this exit the
            // loop would spin forever, and the EOF code lets the format code report a truncated
            // file as Invalid, not as an I/O error.
            if (got == 0) {
                error = p::ERROR_HANDLE_EOF;
                return false;
            }
            out += got;
            count -= got;
        }
        return true;
    }

    bool size(std::uint64_t& bytes) override {
        p::LARGE_INTEGER size{};
        if (!p::GetFileSizeEx(file_, &size) || size.QuadPart < 0) return false;
        bytes = static_cast<std::uint64_t>(size.QuadPart);
        return true;
    }

private:
    p::HANDLE file_;
};

// Opens an existing file, trying again through retryOnSharing. Callers read GetLastError after a
// failed open, so no other system call should come between.
p::HANDLE openForReading(const std::u16string& path, p::DWORD share) {
    p::HANDLE file = p::INVALID_HANDLE_VALUE;
    retryOnSharing([&] {
        file = p::CreateFileW(path.c_str(), p::GENERIC_READ, share, nullptr, p::OPEN_EXISTING,
                              p::FILE_ATTRIBUTE_NORMAL, nullptr);
        return file != p::INVALID_HANDLE_VALUE;
    });
    return file;
}

bool parseHostedStateFile(const std::u16string& path, std::string_view identity, std::string_view pluginPath,
                          std::vector<std::uint8_t>& chunk, std::string* error, StateReadKind& kind) {
    chunk.clear();
    // Sharing read, write and delete keeps this reader from blocking others that write, rename or
    // delete the file meanwhile.
    p::HANDLE file = openForReading(path, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE);
    if (file == p::INVALID_HANDLE_VALUE) {
        const p::DWORD code = p::GetLastError();
        // Only a missing file or folder counts as Missing. Any other failure, such as access
        // denied, is IoError, because a file may well be there.
        kind = code == p::ERROR_FILE_NOT_FOUND || code == p::ERROR_PATH_NOT_FOUND ? StateReadKind::Missing
                                                                                  : StateReadKind::IoError;
        setWin32Error(error, "CreateFileW(state)", code);
        return false;
    }
    HandleStateSource source(file);
    const bool ok = parseHostedStateSource(source, identity, pluginPath, chunk, error, kind);
    p::CloseHandle(file);
    return ok;
}

// True when `file` holds a complete, valid generation of the same plug-in; streams the
// chunk through the checksum rather than keeping it.
bool isSamePluginGeneration(p::HANDLE file, std::string_view identity, std::string_view pluginPath) {
    HandleStateSource source(file);
    StateFileHeader header;
    StateReadKind kind = StateReadKind::Ok;
    // The lengths are compared before any text is read, so the expected sizes also bound the reads
    // into the buffer below.
    if (!readStateHeader(source, header, nullptr, kind) || header.identityBytes != identity.size() ||
        header.pathBytes != pluginPath.size()) {
        return false;
    }
    const std::uint64_t identityBytes = header.identityBytes;
    const std::uint64_t pathBytes = header.pathBytes;
    p::DWORD code = 0;
    // One buffer serves the identity, the path and the chunk pieces, so it takes the largest need:
    // 65536 for short strings, 200000 for an identity of 200000 bytes.
    std::string piece(std::max<std::size_t>(kBackupCheckPiece, std::max(identity.size(), pluginPath.size())), '\0');
    if (!source.readExact(piece.data(), identityBytes, code) || std::string_view(piece.data(), identityBytes) != identity) {
        return false;
    }
    if (!source.readExact(piece.data(), pathBytes, code) || std::string_view(piece.data(), pathBytes) != pluginPath) {
        return false;
    }
    // Starts with identity, then path, the same order as hostedStateChecksum. Adding the chunk
    // piece by piece then gives the same value as hashing it whole.
    std::uint64_t checksum = fnv1a64Update(fnv1a64(identity), pluginPath);
    // A chunk of 150000 bytes is read as 65536, 65536 and 18928.
    for (std::uint64_t left = header.chunkBytes; left > 0;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBackupCheckPiece));
        if (!source.readExact(piece.data(), want, code)) return false;
        checksum = fnv1a64Update(checksum, piece.data(), want);
        left -= want;
    }
    // Version 1 stores no checksum, so matching lengths and names and a full read are all that can
    // be asked of it.
    return header.version == 1 || checksum == header.checksum;
}

// Gives every attempt in this process a different suffix, while the process id keeps other
// processes apart.
std::atomic<unsigned long long> backupCounter{0};

// Copies to a temporary file, flushes it, then renames it over the backup. Until the rename the
// previous backup stays in place, so a failure on the way does not cost the last good copy.
bool backupStateFile(const std::u16string& source, const std::u16string& backupPath, std::string* error) {
    std::u16string temp;
    bool copied = false;
    p::DWORD code = 0;
    for (int attempt = 0; attempt < kBackupNameAttempts; ++attempt) {
        char suffix[96];
        // Process 1234, thread 5678 and counter 0 give ".tmp.1234.5678.0".
        const int n = std::snprintf(suffix, sizeof suffix, ".tmp.%lu.%lu.%llu",
                                    static_cast<unsigned long>(p::GetCurrentProcessId()),
                                    static_cast<unsigned long>(p::GetCurrentThreadId()), backupCounter.fetch_add(1));
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof suffix) {
            if (error != nullptr) *error = "could not construct backup temp path";
            return false;
        }
        temp = backupPath + std::u16string(suffix, suffix + n);
        // TRUE makes the copy fail if the name exists, so a leftover or foreign file is not
        // overwritten. Only that failure is worth another name; the others end the loop.
        if (p::CopyFileW(source.c_str(), temp.c_str(), p::TRUE)) {
            copied = true;
            break;
        }
        code = p::GetLastError();
        if (code != p::ERROR_FILE_EXISTS && code != p::ERROR_ALREADY_EXISTS) break;
    }
    if (!copied) {
        setWin32Error(error, "CopyFileW(state backup)", code);
        return false;
    }
    // FlushFileBuffers needs a handle with write access. OPEN_EXISTING keeps the copied contents.
    p::HANDLE file = p::CreateFileW(temp.c_str(), p::GENERIC_WRITE, p::FILE_SHARE_READ, nullptr, p::OPEN_EXISTING,
                                    p::FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == p::INVALID_HANDLE_VALUE || !p::FlushFileBuffers(file)) {
        // Saved first, since closing and deleting may change the last error.
        code = p::GetLastError();
        if (file != p::INVALID_HANDLE_VALUE) p::CloseHandle(file);
        p::DeleteFileW(temp.c_str());
        setWin32Error(error, "FlushFileBuffers(state backup)", code);
        return false;
    }
    p::CloseHandle(file);
    if (!retryOnSharing([&] {
            return p::MoveFileExW(temp.c_str(), backupPath.c_str(),
                                  p::MOVEFILE_REPLACE_EXISTING | p::MOVEFILE_WRITE_THROUGH) != 0;
        })) {
        code = p::GetLastError();
        p::DeleteFileW(temp.c_str());
        setWin32Error(error, "MoveFileExW(state backup)", code);
        return false;
    }
    return true;
}

// Writes the lowest byte first whatever the machine's byte order: 0x0102 in 4 bytes becomes 02 01
// 00 00.
void storeLe(unsigned char* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
}

}  // namespace

bool writeHostedStateFile(const std::u16string& path, std::string_view identity, std::string_view pluginPath,
                          std::string_view chunk, std::string* error) {
    // Held from the check to the replacement. The mutex is not recursive, so calling
    // readHostedStateFile from in here would deadlock.
    std::lock_guard<std::mutex> guard(stateFileLock());
    if (error != nullptr) error->clear();
    auto refuse = [error](const char* text) {
        if (error != nullptr) *error = text;
        return false;
    };
    if (path.empty()) return refuse("state destination path is empty");
    if (identity.size() > kStateMaxIdentityBytes) return refuse("plugin identity exceeds the 256 KiB state-file cap");
    if (pluginPath.size() > kStateMaxPathBytes) return refuse("plugin path exceeds the 256 KiB state-file cap");
    // The reader rejects a chunk length of zero, so an empty chunk would only produce a file that
    // cannot be loaded.
    if (chunk.empty()) return refuse("plugin state chunk is empty");
    if (chunk.size() > kStateMaxChunkBytes) return refuse("plugin state chunk exceeds the state-file size cap");

    // Shares reading only, so nobody can alter the file between the check and the copy, while
    // CopyFileW can still open it.
    p::HANDLE current = openForReading(path, p::FILE_SHARE_READ);
    if (current != p::INVALID_HANDLE_VALUE) {
        const bool keep = isSamePluginGeneration(current, identity, pluginPath);
        // A damaged file or one of another plug-in is not copied, which leaves the existing backup
        // alone.
        const bool backedUp = !keep || backupStateFile(path, path + u".bak", error);
        // Must come before the write below, because this handle does not share deletion and would
        // stand in the way of replacing the file.
        p::CloseHandle(current);
        if (!backedUp) return false;
    }
    unsigned char magic[4] = {'K', 'O', 'I', 'S'};
    unsigned char version[4];
    unsigned char identityLength[4];
    unsigned char pathLength[4];
    unsigned char chunkLength[8];
    unsigned char checksum[8];
    storeLe(version, kStateVersion, 4);
    storeLe(identityLength, identity.size(), 4);
    storeLe(pathLength, pluginPath.size(), 4);
    storeLe(chunkLength, chunk.size(), 8);
    storeLe(checksum, hostedStateChecksum(identity, pluginPath, chunk), 8);
    // The order of the spans is the file layout: 32 header bytes, then identity, path and chunk.
    // With lengths 10, 20 and 100 the chunk starts at offset 62 and the file has 162 bytes.
    const FileSpan spans[] = {{magic, 4},
                              {version, 4},
                              {identityLength, 4},
                              {pathLength, 4},
                              {chunkLength, 8},
                              {checksum, 8},
                              {identity.data(), identity.size()},
                              {pluginPath.data(), pluginPath.size()},
                              {chunk.data(), chunk.size()}};
    return writeFileAtomically(path, spans, std::size(spans), error);
}

bool readHostedStateFile(const std::u16string& path, std::string_view expectedIdentity,
                         std::string_view expectedPluginPath, std::vector<std::uint8_t>& chunk, std::string* error,
                         StateReadKind* kind) {
    std::lock_guard<std::mutex> guard(stateFileLock());
    if (kind != nullptr) *kind = StateReadKind::Ok;
    std::string mainError;
    StateReadKind mainKind = StateReadKind::Ok;
    // Kept apart from the backup's results so that a second failure does not overwrite the first
    // reason.
    if (parseHostedStateFile(path, expectedIdentity, expectedPluginPath, chunk, &mainError, mainKind)) {
        if (error != nullptr) error->clear();
        return true;
    }
    std::string backupError;
    StateReadKind backupKind = StateReadKind::Ok;
    // The backup passes the same identity and checksum tests. Success here leaves `kind` at Ok and
    // `error` empty, so the caller is not told which file was used.
    if (parseHostedStateFile(path + u".bak", expectedIdentity, expectedPluginPath, chunk, &backupError, backupKind)) {
        if (error != nullptr) error->clear();
        return true;
    }
    if (error != nullptr) *error = mainError.empty() ? backupError : mainError;
    chunk.clear();
    if (kind != nullptr) {
        // The gravest of the two results wins: IoError, then Invalid, then Missing. A damaged main
        // file without a backup is Invalid; Missing requires that both files are absent.
        if (mainKind == StateReadKind::IoError || backupKind == StateReadKind::IoError) {
            *kind = StateReadKind::IoError;
        } else if (mainKind == StateReadKind::Invalid || backupKind == StateReadKind::Invalid) {
            *kind = StateReadKind::Invalid;
        } else {
            *kind = StateReadKind::Missing;
        }
    }
    return false;
}

}  // namespace kova
