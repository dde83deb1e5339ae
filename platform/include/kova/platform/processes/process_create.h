// Starting child processes and naming temporary files.
//
// CreateProcessW starts the child in a pre-exec stub: it owns nothing of the parent (no
// inherited handles or descriptors, standard streams on /dev/null, as a Windows child without
// a console has none), in its own process group; started suspended, it waits until
// ResumeThread. Only then does it execute the mapped program with the argv that the command
// line gives under CommandLineToArgvW's rules. Once its process handle is closed the child
// leaves no zombie: it is reaped when it ends.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/files/file_system.h"  // SECURITY_ATTRIBUTES

namespace kova::platform {

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

struct STARTUPINFOW {
    DWORD cb;  // sizeof(STARTUPINFOW); every other field zero
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    void* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;  // PROCESS_TERMINATE, PROCESS_QUERY_LIMITED_INFORMATION, SYNCHRONIZE
    HANDLE hThread;   // for ResumeThread
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// Flags within CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_DEFAULT_ERROR_MODE |
// CREATE_NO_WINDOW (0x0C000404); without CREATE_SUSPENDED the child runs at once, as if
// resumed. Any other flag, an environment block, a STARTUPINFOW that is not zeroed beyond its
// size (but for STARTF_USESTDHANDLES with its three handles) or a null out-parameter → FALSE, 87.
// Inherited handles: with STARTF_USESTDHANDLES (which needs `inheritHandles`, else 87) the
// standard output and error handles, each null or an inheritable file handle of
// DuplicateHandle (else 87), become the child's; standard input must be null (else 87). No
// other handle reaches the child. The child's GetCommandLineW answers the command line as it
// was given, byte for byte (a program that starts itself otherwise rejoins its argv). A program that does not map into the world or is no
// executable file → FALSE, 2. A null command line stands for the program's own path.
// A current folder is a path of the world (missing → 2 or 3, a file → 267). When this
// process holds the program open for reading without sharing write or delete (a pin), the
// child executes the pinned file itself, even if another name has been put in its place.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    void* environment, LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* processInformation);

// Starts the program as the token's (a primary token with TOKEN_ASSIGN_PRIMARY, else FALSE,
// 6): the child gets the token's record and session instead of the caller's, and runs as the
// account a record's "uid=<n>" names (the stand-in's non-root user). Logon flags 0;
// otherwise as CreateProcessW without inherited handles. The world's "process-fault" policy can
// fail it ("CreateProcessWithTokenW <error> [<n-th call of this process>]").
BOOL CreateProcessWithTokenW(HANDLE token, DWORD logonFlags, LPCWSTR applicationName, LPWSTR commandLine,
                             DWORD creationFlags, void* environment, LPCWSTR currentDirectory,
                             STARTUPINFOW* startupInfo, PROCESS_INFORMATION* processInformation);

// The previous suspend count (1 the first time, then 0); (DWORD)-1 with the last error.
// A suspended child whose thread handle closes without a resume ends with code 1.
DWORD ResumeThread(HANDLE thread);

// Creates an empty "<path>\<prefix up to 3 units><hex number>.tmp" with CREATE_NEW,
// counting up from a start number on collisions, and returns that number (unique 0 only).
// The name goes to `tempFileName` (MAX_PATH units). 0 with the last error; a folder that is
// missing gives ERROR_DIRECTORY.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName);

// Test knobs: the next call of the named function fails with `error` (one-shot each);
// ProcessWait: the next wait on a process handle alone returns WAIT_FAILED.
enum class ProcessCallFault { CreateProcess, ResumeThread, TempFileName, ProcessWait };
void failNextProcessCall(ProcessCallFault call, DWORD error);

}  // namespace kova::platform
