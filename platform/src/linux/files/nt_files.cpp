// NtCreateFile over openat2, RtlNtStatusToDosError and QueryDosDeviceW.
#include "kova/platform/files/nt_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "files/drive_table.h"
#include "files/file_system_internal.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "sync/name_lookup.h"
#include "files/nt_files_internal.h"

namespace kova::platform {

namespace {

// Options outside this set make the call fail with STATUS_INVALID_PARAMETER, so a caller never
// gets an open that silently lacks something it asked for.
constexpr ULONG kKnownOptions =
    FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
constexpr ULONG kKnownAttributes = OBJ_CASE_INSENSITIVE | OBJ_DONT_REPARSE;
// The right to write attributes is not among these, so asking for it alone neither opens the file
// for writing nor counts as a write in the share check.
constexpr DWORD kWriteRights = GENERIC_WRITE | 0x0002u | 0x0004u;  // FILE_WRITE_DATA, FILE_APPEND_DATA

// A descriptor closed on scope exit unless released.
struct Fd {
    int fd = -1;
    explicit Fd(int value = -1) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes the descriptor held so far, which lets the folder walk replace a parent with its
    // child. The new value must therefore not be the one already held.
    Fd& operator=(int value) {
        if (fd >= 0) ::close(fd);
        fd = value;
        return *this;
    }
    int release() {
        const int value = fd;
        fd = -1;
        return value;
    }
};

// One component below `dirfd` without following any link at all, not even to stay below.
int openBeneath(int dirfd, const std::string& name, int flags) {
    // Zeroed because openat2 rejects a mode given without a creating flag, as well as unknown
    // bits. The cast through unsigned below keeps a sign bit from spreading into the upper half of
    // the 64-bit flags.
    struct open_how how {};
    how.flags = static_cast<__u64>(static_cast<unsigned>(flags | O_CLOEXEC));
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    // Less the umask, as open() makes files; with the execute bits, since on Windows a new file
    // may be run as a program (a copy of one must stay runnable), its descriptor deciding.
    if ((flags & O_CREAT) != 0) how.mode = 0777;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

bool equalIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// The host folder of the drive whose device name starts `name`; the rest (after one
// backslash) in `rest`.
bool driveOfDeviceName(std::u16string_view name, std::string& folder, std::u16string_view& rest) {
    // The first drive whose device name fits wins. Drives without a device name are passed over,
    // since an empty name would be a prefix of every path.
    for (char16_t letter = u'a'; letter <= u'z'; ++letter) {
        detail::DriveEntry entry;
        if (!detail::findDrive(letter, entry) || entry.device.empty()) continue;
        const std::u16string& device = entry.device;
        if (name.size() < device.size() || !equalIgnoringCase(name.substr(0, device.size()), device)) continue;
        std::u16string_view tail = name.substr(device.size());
        // The device name must end at a component border: a device "\Device\X1" must not claim
        // "\Device\X10\a", where the tail would be "0\a".
        if (!tail.empty() && tail[0] != u'\\') continue;
        // Just one backslash goes. An empty tail means the drive's own folder; a second backslash
        // stays and is later refused by splitName as an empty component.
        if (!tail.empty()) tail.remove_prefix(1);
        folder = worldPath(std::string("drives/") + static_cast<char>(letter));
        rest = tail;
        return true;
    }
    return false;
}

// With `last` false the error arose on the way to the object, so ENOENT and ENOTDIR both report a
// missing path. ELOOP and EXDEV are how openBeneath's restrictions show up: a link was met, or the
// name led out of the folder.
NTSTATUS statusOfErrno(int err, bool last) {
    switch (err) {
        case ENOENT: return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        case ENOTDIR: return last ? STATUS_NOT_A_DIRECTORY : STATUS_OBJECT_PATH_NOT_FOUND;
        case EACCES:
        case EPERM: return STATUS_ACCESS_DENIED;
        case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
        case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
        case ELOOP:
        case EXDEV: return STATUS_REPARSE_POINT_ENCOUNTERED;
        case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
        default: return STATUS_INVALID_PARAMETER;
    }
}

unsigned shareRightsOf(ULONG share) {
    unsigned bits = 0;
    if ((share & FILE_SHARE_READ) != 0) bits |= detail::kRead;
    if ((share & FILE_SHARE_WRITE) != 0) bits |= detail::kWrite;
    if ((share & FILE_SHARE_DELETE) != 0) bits |= detail::kDelete;
    return bits;
}

// Folds generic and specific rights into the three share bits. The result 0 is possible, and the
// open then skips the share arbitration.
unsigned accessRightsOf(DWORD access) {
    unsigned bits = 0;
    if ((access & (GENERIC_READ | FILE_READ_DATA)) != 0) bits |= detail::kRead;
    if ((access & kWriteRights) != 0) bits |= detail::kWrite;
    if ((access & DELETE) != 0) bits |= detail::kDelete;
    return bits;
}

// Each component must stay one step down on the host: a slash would make it several, dots would
// stay or climb, and a zero unit would cut the name short once it is passed as a C string.
bool validName(const std::string& component) {
    return !component.empty() && component != "." && component != ".." && component.find('/') == std::string::npos &&
           component.find('\0') == std::string::npos;
}

NTSTATUS splitName(std::u16string_view name, std::vector<std::string>& components) {
    std::size_t start = 0;
    // The bound includes the end of the text, so a trailing backslash yields one more, empty
    // component and is refused: "a\b" gives two components, "a\" an error.
    while (start <= name.size()) {
        std::size_t end = name.find(u'\\', start);
        if (end == std::u16string_view::npos) end = name.size();
        std::string utf8;
        if (!utf16ToUtf8(name.substr(start, end - start), utf8) || !validName(utf8)) return STATUS_OBJECT_NAME_INVALID;
        components.push_back(std::move(utf8));
        start = end + 1;
    }
    return STATUS_SUCCESS;
}

// Knob, the world's policy "nt-create" (first line) "drop-descriptor <name>": a new object of
// that name gets what a store ignoring the caller's descriptor would give it, an owner of the
// interactive user and a DACL that is not protected.
bool dropsDescriptorOf(const std::string& name) {
    const std::string knob = worldPolicy("nt-create");
    static const std::string kVerb = "drop-descriptor ";
    return knob.rfind(kVerb, 0) == 0 && knob.substr(kVerb.size()) == name;
}

const std::string& droppedDescriptorText() {
    static const std::string text = "owner S-1-5-21-1004336348-1177238915-682003330-1001\nace 0 0 0x1F01FF S-1-5-18\n";
    return text;
}

// A new folder below `dirfd` whose descriptor is in force before its name appears: made under
// a private name, given the descriptor, renamed into place without replacing anything.
int makeFolderBeneath(int dirfd, const std::string& name, const std::string& descriptorText, int flags) {
    static std::atomic<unsigned> counter{0};
    // Process id and counter together keep the private names of concurrent threads and processes
    // apart.
    const std::string staging =
        ".kova-new-folder." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    if (::mkdirat(dirfd, staging.c_str(), 0755) != 0) return -1;
    // Opened before the rename: the descriptor refers to the folder itself and stays valid under
    // the new name.
    int fd = openBeneath(dirfd, staging, flags);
    int err = 0;
    if (fd < 0 || !detail::storeDescriptorText(fd, detail::withCreatorOwner(descriptorText))) err = errno;
    // RENAME_NOREPLACE turns a name taken in the meantime into EEXIST, which the caller reports as
    // a collision, instead of replacing an empty folder of that name.
    if (err == 0 && ::renameat2(dirfd, staging.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) != 0) err = errno;
    // The error was saved in `err` because the cleanup calls may overwrite errno, which the caller
    // reads.
    if (err != 0) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(dirfd, staging.c_str(), AT_REMOVEDIR);
        errno = err;
        return -1;
    }
    return fd;
}

// A new file below `dirfd` made unnamed, given the descriptor, then linked under the name
// (EEXIST when the name is taken). Runnable like any new file (see openBeneath).
int makeFileBeneath(int dirfd, const std::string& name, const std::string& descriptorText, int flags) {
    // O_TMPFILE needs a writable access mode, so the requested one is masked out in favour of
    // O_RDWR. The caller's own mode comes into force with the second open below.
    const int fd = ::openat(dirfd, ".", (flags & ~(O_RDONLY | O_WRONLY | O_RDWR | O_DIRECTORY)) | O_RDWR | O_TMPFILE |
                                             O_CLOEXEC, 0777);
    if (fd < 0) return -1;
    // Storing comes before linking, so the file is never visible without its descriptor. The link
    // goes through /proc/self/fd with AT_SYMLINK_FOLLOW, the way to name an O_TMPFILE file without
    // extra privileges.
    if (!detail::storeDescriptorText(fd, detail::withCreatorOwner(descriptorText)) ||
        ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) !=
            0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    // The unnamed open keeps its anonymous name: open the same inode again under its new name.
    const int named = openBeneath(dirfd, name, flags & ~O_DIRECTORY);
    struct stat made {}, found {};
    // Between the link and this open the name may have been given to another file. Comparing
    // device and inode detects that, and `fd` must stay open until then so that the inode number
    // cannot be reused. A mismatch is reported as EEXIST.
    const bool same = named >= 0 && ::fstat(fd, &made) == 0 && ::fstat(named, &found) == 0 &&
                      made.st_dev == found.st_dev && made.st_ino == found.st_ino;
    const int err = named < 0 ? errno : EEXIST;
    ::close(fd);
    if (!same) {
        if (named >= 0) ::close(named);
        errno = err;
        return -1;
    }
    return named;
}

}  // namespace

namespace {
std::atomic<unsigned long long> gNtCreateFileCalls{0};
}  // namespace

unsigned long long ntCreateFileCallsForTesting() { return gNtCreateFileCalls.load(std::memory_order_relaxed); }

namespace detail {

// Checks the arguments, finds a starting folder, walks down one component at a time by descriptor,
// opens or creates the last one, settles the sharing and only then makes a handle. The output
// handle is null until the very end, and ioStatus is written on success alone.
NTSTATUS builtinNtCreateFile(HANDLE* fileHandle, DWORD desiredAccess, OBJECT_ATTRIBUTES* attributes,
                             IO_STATUS_BLOCK* ioStatus, LARGE_INTEGER* allocationSize, ULONG fileAttributes,
                             ULONG shareAccess, ULONG disposition, ULONG options, void* eaBuffer, ULONG eaLength) {
    (void)fileAttributes;
    // Counted ahead of the checks, so refused calls are included; relaxed order is enough for a
    // mere count.
    gNtCreateFileCalls.fetch_add(1, std::memory_order_relaxed);
    if (fileHandle == nullptr || attributes == nullptr || ioStatus == nullptr) return STATUS_INVALID_PARAMETER;
    *fileHandle = nullptr;
    const bool wantFolder = (options & FILE_DIRECTORY_FILE) != 0;
    const bool wantFile = (options & FILE_NON_DIRECTORY_FILE) != 0;
    // Only the non-reparsing form is offered: no link is ever followed by this call.
    if (attributes->Length != sizeof(OBJECT_ATTRIBUTES) || attributes->ObjectName == nullptr ||
        (attributes->Attributes & ~kKnownAttributes) != 0 || (attributes->Attributes & OBJ_DONT_REPARSE) == 0 ||
        attributes->SecurityQualityOfService != nullptr ||
        (options & ~kKnownOptions) != 0 || (wantFolder && wantFile) || eaBuffer != nullptr || eaLength != 0 ||
        (allocationSize != nullptr && allocationSize->QuadPart != 0) ||
        (disposition != FILE_OPEN && disposition != FILE_CREATE) || (shareAccess & ~7u) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // A descriptor is the security of the object the call creates; an open has no use for one.
    std::string descriptorText;
    const bool withDescriptor = attributes->SecurityDescriptor != nullptr;
    if (withDescriptor &&
        (disposition != FILE_CREATE || !descriptorStoreText(attributes->SecurityDescriptor, descriptorText)))
        return STATUS_INVALID_PARAMETER;
    const UNICODE_STRING* objectName = attributes->ObjectName;
    // Length counts bytes, so an odd value cannot be whole UTF-16 units. The text needs no
    // terminator: 10 bytes are read as five units.
    if ((objectName->Length & 1) != 0 || objectName->Length > objectName->MaximumLength ||
        (objectName->Buffer == nullptr && objectName->Length != 0))
        return STATUS_INVALID_PARAMETER;
    std::u16string_view name(objectName->Buffer, objectName->Length / 2);
    const bool anyCase = (attributes->Attributes & OBJ_CASE_INSENSITIVE) != 0;

    Fd current;
    if (attributes->RootDirectory != nullptr) {
        auto root = lookupHandleAs<FileObject>(attributes->RootDirectory);
        if (!root) return STATUS_INVALID_HANDLE;
        struct stat st {};
        if (::fstat(root->fd(), &st) != 0 || !S_ISDIR(st.st_mode)) return STATUS_INVALID_PARAMETER;
        // The walk closes each folder as it moves on, so it works on a duplicate and leaves the
        // caller's root handle open. The minimum of 3 keeps clear of the standard descriptors.
        current = ::fcntl(root->fd(), F_DUPFD_CLOEXEC, 3);
        // A name below a root handle must be relative and not empty; without a root, it has to
        // start with a drive's device name.
        if (name.empty() || name[0] == u'\\') return STATUS_OBJECT_NAME_INVALID;
    } else {
        std::string folder;
        std::u16string_view rest;
        if (!driveOfDeviceName(name, folder, rest)) return STATUS_OBJECT_PATH_NOT_FOUND;
        current = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        name = rest;
    }
    if (current.fd < 0) return statusOfErrno(errno, false);

    std::vector<std::string> components;
    if (!name.empty()) {
        // An empty name gets this far only when the device path names the drive itself; that
        // folder can be opened, but neither created nor taken as a file.
        if (const NTSTATUS split = splitName(name, components); split != STATUS_SUCCESS) return split;
    } else if (disposition != FILE_OPEN || wantFile) {
        return STATUS_OBJECT_NAME_INVALID;
    }

    // Folders on the way.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        std::string onDisk;
        // Without regard to case, the folder is searched for the spelling on disk. With exact case
        // the name is taken as found, and openBeneath reports a missing one through ENOENT.
        const NameMatch match = anyCase ? findNameInFolder(current.fd, components[i], onDisk) : NameMatch::Found;
        if (!anyCase) onDisk = components[i];
        if (match == NameMatch::Missing) return STATUS_OBJECT_PATH_NOT_FOUND;
        if (match == NameMatch::Ambiguous) return STATUS_OBJECT_NAME_INVALID;
        if (match == NameMatch::Failed) return statusOfErrno(errno, false);
        // O_PATH is enough to walk on and asks for no read permission on the folder. Holding each
        // step by descriptor means a later rename of a parent cannot redirect the walk.
        const int next = openBeneath(current.fd, onDisk, O_PATH | O_DIRECTORY);
        if (next < 0) return statusOfErrno(errno, false);
        current = next;
    }

    // The object itself (the folder named by the device path when there are no components).
    const bool writes = (desiredAccess & kWriteRights) != 0;
    // A folder cannot be opened for writing on the host, so a folder request stays read-only
    // whatever rights were asked for. O_NONBLOCK keeps the open from waiting on a FIFO that has no
    // peer; it is cleared again below.
    const int dataFlags = (writes && !wantFolder ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK |
                          (wantFolder ? O_DIRECTORY : 0);
    Fd opened;
    bool created = false;
    bool link = false;
    if (components.empty()) {
        opened = openBeneath(current.fd, ".", dataFlags);
    } else {
        const std::string& last = components.back();
        std::string onDisk = last;
        NameMatch match = NameMatch::Found;
        // The exact-case check does not follow a link, so a dangling link counts as an existing
        // name.
        if (anyCase) match = findNameInFolder(current.fd, last, onDisk);
        else if (struct stat st {}; ::fstatat(current.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            match = errno == ENOENT ? NameMatch::Missing : NameMatch::Failed;
        if (match == NameMatch::Ambiguous) return STATUS_OBJECT_NAME_INVALID;
        if (match == NameMatch::Failed) return statusOfErrno(errno, true);
        // An early answer only. If the name appears after this check, the creating calls below
        // fail with EEXIST, which maps to the same status.
        if (match == NameMatch::Found && disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
        if (match == NameMatch::Missing) {
            if (disposition != FILE_CREATE) return STATUS_OBJECT_NAME_NOT_FOUND;
            if (withDescriptor) {
                // The text, the caller's or the knob's, goes to helpers that show the new object
                // under its name only once the descriptor is stored.
                const std::string& given = dropsDescriptorOf(last) ? droppedDescriptorText() : descriptorText;
                const int made = wantFolder ? makeFolderBeneath(current.fd, last, given, dataFlags)
                                            : makeFileBeneath(current.fd, last, given, dataFlags);
                if (made < 0) return statusOfErrno(errno, true);
                opened = made;
            } else if (wantFolder) {
                if (::mkdirat(current.fd, last.c_str(), 0755) != 0) return statusOfErrno(errno, true);
                opened = openBeneath(current.fd, last, dataFlags);
            } else {
                // O_EXCL makes the creation fail if someone else took the name first, so `created`
                // is never set for a file that already existed.
                opened = openBeneath(current.fd, last, dataFlags | O_CREAT | O_EXCL);
            }
            created = true;
        } else {
            opened = openBeneath(current.fd, onDisk, dataFlags);
            if (opened.fd < 0 && errno == ELOOP) {
                // The last component is a link: with FILE_OPEN_REPARSE_POINT the link itself.
                if ((options & FILE_OPEN_REPARSE_POINT) == 0) return STATUS_REPARSE_POINT_ENCOUNTERED;
                // O_PATH with O_NOFOLLOW yields a descriptor of the link itself, which allows
                // status queries but no reading or writing. The flag set next exempts it from the
                // type checks and the share arbitration.
                opened = ::openat(current.fd, onDisk.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
                link = true;
            }
        }
    }
    if (opened.fd < 0) return statusOfErrno(errno, true);
    struct stat st {};
    if (::fstat(opened.fd, &st) != 0) return statusOfErrno(errno, true);
    if (!link) {
        // Needed because a read-only open of a folder succeeds on the host; an open for writing
        // would already have failed with EISDIR.
        if (wantFile && S_ISDIR(st.st_mode)) return STATUS_FILE_IS_A_DIRECTORY;
        if (wantFolder && !S_ISDIR(st.st_mode)) return STATUS_NOT_A_DIRECTORY;
        // O_NONBLOCK served the open alone; left set, it would change how later reads and writes
        // on devices and FIFOs behave.
        if (!S_ISDIR(st.st_mode)) ::fcntl(opened.fd, F_SETFL, ::fcntl(opened.fd, F_GETFL) & ~O_NONBLOCK);
    }

    const unsigned access = link ? 0u : accessRightsOf(desiredAccess);
    // A link carries no share state; every other open takes part in the arbitration.
    if (access != 0) {
        const unsigned share = shareRightsOf(shareAccess);
        // Check and record must happen under one guard, or two processes could both find no
        // conflict and both be granted. The recorded rights belong to the open file description,
        // so closing the descriptor gives them up.
        ShareGuard guard(opened.fd);
        if (shareConflicts(opened.fd, access, share)) return STATUS_SHARING_VIOLATION;
        if (!recordShareLocks(opened.fd, access, share)) return statusOfErrno(errno, true);
    }
    // The object takes over the descriptor and keeps both the folded share bits and the full
    // access mask. After release() the local holder no longer closes it.
    HANDLE handle = insertHandle(std::make_shared<FileObject>(opened.release(), access, desiredAccess));
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    *fileHandle = handle;
    ioStatus->Status = STATUS_SUCCESS;
    ioStatus->Information = created ? FILE_CREATED : FILE_OPENED;
    return STATUS_SUCCESS;
}

ULONG builtinRtlNtStatusToDosError(NTSTATUS status) {
    // NTSTATUS is signed, so error values are negative; the cast lets them match the unsigned
    // labels. Several statuses share ERROR_ACCESS_DENIED, so the mapping cannot be reversed, and
    // an unlisted status gives ERROR_MR_MID_NOT_FOUND.
    switch (static_cast<std::uint32_t>(status)) {
        case 0: return ERROR_SUCCESS;
        case 0xC0000008u: return ERROR_INVALID_HANDLE;
        case 0xC000000Du: return ERROR_INVALID_PARAMETER;
        case 0xC0000022u: return ERROR_ACCESS_DENIED;
        case 0xC0000033u: return ERROR_INVALID_NAME;
        case 0xC0000034u: return ERROR_FILE_NOT_FOUND;
        case 0xC0000035u: return ERROR_ALREADY_EXISTS;
        case 0xC000003Au: return ERROR_PATH_NOT_FOUND;
        case 0xC0000043u: return ERROR_SHARING_VIOLATION;
        case 0xC00000BAu: return ERROR_ACCESS_DENIED;
        case 0xC0000103u: return ERROR_DIRECTORY;
        case 0xC0000121u: return ERROR_ACCESS_DENIED;  // STATUS_CANNOT_DELETE
        case 0xC000050Bu: return ERROR_REPARSE_POINT_ENCOUNTERED;
        default: return ERROR_MR_MID_NOT_FOUND;
    }
}

}  // namespace detail

DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD maxUnits) {
    if (deviceName == nullptr || (targetPath == nullptr && maxUnits != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string_view name(deviceName, wideLength(deviceName));
    detail::DriveEntry entry;
    // Accepts exactly a letter and a colon, "C:" but not "C:\"; the form with a null name, which
    // lists all devices on Windows, is refused above.
    if (name.size() != 2 || name[1] != u':' || !detail::findDrive(name[0], entry)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // The result is a list of strings closed by an empty one, hence two terminators: a device name
    // of 10 units needs 12.
    const DWORD needed = static_cast<DWORD>(entry.device.size() + 2);
    // This also covers the null target: it is let in only with maxUnits 0, which is below the
    // minimum of 2, so the copy never sees it.
    if (maxUnits < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(targetPath, entry.device.data(), entry.device.size() * sizeof(char16_t));
    targetPath[entry.device.size()] = 0;
    targetPath[entry.device.size() + 1] = 0;
    SetLastError(ERROR_SUCCESS);
    return needed;
}

}  // namespace kova::platform
