// Files, folders and directory listings with Win32 semantics, including share modes
// that hold across the layer's processes (a conflicting open gives
// ERROR_SHARING_VIOLATION exactly where Windows does).
//
// Paths are Windows drive paths of the stand-in world (see world.h); anything else is
// refused with the mapping's error. Paths longer than 32767 units give
// ERROR_FILENAME_EXCED_RANGE.
#pragma once

#include <cstdio>

#include "kova/platform/base.h"
#include "kova/platform/clock.h"  // LARGE_INTEGER

namespace kova::platform {

// A descriptor given to CreateFileW is in force before the new file's name appears (one without
// an owner gets the creator's default owner: LocalSystem, Administrators when elevated, else
// the user, as Windows gives it); an existing file keeps its own. Handles are not inherited (bInheritHandle must be FALSE).
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

constexpr DWORD MAX_PATH = 260;

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD DELETE = 0x00010000u;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x80;

// Share modes.
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Attributes and flags.
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;  // a caching hint; accepted and ignored
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;  // a caching hint; accepted and ignored
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Move methods of SetFilePointerEx.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

// MoveFileExW flags.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// Opens or creates a file. Access: GENERIC_READ, GENERIC_WRITE, DELETE, FILE_READ_ATTRIBUTES,
// READ_CONTROL, FILE_LIST_DIRECTORY on a folder (or 0); share: FILE_SHARE_READ/WRITE/DELETE; flags: FILE_ATTRIBUTE_NORMAL,
// FILE_ATTRIBUTE_TEMPORARY, FILE_FLAG_WRITE_THROUGH, FILE_FLAG_SEQUENTIAL_SCAN,
// FILE_FLAG_BACKUP_SEMANTICS, FILE_FLAG_OPEN_REPARSE_POINT, FILE_FLAG_DELETE_ON_CLOSE (needs
// DELETE access, else ERROR_INVALID_PARAMETER), FILE_ATTRIBUTE_HIDDEN (kept with a new file).
// A delete-on-close file goes when its last handle closes, also when its process is killed:
// the next open, attribute query or listing that meets it removes it. With FILE_FLAG_OPEN_REPARSE_POINT a
// symbolic link in the last component is not followed (a symbolic link is the stand-in's
// reparse point). An OPEN_EXISTING without data or delete access opens the object itself,
// whatever it is (a folder only with FILE_FLAG_BACKUP_SEMANTICS); such a handle describes
// (GetFileInformationByHandle, file_identity.h) but reads and writes nothing. DELETE without
// data access on a folder (FILE_FLAG_BACKUP_SEMANTICS), or on a link itself with
// FILE_FLAG_OPEN_REPARSE_POINT, opens it for renaming and deletion by handle.
// Security attributes and template must be null. Anything else → ERROR_INVALID_PARAMETER.
// "\\.\C:" opens drive C's volume (OPEN_EXISTING only); FlushFileBuffers on it flushes the
// whole file system that holds the drive (syncfs), and needs GENERIC_WRITE. Test knob: the world's
// policy "volume-flush" holds a Win32 error that every volume flush then fails with.
// A folder → ERROR_ACCESS_DENIED. CREATE_ALWAYS / OPEN_ALWAYS on an existing file
// succeed with the last error ERROR_ALREADY_EXISTS. The handle closes with CloseHandle.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Synchronous I/O only: `overlapped` must be null and the count pointer given.
// End of file is a successful read of 0 bytes.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, void* overlapped);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* fileSize);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newFilePointer, DWORD moveMethod);
// Cuts or extends the file at its file pointer; needs GENERIC_WRITE (else ERROR_ACCESS_DENIED).
BOOL SetEndOfFile(HANDLE file);

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;  // as GetFileAttributesW gives them
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
// Not a file handle → ERROR_INVALID_HANDLE; a null record → ERROR_INVALID_PARAMETER.
// Creation time as GetFileAttributesExW gives it.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information);

// Renames within the world. Without MOVEFILE_REPLACE_EXISTING an existing target gives
// ERROR_ALREADY_EXISTS. A source (file or folder) some handle holds without FILE_SHARE_DELETE →
// ERROR_SHARING_VIOLATION; a target so held → ERROR_ACCESS_DENIED. MOVEFILE_WRITE_THROUGH
// makes the rename durable before returning. MOVEFILE_DELAY_UNTIL_REBOOT alone with a null new
// name queues the existing path (a link itself, not its target) for deletion at the next restart:
// a line "delete <path>" in the world's "pending-renames". Test knob: the world's policy
// "move-refused" names a source path (any case) whose moves fail with ERROR_ACCESS_DENIED.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
// Withdraws every deletion at the next restart queued for `path` (compared ignoring case), as
// an elevated program edits PendingFileRenameOperations on Windows: here the world's
// "pending-renames" lines "delete <path>". TRUE when none is left queued, none queued included.
BOOL WithdrawPendingDeletionW(LPCWSTR path);

// A file some handle holds without FILE_SHARE_DELETE → ERROR_SHARING_VIOLATION; a folder, or the
// image of a running program → ERROR_ACCESS_DENIED. Unlike Windows, a deletion that is allowed removes the name at once
// even while handles that share delete are still open.
BOOL DeleteFileW(LPCWSTR fileName);

// An existing file or folder → ERROR_ALREADY_EXISTS; a missing parent → ERROR_PATH_NOT_FOUND.
// A descriptor in the attributes is the folder's from the moment its name appears (one without
// an owner gets the creator's default owner, as for CreateFileW).
BOOL CreateDirectoryW(LPCWSTR pathName, SECURITY_ATTRIBUTES* securityAttributes);
// Not empty → ERROR_DIR_NOT_EMPTY; a file → ERROR_DIRECTORY; a folder some handle holds without
// FILE_SHARE_DELETE → ERROR_SHARING_VIOLATION. A folder link is removed itself, never its target.
BOOL RemoveDirectoryW(LPCWSTR pathName);

// FILE_ATTRIBUTE_DIRECTORY for folders, FILE_ATTRIBUTE_ARCHIVE for files (as a file
// fresh from CreateFileW has on NTFS), FILE_ATTRIBUTE_REPARSE_POINT for symbolic links;
// INVALID_FILE_ATTRIBUTES with the last error when missing. READONLY, HIDDEN and SYSTEM as kept
// with the file are added.
DWORD GetFileAttributesW(LPCWSTR fileName);
// Keeps READONLY, HIDDEN and SYSTEM of `attributes` with the file or folder (FILE_ATTRIBUTE_NORMAL
// alone, or 0 of those bits, clears them); ARCHIVE, NORMAL and TEMPORARY are accepted and not kept.
// A symbolic link keeps nothing and succeeds. Other bits → ERROR_INVALID_PARAMETER; missing →
// as GetFileAttributesW.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    WCHAR cFileName[MAX_PATH];
};

// Lists the entries of a folder whose names match the last component of `fileName`
// ('*' any run, '?' one unit, ASCII letters without regard to case, "*.*" everything,
// a trailing ".*" also names without a dot). As on NTFS, "." and ".." are listed for
// folders other than a drive root, and the order is by upper-cased name. Nothing
// matches → INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND; a missing folder →
// ERROR_PATH_NOT_FOUND. The end of the listing is FALSE with ERROR_NO_MORE_FILES.
HANDLE FindFirstFileW(LPCWSTR fileName, WIN32_FIND_DATAW* findData);
BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData);
BOOL FindClose(HANDLE findFile);

enum FINDEX_INFO_LEVELS { FindExInfoStandard = 0, FindExInfoBasic = 1 };
enum FINDEX_SEARCH_OPS { FindExSearchNameMatch = 0 };
// FindFirstFileW's listing; FindExInfoBasic fills no short name, which the layer never has.
// Other searches, a filter or any flag → ERROR_INVALID_PARAMETER.
HANDLE FindFirstFileExW(LPCWSTR fileName, FINDEX_INFO_LEVELS infoLevel, void* findData, FINDEX_SEARCH_OPS searchOp,
                        void* searchFilter, DWORD additionalFlags);

// Windows' full-path rules, on text only (nothing is looked up): '/' becomes '\', runs of
// separators collapse, "." and ".." segments go ("..", never above the root), a segment's one
// trailing period goes, and when the path does not end in a separator its last segment loses
// its trailing periods and spaces. Drive-relative ("C:x"), rooted ("\x") and relative paths
// start from the current folder (the process's, as a path of the world; "C:\" outside it);
// "\\server\share\..." keeps its share; "\\?\" paths are returned as given. Answers the length
// when it fits `bufferLength` units with the terminator, else the size needed with it; 0 with
// ERROR_INVALID_NAME for an empty path. `filePart` (may be null) points at the last segment,
// or is null when the result ends in a separator.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);

// Stand-in for the C runtime's _wfreopen on standard streams: opens `path` through
// CreateFileW with the runtime's default sharing (FILE_SHARE_READ | FILE_SHARE_WRITE),
// CREATE_ALWAYS for mode "w", and puts it under `stream`. For stdout, stderr is pointed
// at the same file. The share rules hold for as long as the stream refers to the file.
// Only mode "w" is supported. False with the last error; the stream is then unchanged.
bool crtReopenStream(const char16_t* path, const char* mode, std::FILE* stream);

constexpr int _SH_DENYNO = 0x40;  // the runtime's "deny none" sharing

// Stand-in for the C runtime's _wfsopen. Only mode u"a, ccs=UTF-8" with _SH_DENYNO: opens
// (or creates) `path` through CreateFileW sharing read, write and delete, for appending at
// the end whatever other writers did meanwhile. The share rules hold while the stream lives.
// Null with the last error (87 for another mode or sharing).
std::FILE* crtOpenSharedStream(const char16_t* path, const char16_t* mode, int shareFlag);

// Stand-in for fputws on a stream opened with ccs=UTF-8: writes `text` as UTF-8. Answers a
// non-negative value, or EOF (-1) on a write error.
int crtPutWide(const char16_t* text, std::FILE* stream);

}  // namespace kova::platform
