// What an open handle is and where it is: its type, its final path, deletion through the
// handle; drive types; the standard handles.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/file_system.h"

namespace kova::platform {

constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;

// Files, folders and links are disk objects; character devices char; pipes, sockets and the
// layer's named pipes pipe. Not a handle → FILE_TYPE_UNKNOWN with ERROR_INVALID_HANDLE.
DWORD GetFileType(HANDLE file);

// Only flags 0 (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) are supported: "\\?\C:\dir\name" in
// the case the names have on disk. Answers the length without the terminator when it fits
// `size` units, else the size needed with the terminator; 0 with the last error on failure
// (not a file handle 6, a name that is gone or outside the drives 2, other flags 87).
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR filePath, DWORD size, DWORD flags);

enum FILE_INFO_BY_HANDLE_CLASS { FileDispositionInfo = 4 };
struct FILE_DISPOSITION_INFO {
    BYTE DeleteFile;
};

// FileDispositionInfo with DeleteFile set removes the file the handle has open, which needs
// DELETE access (else 5). Unlike Windows the name goes at once, not at the last close; the
// name is removed only while it still leads to the open file (else ERROR_FILE_NOT_FOUND).
// Other classes, or DeleteFile clear → ERROR_INVALID_PARAMETER / nothing done.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* info, DWORD bufferSize);

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;

// The root is "X:\" (or "X:"). The world's drive table "drives.conf" (lines "D: removable",
// "N: remote", "E: cdrom", "C: fixed") names the types; a drive folder it does not name is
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
enum class FileCallFault { Write, Flush };
void failNextFileCall(FileCallFault call, DWORD error);
// The next file CreateFileW creates new gets a second name ("<name>.link") at once.
void linkNextCreatedFile();
// The next GetFinalPathNameByHandleW of a file (not a folder) answers a path with "~" added.
void skewNextFinalPath();

}  // namespace kova::platform
