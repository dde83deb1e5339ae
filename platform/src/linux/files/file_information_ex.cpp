// GetFileInformationByHandleEx (basic, attribute tag, folder listings by handle), the kept
// attribute bits, and C streams over a duplicated handle.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "files/file_birth_time.h"
#include "files/file_system_internal.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/text.h"
#include "sync/clock_internal.h"

namespace kova::platform {

using detail::FileObject;

namespace {

constexpr const char* kAttributeName = "user.kova.attr";
// Reads and writes of the stored attribute both go through this mask, so other bits neither reach
// the disk nor come back from it.
constexpr DWORD kKeptBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr DWORD kFileWriteAttributes = 0x0100;
// Records are measured from the name's offset, not with sizeof, which would also count the
// struct's own name field and tail padding.
constexpr std::size_t kRecordFixedPart = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
LONGLONG signedFileTime(const timespec& t) { return static_cast<LONGLONG>(detail::fileTimeTicks(t)); }

LONGLONG valueOfFileTime(const FILETIME& t) {
    // The high half is widened before the shift, or its bits would be lost: high 1 and low 0 give
    // 4294967296.
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// The descriptor's file as a path that extended-attribute calls accept even for O_PATH.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The kept bits of a folder's entry, by name below the folder's descriptor (not followed).
DWORD keptBitsAt(int dirfd, const char* name, const struct stat& st) {
    // Links report no kept bits, as Linux allows no user attributes on them.
    return S_ISLNK(st.st_mode) ? 0 : detail::storedAttributesAt(dirfd, name);
}

// The mode decides the kind and the kept bits are added to it; nothing in `kept` can remove a bit
// the mode gave.
DWORD attributesOf(const struct stat& st, DWORD kept) {
    const DWORD kind = detail::attributesOfMode(st.st_mode);
    return (kind & ~static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE)) | kept |
           ((kind & FILE_ATTRIBUTE_ARCHIVE) != 0 ? FILE_ATTRIBUTE_ARCHIVE : 0u);
}

BOOL failInformation(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// Fills the buffer with the records of the names not yet handed out.
BOOL listFolder(FileObject& object, bool restart, BYTE* buffer, DWORD size) {
    struct stat self {};
    if (::fstat(object.fd(), &self) != 0) return failInformation(win32ErrorFromErrno(errno));
    if (!S_ISDIR(self.st_mode)) return failInformation(ERROR_INVALID_PARAMETER);
    // The name list, its position and the taken flag belong to the open object, so calls on the
    // same handle share them. The lock is held until return so that two calls can't hand out the
    // same name.
    std::lock_guard lock(object.listingMutex);
    // The names are read once and later calls go on from listingNext. An entry created after that
    // shows up only after a restart.
    if (restart || !object.listingTaken) {
        object.listing.clear();
        object.listingNext = 0;
        object.listingTaken = true;
        // Runs before the names are read, so the list reflects the folder as this call leaves it.
        detail::reapAbandonedInFolder(procPath(object.fd()));
        // A fresh open gives the listing its own read position, starting at the first entry. It
        // also gives closedir a descriptor to close, leaving the handle's own one open.
        const int listFd = ::openat(object.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listFd < 0) return failInformation(win32ErrorFromErrno(errno));
        DIR* dir = ::fdopendir(listFd);
        if (dir == nullptr) {
            const int err = errno;
            ::close(listFd);
            return failInformation(win32ErrorFromErrno(err));
        }
        while (const dirent* entry = ::readdir(dir)) object.listing.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    if (object.listingNext >= object.listing.size()) return failInformation(ERROR_NO_MORE_FILES);
    // Zeroing clears the gaps between records and leaves the last record's link to a next one at
    // 0, which ends the chain.
    std::memset(buffer, 0, size);
    std::size_t offset = 0;
    BYTE* previous = nullptr;
    while (object.listingNext < object.listing.size()) {
        const std::string& name = object.listing[object.listingNext];
        std::u16string wide;
        // A name that isn't valid UTF-8 is still listed, as a single question mark.
        if (!utf8ToUtf16(name, wide)) wide.assign(1, u'?');
        const std::size_t length = kRecordFixedPart + wide.size() * 2;
        // The name that doesn't fit is not counted as handed out, so the next call starts with it.
        if (offset + length > size) break;
        FILE_ID_BOTH_DIR_INFO record{};
        struct stat st {};
        const bool dots = name == "." || name == "..";
        // An entry that vanished since the names were read is still returned, with its name but
        // with zero times, sizes and attributes.
        if (::fstatat(object.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            record.CreationTime.QuadPart = signedFileTime(st.st_ctim);
            record.LastAccessTime.QuadPart = signedFileTime(st.st_atim);
            record.LastWriteTime.QuadPart = signedFileTime(st.st_mtim);
            record.ChangeTime.QuadPart = signedFileTime(st.st_ctim);
            record.EndOfFile.QuadPart = S_ISDIR(st.st_mode) ? 0 : static_cast<LONGLONG>(st.st_size);
            // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks
            // are 4096 bytes.
            record.AllocationSize.QuadPart = static_cast<LONGLONG>(st.st_blocks) * 512;
            record.FileAttributes = attributesOf(st, dots ? 0 : keptBitsAt(object.fd(), name.c_str(), st));
            record.FileId.QuadPart = static_cast<LONGLONG>(st.st_ino);
            if (S_ISLNK(st.st_mode)) record.EaSize = IO_REPARSE_TAG_SYMLINK;  // the tag, as NTFS reports it
        }
        record.FileNameLength = static_cast<DWORD>(wide.size() * 2);
        // Copying by bytes needs no alignment of the caller's buffer. The name follows straight
        // after the fixed part, without a terminator.
        std::memcpy(buffer + offset, &record, kRecordFixedPart);
        std::memcpy(buffer + offset + kRecordFixedPart, wide.data(), wide.size() * 2);
        if (previous != nullptr) {
            // The distance goes into the first four bytes of the record before, and only once this
            // one is known to fit.
            const DWORD next = static_cast<DWORD>(buffer + offset - previous);
            std::memcpy(previous, &next, sizeof next);
        }
        previous = buffer + offset;
        // Each record starts at a multiple of 8: one of 110 bytes at offset 0 puts the next at
        // (110 + 7) & ~7 = 112.
        offset = (offset + length + 7) & ~static_cast<std::size_t>(7);
        ++object.listingNext;
    }
    // Names remain but not even one record fitted. The position hasn't moved, so a retry with a
    // larger buffer gets the same name.
    if (previous == nullptr) return failInformation(ERROR_MORE_DATA);
    return TRUE;
}

}  // namespace

namespace detail {

DWORD storedAttributes(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return 0;
    DWORD bits = 0;
    // An O_PATH descriptor takes no attribute calls of its own: through its /proc name then.
    ssize_t n = ::fgetxattr(fd, kAttributeName, &bits, sizeof bits);
    if (n < 0 && errno == EBADF) n = ::getxattr(procPath(fd).c_str(), kAttributeName, &bits, sizeof bits);
    // A missing attribute, or one of another size, counts as no kept bits and not as an error.
    return n == static_cast<ssize_t>(sizeof bits) ? (bits & kKeptBits) : 0;
}

DWORD storedAttributesAt(int dirfd, const char* name) {
    DWORD bits = 0;
    const ssize_t n = entryAttribute(dirfd, name, kAttributeName, &bits, sizeof bits);
    return n == static_cast<ssize_t>(sizeof bits) ? (bits & kKeptBits) : 0;
}

bool keepAttributes(int fd, DWORD attributes) {
    const DWORD bits = attributes & kKeptBits;
    // With no kept bit set nothing is written and the call succeeds. Attributes 0x21, read-only
    // plus archive, store just 0x01.
    return bits == 0 || ::fsetxattr(fd, kAttributeName, &bits, sizeof bits, 0) == 0;
}

BOOL setBasicInformation(FileObject& object, const FILE_BASIC_INFO& info) {
    if ((object.grantedAccess() & kFileWriteAttributes) == 0) return failInformation(ERROR_ACCESS_DENIED);
    struct stat st {};
    if (::fstat(object.fd(), &st) != 0) return failInformation(win32ErrorFromErrno(errno));
    if (S_ISLNK(st.st_mode)) return failInformation(ERROR_ACCESS_DENIED);
    // Zero means leave the attributes alone. A nonzero value without kept bits, such as
    // FILE_ATTRIBUTE_NORMAL, stores 0 and so clears them.
    if (info.FileAttributes != 0) {
        const DWORD bits = info.FileAttributes & kKeptBits;
        if (::setxattr(procPath(object.fd()).c_str(), kAttributeName, &bits, sizeof bits, 0) != 0)
            return failInformation(win32ErrorFromErrno(errno));
    }
    if (info.LastWriteTime.QuadPart != 0) {
        const ULONGLONG value = static_cast<ULONGLONG>(info.LastWriteTime.QuadPart);
        // An earlier time would wrap around in the unsigned subtraction below.
        if (value < detail::kUnixEpochAsFileTime) return failInformation(ERROR_INVALID_PARAMETER);
        const ULONGLONG since = value - detail::kUnixEpochAsFileTime;
        // Ticks are 100 ns: 15000000 since the epoch become 1 s and 5000000 * 100 = 500000000 ns.
        // UTIME_OMIT leaves the access time as it is.
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(since / 10000000ull), static_cast<long>(since % 10000000ull) * 100}};
        // Going through the /proc name also works for an O_PATH descriptor, which futimens
        // refuses.
        if (::utimensat(AT_FDCWD, procPath(object.fd()).c_str(), times, 0) != 0) return failInformation(win32ErrorFromErrno(errno));
    }
    return TRUE;
}

}  // namespace detail

// The basic and tag classes fill a local struct and copy it out at the end, so a failure leaves
// the caller's buffer untouched. The folder classes write straight into the buffer through
// listFolder.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* info, DWORD bufferSize) {
    auto object = detail::lookupHandleAs<FileObject>(file);
    if (!object) return failInformation(ERROR_INVALID_HANDLE);
    if (info == nullptr) return failInformation(ERROR_INVALID_PARAMETER);
    struct stat st {};
    switch (infoClass) {
        case FileBasicInfo: {
            if (bufferSize < sizeof(FILE_BASIC_INFO)) return failInformation(ERROR_INSUFFICIENT_BUFFER);
            if (::fstat(object->fd(), &st) != 0) return failInformation(win32ErrorFromErrno(errno));
            FILE_BASIC_INFO basic{};
            basic.CreationTime.QuadPart = valueOfFileTime(detail::creationTimeOfDescriptor(object->fd()));
            basic.LastAccessTime.QuadPart = signedFileTime(st.st_atim);
            basic.LastWriteTime.QuadPart = signedFileTime(st.st_mtim);
            basic.ChangeTime.QuadPart = signedFileTime(st.st_ctim);
            basic.FileAttributes = attributesOf(st, detail::storedAttributes(object->fd()));
            std::memcpy(info, &basic, sizeof basic);
            return TRUE;
        }
        case FileAttributeTagInfo: {
            if (bufferSize < sizeof(FILE_ATTRIBUTE_TAG_INFO)) return failInformation(ERROR_INSUFFICIENT_BUFFER);
            if (::fstat(object->fd(), &st) != 0) return failInformation(win32ErrorFromErrno(errno));
            FILE_ATTRIBUTE_TAG_INFO tag{};
            tag.FileAttributes = attributesOf(st, detail::storedAttributes(object->fd()));
            // fstat reports a link only when the descriptor was opened on the link itself, so a
            // handle to the link's target gets tag 0.
            tag.ReparseTag = S_ISLNK(st.st_mode) ? IO_REPARSE_TAG_SYMLINK : 0;
            std::memcpy(info, &tag, sizeof tag);
            return TRUE;
        }
        // Both classes list from the beginning on a handle's first call; they differ only once a
        // list has been taken.
        case FileIdBothDirectoryInfo:
        case FileIdBothDirectoryRestartInfo:
            return listFolder(*object, infoClass == FileIdBothDirectoryRestartInfo, static_cast<BYTE*>(info),
                              bufferSize);
        default: return failInformation(ERROR_INVALID_PARAMETER);
    }
}

namespace {
// -1 means no step is set to fail.
std::atomic<int> failingStreamStep{-1};
std::atomic<DWORD> failingStreamError{0};

// The one-shot knob's error when `step` is the one set to fail.
DWORD streamStepFault(StreamStep step) {
    int expected = static_cast<int>(step);
    // The exchange disarms the knob in the same step that matches it, so only one caller gets the
    // fault. Other steps leave it armed.
    if (!failingStreamStep.compare_exchange_strong(expected, -1)) return 0;
    return failingStreamError.load();
}
}  // namespace

void failNextStreamStep(StreamStep step, DWORD error) {
    // Stored before the step, so a thread that sees the step armed also sees its error. An error
    // of 0 reads as no fault.
    failingStreamError.store(error);
    failingStreamStep.store(static_cast<int>(step));
}

// On success the caller owns the stream, and fclose closes only the duplicate; the handle stays
// open. The two descriptors share one file position, so reading the stream moves the handle's
// descriptor too.
std::FILE* streamOverDuplicate(HANDLE file, const char* mode) {
    auto object = detail::lookupHandleAs<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Only the exact mode "rb" is accepted, and the handle must have been opened for reading.
    if (mode == nullptr || std::strcmp(mode, "rb") != 0 || (object->access() & detail::kRead) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (const DWORD fault = streamStepFault(StreamStep::Duplicate)) {
        SetLastError(fault);
        return nullptr;
    }
    // The lowest number allowed is 3, so the copy can't land on a standard stream's descriptor
    // that happens to be closed.
    const int copy = ::fcntl(object->fd(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return nullptr;
    }
    // The duplicate and its descriptor are one object here; a failed wrap closes it.
    if (const DWORD fault = streamStepFault(StreamStep::Descriptor)) {
        ::close(copy);
        SetLastError(fault);
        return nullptr;
    }
    if (const DWORD fault = streamStepFault(StreamStep::Stream)) {
        ::close(copy);
        SetLastError(fault);
        return nullptr;
    }
    std::FILE* stream = ::fdopen(copy, "rb");
    if (stream == nullptr) {
        // errno is read before close can change it. A failed fdopen doesn't take the descriptor
        // over, so it is closed here.
        SetLastError(win32ErrorFromErrno(errno));
        ::close(copy);
    }
    return stream;
}

}  // namespace kova::platform
