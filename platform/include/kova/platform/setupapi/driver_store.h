// The driver store of the world: packages published as C:\Windows\INF\oem<N>.inf, each with a
// record of its original file name, where it came from and the SHA-256 of its bytes.
//
// Knob: the world's policy "driver-store" (first line) may be
//   "copy invalid-name"     SetupCopyOEMInfW succeeds without publishing and names the source
//                           file itself, not an oem<N>.inf;
//   "copy error <n>"        SetupCopyOEMInfW fails with error n;
//   "uninstall error <n>"   SetupUninstallOEMInfW fails with error n;
//   "uninstall keep"        SetupUninstallOEMInfW reports success and keeps the package.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

constexpr DWORD SPOST_NONE = 0;
constexpr DWORD SPOST_PATH = 1;
constexpr DWORD SPOST_URL = 2;
constexpr DWORD SP_COPY_DELETESOURCE = 0x0000001;
constexpr DWORD SP_COPY_REPLACEONLY = 0x0000002;
constexpr DWORD SP_COPY_NOOVERWRITE = 0x0000008;
constexpr DWORD SP_COPY_OEMINF_CATALOG_ONLY = 0x0040000;
constexpr DWORD SUOI_FORCEDELETE = 0x00000001;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;

// Publishes the INF (a drive path of the world; it must read as a Windows 4 INF). The same
// bytes already published: with SP_COPY_NOOVERWRITE the call fails with ERROR_FILE_EXISTS
// (80), else it succeeds; either way the destination names the package already there. A new
// package gets the lowest free oem<N>.inf. The destination is the full path; its size in
// units with the terminator goes to `requiredSize`; a buffer too small gives
// ERROR_INSUFFICIENT_BUFFER and publishes nothing. `component` (optional) points at the file
// name within the destination. Media types other than SPOST_NONE and SPOST_PATH, and copy
// styles other than SP_COPY_NOOVERWRITE, SP_COPY_REPLACEONLY and SP_COPY_OEMINF_CATALOG_ONLY
// are refused (ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS).
BOOL SetupCopyOEMInfW(LPCWSTR sourceInfFileName, LPCWSTR oemSourceMediaLocation, DWORD oemSourceMediaType,
                      DWORD copyStyle, LPWSTR destinationInfFileName, DWORD destinationInfFileNameSize,
                      DWORD* requiredSize, LPWSTR* destinationInfFileNameComponent);

// Removes a published package by its file name ("oem<N>.inf", no folder). A name that is not
// published gives ERROR_FILE_NOT_FOUND (2); one that is no oem<N>.inf name, or has a folder,
// ERROR_INVALID_PARAMETER; flags other than SUOI_FORCEDELETE, ERROR_INVALID_FLAGS. Without the
// force flag a package that a present node of the device world is bound to is refused with
// ERROR_INF_IN_USE_BY_DEVICES.
constexpr DWORD ERROR_INF_IN_USE_BY_DEVICES = 0xE000023Du;
BOOL SetupUninstallOEMInfW(LPCWSTR infFileName, DWORD flags, void* reserved);

// The information of one INF named by its path (INFINFO_INF_NAME_IS_ABSOLUTE only; a drive or
// volume GUID path): a header and the path. The size in bytes goes to `requiredSize`; a null
// or short buffer gives ERROR_INSUFFICIENT_BUFFER. The file must read as a Windows 4 INF.
constexpr DWORD INFINFO_INF_NAME_IS_ABSOLUTE = 2;
struct SP_INF_INFORMATION {
    DWORD InfStyle;
    DWORD InfCount;
    BYTE VersionData[1];
};
BOOL SetupGetInfInformationW(LPCWSTR infSpec, DWORD searchControl, SP_INF_INFORMATION* returnBuffer,
                             DWORD returnBufferSize, DWORD* requiredSize);
// cbSize must be 1044. A published package answers the INF name its record keeps; any other
// INF its own file name; the catalogue name is the INF's [Version] CatalogFile (empty when none).
struct SP_ORIGINAL_FILE_INFO_W {
    DWORD cbSize;
    char16_t OriginalInfName[260];
    char16_t OriginalCatalogName[260];
};
static_assert(sizeof(SP_ORIGINAL_FILE_INFO_W) == 1044);
BOOL SetupQueryInfOriginalFileInformationW(const SP_INF_INFORMATION* infInformation, UINT infIndex,
                                           const void* alternatePlatformInfo, SP_ORIGINAL_FILE_INFO_W* original);

// The record of a published package, for tests and tools: false when `publishedName` is not
// published.
struct DriverStoreRecord {
    std::u16string originalName;  // file name of the INF as it was published
    std::u16string sourcePath;    // the drive path it was published from
    std::string sha256;           // lower-case hexadecimal digest of its bytes
};
bool readDriverStoreRecord(std::u16string_view publishedName, DriverStoreRecord& record);

}  // namespace kova::platform
