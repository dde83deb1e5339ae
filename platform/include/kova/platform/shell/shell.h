// Shell facilities: Known Folders and CSIDL folders over the world's Windows-shaped tree
// (agreeing with LOCALAPPDATA, APPDATA and USERPROFILE), shell links (CLSID_ShellLink) over
// the portable .lnk reader, and the elevated launch through ShellExecuteExW.
#pragma once

#include "kova/platform/com.h"
#include "kova/platform/audio/core_audio.h"  // STGM_READ
#include "kova/platform/files/file_system.h"

namespace kova::platform {

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;

extern const KNOWNFOLDERID FOLDERID_CommonPrograms;  // C:\ProgramData\Microsoft\Windows\Start Menu\Programs
extern const KNOWNFOLDERID FOLDERID_Programs;        // %APPDATA%\Microsoft\Windows\Start Menu\Programs
extern const KNOWNFOLDERID FOLDERID_Desktop;         // %USERPROFILE%\Desktop
extern const KNOWNFOLDERID FOLDERID_PublicDesktop;   // C:\Users\Public\Desktop
extern const KNOWNFOLDERID FOLDERID_RoamingAppData;  // %APPDATA%
extern const KNOWNFOLDERID FOLDERID_LocalAppData;    // %LOCALAPPDATA%
extern const KNOWNFOLDERID FOLDERID_Documents;       // %USERPROFILE%\Documents
extern const KNOWNFOLDERID FOLDERID_ProgramFilesCommon;
extern const KNOWNFOLDERID FOLDERID_ProgramFilesCommonX86;
extern const KNOWNFOLDERID FOLDERID_ProgramFiles;  // C:\Program Files

constexpr DWORD KF_FLAG_DONT_VERIFY = 0x00004000;

// Flags 0 or KF_FLAG_DONT_VERIFY and no token only (else E_INVALIDARG). Stand-in world:
// KOVA_SIM_PROGRAM_FILES, when set, is the Program Files folder's text exactly as given (a
// trailing backslash, a UNC path). The path in task memory (CoTaskMemFree);
// an unknown folder → E_INVALIDARG; a per-user folder without its variable → E_FAIL.
// The folder need not exist. USERPROFILE defaults to C:\Users\user and APPDATA to
// %USERPROFILE%\AppData\Roaming.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, LPWSTR* path);

// CSIDL folders over the same tree as the Known Folders.
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;   // %LOCALAPPDATA%; LocalSystem's: its system profile's
constexpr int CSIDL_COMMON_APPDATA = 0x0023;  // C:\ProgramData
constexpr int CSIDL_PROGRAM_FILES = 0x0026;   // C:\Program Files
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;  // C:\Program Files (x86)
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// The folder into `path` (MAX_PATH units). No window, no token and SHGFP_TYPE_CURRENT only
// (else E_INVALIDARG); an unknown folder → E_INVALIDARG; CSIDL_FLAG_CREATE creates it; a
// per-user folder without its variable, or a path of MAX_PATH units or more → E_FAIL.
HRESULT SHGetFolderPathW(void* window, int folder, HANDLE token, DWORD flags, LPWSTR path);

constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr ULONG SEE_MASK_NOASYNC = 0x00000100;
constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x00000400;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    void* hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    void* hInstApp;  // above 32 on success
    void* lpIDList;
    LPCWSTR lpClass;
    void* hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;  // with SEE_MASK_NOCLOSEPROCESS
};

// The verb "open" of an existing folder or an http(s) address stands in for Explorer and the
// default browser: it only records (policy "shell-open": "fail" → FALSE, ERROR_NO_ASSOCIATION;
// a missing folder → FALSE, ERROR_FILE_NOT_FOUND; "open" of anything else → FALSE,
// ERROR_NO_ASSOCIATION).
// The verb "runas" (any other → FALSE, ERROR_NO_ASSOCIATION): the world's consent
// policy ("policy/elevation-consent": "accept"; "hang", a prompt nobody answers: the call never
// returns; "error=<N>", a launch failing after the prompt: FALSE, N; anything else or none is a
// declined prompt → FALSE, ERROR_CANCELLED) stands in for the elevation prompt. Every call
// appends one line to the world's "log/shell.log": verb, file, parameters, folder, show and
// mask (hexadecimal), separated by tabs. Accepted, the file runs elevated (the caller's token
// record plus "elevated") in the caller's session as a child without a console, in lpDirectory
// when given, its command line the quoted file, a blank and the parameters; a missing file →
// FALSE, ERROR_FILE_NOT_FOUND. A wrong cbSize or no file → FALSE, ERROR_INVALID_PARAMETER.
// "open" of an executable whose RT_MANIFEST (in ".kova_rsrc") asks for level
// "requireAdministrator" raises the prompt: the consent policy "accept" starts it as a child
// with the caller's token record plus "elevated", no console, in lpDirectory (when given), with
// KOVA_SIM_SHOW=<nShow> in its environment, and hProcess with SEE_MASK_NOCLOSEPROCESS; "hang"
// never answers (the call does not return); anything else or none → FALSE, ERROR_CANCELLED.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);

constexpr DWORD SLGP_SHORTPATH = 0x1;
constexpr DWORD SLGP_UNCPRIORITY = 0x2;
constexpr DWORD SLGP_RAWPATH = 0x4;

class IShellLinkW : public IUnknown {
public:
    // The target (SLGP_RAWPATH: unexpanded). No path target → S_FALSE with an empty text.
    virtual HRESULT GetPath(LPWSTR file, int units, WIN32_FIND_DATAW* findData, DWORD flags) = 0;

protected:
    ~IShellLinkW() = default;
};

class IPersistFile : public IUnknown {
public:
    // STGM_READ only; a file that is no readable shell link → E_FAIL.
    virtual HRESULT Load(LPCWSTR fileName, DWORD mode) = 0;

protected:
    ~IPersistFile() = default;
};

extern const CLSID CLSID_ShellLink;
extern const IID IID_IShellLinkW;
extern const IID IID_IPersistFile;

}  // namespace kova::platform
