// Shell facilities the catalogue reads: Known Folders over the world's Windows-shaped tree
// (agreeing with LOCALAPPDATA, APPDATA and USERPROFILE), and shell links (CLSID_ShellLink)
// over the portable .lnk reader.
#pragma once

#include "kova/platform/com.h"
#include "kova/platform/core_audio.h"  // STGM_READ
#include "kova/platform/file_system.h"

namespace kova::platform {

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;

extern const KNOWNFOLDERID FOLDERID_CommonPrograms;  // C:\ProgramData\Microsoft\Windows\Start Menu\Programs
extern const KNOWNFOLDERID FOLDERID_Programs;        // %APPDATA%\Microsoft\Windows\Start Menu\Programs
extern const KNOWNFOLDERID FOLDERID_Desktop;         // %USERPROFILE%\Desktop
extern const KNOWNFOLDERID FOLDERID_PublicDesktop;   // C:\Users\Public\Desktop
extern const KNOWNFOLDERID FOLDERID_RoamingAppData;  // %APPDATA%
extern const KNOWNFOLDERID FOLDERID_LocalAppData;    // %LOCALAPPDATA%
extern const KNOWNFOLDERID FOLDERID_ProgramFilesCommon;
extern const KNOWNFOLDERID FOLDERID_ProgramFilesCommonX86;

// Flags 0 and no token only (else E_INVALIDARG). The path in task memory (CoTaskMemFree);
// an unknown folder → E_INVALIDARG; a per-user folder without its variable → E_FAIL.
// The folder need not exist. USERPROFILE defaults to C:\Users\user and APPDATA to
// %USERPROFILE%\AppData\Roaming.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, LPWSTR* path);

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
