/*
 * Answers folder lookups by GUID and by CSIDL number with Windows-style paths built from fixed
 * strings and environment variables. The two public calls do not share a lookup, so a change to
 * one folder's rule has to be considered in both. They also hand results back differently: one
 * allocates a string for the caller to free with CoTaskMemFree, the other fills a buffer the
 * caller supplies. In both, the result stays null or empty until every check has passed.
 */
#include <cstring>
#include <string>

#include "kova/platform/processes/environment.h"
#include "kova/platform/security/security.h"
#include "kova/platform/shell/shell.h"

namespace kova::platform {

const KNOWNFOLDERID FOLDERID_CommonPrograms = {0x0139D44E, 0x6AFE, 0x49F2, {0x86, 0x90, 0x3D, 0xAF, 0xCA, 0xE6, 0xFF, 0xB8}};
const KNOWNFOLDERID FOLDERID_Programs = {0xA77F5D77, 0x2E2B, 0x44C3, {0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51}};
const KNOWNFOLDERID FOLDERID_Desktop = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
const KNOWNFOLDERID FOLDERID_PublicDesktop = {0xC4AA340D, 0xF20F, 0x4863, {0xAF, 0xEF, 0xF8, 0x7E, 0xF2, 0xE6, 0xBA, 0x25}};
const KNOWNFOLDERID FOLDERID_RoamingAppData = {0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
const KNOWNFOLDERID FOLDERID_LocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
const KNOWNFOLDERID FOLDERID_Documents = {0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
const KNOWNFOLDERID FOLDERID_ProgramFilesCommon = {0xF7F1ED05, 0x9F6D, 0x47A2, {0xAA, 0xAE, 0x29, 0xD3, 0x17, 0xC6, 0xF0, 0x66}};
const KNOWNFOLDERID FOLDERID_ProgramFilesCommonX86 = {0xDE974D24, 0xD9C6, 0x4D3E, {0xBF, 0x91, 0xF4, 0x45, 0x51, 0x20, 0xB9, 0x17}};
const KNOWNFOLDERID FOLDERID_ProgramFiles = {0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};

namespace {

// A variable that is set but empty counts as unset. ok is only ever lowered here, so one flag can
// collect the outcome of several lookups; an empty fallback means the value has no default and its
// absence is a failure.
std::u16string variableOr(const char16_t* name, const std::u16string& fallback, bool& ok) {
    bool found = false;
    std::u16string value = environmentVariable(name, &found);
    if (found && !value.empty()) return value;
    if (fallback.empty()) ok = false;
    return fallback;
}

}  // namespace

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, LPWSTR* path) {
    if (!path) return E_POINTER;
    *path = nullptr;
    // The folder is never verified here, so "don't verify" changes nothing.
    if ((flags & ~KF_FLAG_DONT_VERIFY) != 0 || token) return E_INVALIDARG;
    bool ok = true;
    // Both lookups run whichever folder is asked for, and neither can lower ok because their
    // fallbacks are never empty. The roaming default follows the profile: with USERPROFILE=D:\me
    // and APPDATA unset it becomes D:\me\AppData\Roaming.
    const std::u16string profile = variableOr(u"USERPROFILE", u"C:\\Users\\user", ok);
    const std::u16string roaming = variableOr(u"APPDATA", profile + u"\\AppData\\Roaming", ok);
    std::u16string result;
    if (id == FOLDERID_CommonPrograms) result = u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    else if (id == FOLDERID_Programs) result = roaming + u"\\Microsoft\\Windows\\Start Menu\\Programs";
    else if (id == FOLDERID_Desktop) result = profile + u"\\Desktop";
    else if (id == FOLDERID_Documents) result = profile + u"\\Documents";
    else if (id == FOLDERID_PublicDesktop) result = u"C:\\Users\\Public\\Desktop";
    else if (id == FOLDERID_RoamingAppData) result = roaming;
    else if (id == FOLDERID_LocalAppData) result = variableOr(u"LOCALAPPDATA", {}, ok);
    else if (id == FOLDERID_ProgramFilesCommon) result = u"C:\\Program Files\\Common Files";
    else if (id == FOLDERID_ProgramFilesCommonX86) result = u"C:\\Program Files (x86)\\Common Files";
    else if (id == FOLDERID_ProgramFiles) result = variableOr(u"KOVA_SIM_PROGRAM_FILES", u"C:\\Program Files", ok);
    else return E_INVALIDARG;
    // Only FOLDERID_LocalAppData can fail here, since it is looked up with an empty fallback.
    if (!ok || result.empty()) return E_FAIL;
    // Room for the terminator is included: C:\Users\Public\Desktop has 23 units, so 48 bytes are
    // requested.
    auto* out = static_cast<char16_t*>(CoTaskMemAlloc((result.size() + 1) * sizeof(char16_t)));
    if (!out) return E_OUTOFMEMORY;
    std::memcpy(out, result.c_str(), (result.size() + 1) * sizeof(char16_t));
    *path = out;
    return S_OK;
}

// No length is passed in, so the caller's buffer must hold MAX_PATH units, as the Win32 contract
// says.
HRESULT SHGetFolderPathW(void* window, int folder, HANDLE token, DWORD flags, LPWSTR path) {
    if (!path) return E_INVALIDARG;
    path[0] = 0;
    if (window || token || flags != SHGFP_TYPE_CURRENT) return E_INVALIDARG;
    // The create flag travels inside the folder number and is masked off below, so that the switch
    // compares the bare CSIDL.
    const bool create = (folder & CSIDL_FLAG_CREATE) != 0;
    std::u16string result;
    switch (folder & ~CSIDL_FLAG_CREATE) {
        case CSIDL_PROGRAM_FILES: result = u"C:\\Program Files"; break;
        case CSIDL_PROGRAM_FILESX86: result = u"C:\\Program Files (x86)"; break;
        case CSIDL_LOCAL_APPDATA:
            // SHGetFolderPathW answers for the token, not the environment: LocalSystem's
            // profile is fixed.
            result = standInTokenIsLocalSystem() ? std::u16string(u"C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local")
                                                 : environmentVariable(u"LOCALAPPDATA");
            break;
        case CSIDL_COMMON_APPDATA: result = u"C:\\ProgramData"; break;
        default: return E_INVALIDARG;
    }
    // The terminator needs a unit too, so a path of exactly MAX_PATH units is refused.
    if (result.empty() || result.size() >= MAX_PATH) return E_FAIL;
    // A folder that already exists counts as created.
    if (create && !CreateDirectoryW(result.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return E_FAIL;
    std::memcpy(path, result.c_str(), (result.size() + 1) * sizeof(char16_t));
    return S_OK;
}

}  // namespace kova::platform
