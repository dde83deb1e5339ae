// What an open handle is and where it is: its type, its final path, deletion through the
// handle; drive types; the standard handles.
#pragma once

#include <cstddef>
#include <cstdio>

#include "kova/platform/base.h"
#include "kova/platform/files/file_system.h"

namespace kova::platform {

constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;

// Files, folders and links are disk objects; character devices char; pipes, sockets and the
// layer's named pipes pipe. Not a handle → FILE_TYPE_UNKNOWN with ERROR_INVALID_HANDLE.
DWORD GetFileType(HANDLE file);

constexpr DWORD VOLUME_NAME_DOS = 0x0;
constexpr DWORD VOLUME_NAME_GUID = 0x1;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;

// Flags 0 (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS): "\\?\C:\dir\name" in the case the names have
// on disk; VOLUME_NAME_GUID: "\\?\Volume{guid}\dir\name" with the drive's volume GUID
// (drives.conf), 49 units for a drive's root folder. Answers the length without the terminator
// when it fits `size` units, else the size needed with the terminator; 0 with the last error on
// failure (not a file handle 6, a name that is gone or outside the drives 2, other flags 87).
// A drive the table marks "noletter" answers the volume GUID path for flags 0 too.
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR filePath, DWORD size, DWORD flags);

enum FILE_INFO_BY_HANDLE_CLASS {
    FileBasicInfo = 0,
    FileRenameInfo = 3,
    FileDispositionInfo = 4,
    FileAttributeTagInfo = 9,
    FileIdBothDirectoryInfo = 10,
    FileIdBothDirectoryRestartInfo = 11,
};
struct FILE_DISPOSITION_INFO {
    BYTE DeleteFile;
};
// FileNameLength in bytes; the name (a full path of the world) follows, no terminator needed.
struct FILE_RENAME_INFO {
    BYTE ReplaceIfExists;
    HANDLE RootDirectory;  // must be null
    DWORD FileNameLength;
    char16_t FileName[1];
};
struct FILE_BASIC_INFO {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    DWORD FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFO) == 40);
struct FILE_ATTRIBUTE_TAG_INFO {
    DWORD FileAttributes;
    DWORD ReparseTag;
};
// One record of a folder listing; records follow each other at NextEntryOffset (a multiple
// of 8; 0 ends the batch). The name (FileNameLength bytes, no terminator) starts at byte 104.
struct FILE_ID_BOTH_DIR_INFO {
    DWORD NextEntryOffset;
    DWORD FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    DWORD FileAttributes;
    DWORD FileNameLength;
    DWORD EaSize;
    char ShortNameLength;
    char16_t ShortName[12];
    LARGE_INTEGER FileId;
    char16_t FileName[1];
};
static_assert(offsetof(FILE_ID_BOTH_DIR_INFO, FileName) == 104);
constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;

// FileBasicInfo: times and attributes; FileAttributeTagInfo: attributes and the reparse tag
// (a symbolic link, the stand-in's reparse point, is IO_REPARSE_TAG_SYMLINK); the directory
// classes list a folder handle's entries ("." and ".." included) in the file system's order, as many whole records as fit, the restart class from the first entry.
// The end of the listing → ERROR_NO_MORE_FILES; not even one record fits → ERROR_MORE_DATA.
// Attributes: READONLY, HIDDEN and SYSTEM are kept with the file (extended attribute
// "user.kova.attr"); DIRECTORY, REPARSE_POINT, else ARCHIVE from its kind.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* info, DWORD bufferSize);

// FileBasicInfo (needs FILE_WRITE_ATTRIBUTES): the READONLY, HIDDEN and SYSTEM bits of
// FileAttributes (0 keeps them; FILE_ATTRIBUTE_NORMAL clears them) and a non-zero LastWriteTime.
// FileDispositionInfo with DeleteFile set (needs DELETE, else 5) marks the open file for
// deletion: as on Windows its name goes when the handle closes, and only while it still
// leads to the open file (device and inode compared). The name must lead to it when the
// mark is set (else ERROR_FILE_NOT_FOUND); a read-only file → ERROR_ACCESS_DENIED.
// DeleteFile clear clears the mark. A folder can be marked only while it is empty (else
// ERROR_DIR_NOT_EMPTY). FileRenameInfo (needs DELETE, else 5) gives the open file or folder the
// new name, only while its old name still leads to it (else ERROR_FILE_NOT_FOUND); an existing
// new name without ReplaceIfExists → ERROR_ALREADY_EXISTS. Other classes → ERROR_INVALID_PARAMETER.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* info, DWORD bufferSize);

// A C stream with `mode` ("rb" only) over a duplicate of the file handle's descriptor, at its
// file position: DuplicateHandle, _open_osfhandle and _fdopen in one call. Null with the last
// error; the handle itself stays open and the caller closes the stream with fclose.
std::FILE* streamOverDuplicate(HANDLE file, const char* mode);

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// The root is "X:\" (or "X:"). The world's drive table "drives.conf" (lines "D: removable",
// "N: remote", "E: cdrom", "C: fixed", each maybe followed by "device=<NT device name>",
// "guid=<{volume GUID}>" and "serial=<number>") names the types; a drive folder it does not name is
// fixed; a drive without a folder, or any other root, DRIVE_NO_ROOT_DIR.
UINT GetDriveTypeW(LPCWSTR rootPathName);

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// A handle of the standard stream when its descriptor is open, else null (as for a window
// program started without them). Not to be closed. Writes go straight to the descriptor. A
// stream the process was started without stays absent: its descriptor number is held by
// /dev/null from the start, so no file opened later can take it.
HANDLE GetStdHandle(DWORD stdHandle);

// Test knobs (one-shot each).
// CreateDirectory: the next CreateDirectoryW fails with the error without touching anything.
enum class FileCallFault { Write, Flush, CreateDirectory };
void failNextFileCall(FileCallFault call, DWORD error);
// The next file CreateFileW creates new gets a second name ("<name>.link") at once.
void linkNextCreatedFile();
// The next GetFinalPathNameByHandleW of a file (not a folder) answers a path with "~" added.
// The world's "final-path-skew" policy (a file name) does the same for every file of that
// name, in every process of the world.
void skewNextFinalPath();
// The next streamOverDuplicate fails at `step` with `error`, closing what it made before it:
// the duplicate of the handle, its wrapping in a descriptor, or the stream over that.
enum class StreamStep { Duplicate, Descriptor, Stream };
void failNextStreamStep(StreamStep step, DWORD error);

}  // namespace kova::platform
