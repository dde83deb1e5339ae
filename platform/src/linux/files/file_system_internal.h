// Shared pieces of the file facility: open files as handle objects, path resolution
// and the share-mode arbitration between processes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "sync/handle_table.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"

namespace kova::platform::detail {

// Access and share rights as three bits each: read, write, delete.
enum ShareBit : unsigned { kRead = 1u, kWrite = 2u, kDelete = 4u };

class FileObject : public KernelObject {
public:
    // `grantedAccess` is the access mask of the open where it matters beyond the three
    // share rights (FILE_WRITE_ATTRIBUTES of native opens).
    FileObject(int fd, unsigned accessBits, DWORD grantedAccess = 0)
        : fd_(fd), access_(accessBits), granted_(grantedAccess) {}
    ~FileObject() override;
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    int fd() const { return fd_; }
    unsigned access() const { return access_; }
    DWORD grantedAccess() const { return granted_; }

    // Set by FileDispositionInfo: the name is removed when the handle closes.
    std::atomic<bool> deletePending{false};
    // Set by DuplicateHandle: CreateProcessW may hand the file to a child as a standard handle.
    std::atomic<bool> inheritable{false};

    // A folder listing by handle: the names as the file system gives them, taken at the
    // restart, and how many were handed out.
    std::mutex listingMutex;
    std::vector<std::string> listing;
    std::size_t listingNext = 0;
    bool listingTaken = false;

private:
    int fd_;
    unsigned access_;
    DWORD granted_;
};

// Removes the name that still leads to the descriptor's file (device and inode checked);
// called at the last close of a handle whose deletion is pending.
void unlinkIfStillNamed(int fd);

// Delete-on-close files: the holder tags the file and keeps a lock byte while its open file
// description lives, so the file of a holder that was killed is recognised and removed by
// the next open, attribute query or listing that meets it.
bool markDeleteOnClose(int fd);
// Removes the file at `hostPath` when it is tagged and no holder lives; true when it did.
bool reapAbandonedDeleteOnClose(const std::string& hostPath);
// The same for every entry of a folder.
void reapAbandonedInFolder(const std::string& hostFolder);

// Longest path the layer accepts, in UTF-16 units.
constexpr std::size_t kMaxPathUnits = 32767;

// What a path's own last component names when it is a symbolic link: its target (opens,
// creations, listings) or the link itself (moves, deletes, attributes, descriptors).
// Own: the link itself, whatever it leads to (a link's own status reads even when following
// it is refused), with only the folders on the way judged.
enum class LastLink { Follow, Keep, Own };

// Maps a Windows path of the world to its host path, with every symbolic link on the way
// resolved by the layer itself: a path whose resolution leaves the world (a link to a file
// outside it, or through a folder outside it, at any depth, the last component's own link
// included even when it is kept) is refused with ERROR_ACCESS_DENIED, more than 40 links with
// ERROR_CANT_RESOLVE_FILENAME. The result names no link but, with LastLink::Keep, the last
// component. False with the last error set: null or over-long path, or the mapping's refusal.
bool resolvePath(LPCWSTR windowsPath, std::string& hostPath, LastLink last = LastLink::Follow);

// Opens the path as written when it names an entry under its own name with no link anywhere
// on the way, where resolvePath would give that same path (its last component kept or
// followed alike); `flags` take O_NOFOLLOW and O_CLOEXEC. -1 otherwise: the caller then takes
// resolvePath, which reports the error.
int openAsWritten(LPCWSTR windowsPath, int flags, std::string& hostPath);

// The Win32 error for a host path that could not be found: ERROR_FILE_NOT_FOUND when
// its parent folder exists, else ERROR_PATH_NOT_FOUND.
DWORD missingPathError(const std::string& hostPath);

// Win32 error for an errno of a path operation (ENOENT distinguished as above).
DWORD pathError(int err, const std::string& hostPath, bool creatingFile = false);

std::string parentFolder(const std::string& hostPath);

// Serialises share checks and the locks that follow them on one file, across
// processes (flock on the descriptor; released with it if the process dies).
class ShareGuard {
public:
    explicit ShareGuard(int fd);
    ~ShareGuard();
    ShareGuard(const ShareGuard&) = delete;
    ShareGuard& operator=(const ShareGuard&) = delete;

private:
    int fd_;
};

// With the guard held: true when an open with these rights through another open file
// description would conflict with one already granted.
bool shareConflicts(int fd, unsigned accessBits, unsigned shareBits);

// With the guard held: records the rights on the descriptor's open file description,
// so they live exactly as long as it does. False with errno on failure.
bool recordShareLocks(int fd, unsigned accessBits, unsigned shareBits);

// With the guard held: true when some open handle of the file does not share delete.
bool deleteDenied(int fd);

// With the guard held: the lock byte of a delete-on-close holder, and whether some other open
// file description holds it.
bool holdDeleteOnClose(int fd);
bool deleteOnCloseHolderAlive(int fd);

// Opens a host path so that its share state can be examined (and guarded); -1 with errno.
int openForShareCheck(const std::string& hostPath, bool& isDirectory, struct ::stat* status = nullptr);

// The attribute bits of a host file mode: directory, device (character or block), reparse
// point (symbolic link), else archive.
DWORD attributesOfMode(unsigned mode);

// The knob's error for the call (0 when none is pending); one-shot.
DWORD takeFileCallFault(FileCallFault call);

// READONLY, HIDDEN and SYSTEM as kept with the file (0 for a link or when none are kept).
DWORD storedAttributes(int fd);
// The same for a folder's entry by name (a link not followed).
DWORD storedAttributesAt(int dirfd, const char* name);
// Keeps READONLY, HIDDEN and SYSTEM of `attributes` with a file just created.
bool keepAttributes(int fd, DWORD attributes);
// SetFileInformationByHandle's FileBasicInfo.
BOOL setBasicInformation(FileObject& object, const FILE_BASIC_INFO& info);

// An extended attribute of a folder's entry by name (a link's own), as lgetxattr answers.
ssize_t entryAttribute(int dirfd, const char* entry, const char* name, void* value, std::size_t size);

// Called right after CreateFileW created `hostPath` new (the link knob acts here).
void afterFileCreated(const std::string& hostPath);

// The stored form of a descriptor of the layer's (false for anything else), and storing it
// with an open file's inode.
bool descriptorStoreText(const void* descriptor, std::string& text);
bool storeDescriptorText(int fd, const std::string& text);
// A descriptor without an owner, as a new object gets it: owned by the creator's default owner.
std::string withCreatorOwner(const std::string& text);
// What a new file made in the folder without a descriptor of its own inherits from the folder's
// stored descriptor (false when the folder has none, or passes nothing on).
bool inheritedDescriptorText(const std::string& parentHostPath, std::string& text);
// The same for a new folder: container-inheritable entries keep inheriting.
bool inheritedFolderDescriptorText(const std::string& parentHostPath, std::string& text);

}  // namespace kova::platform::detail
