// Icons and the GDI calls that read their pixels. HICON and HBITMAP are layer objects
// holding 32-bit BGRA pixels (top row first) and, for icons, a mask; the shell calls read
// icons from executables' RT_GROUP_ICON/RT_ICON resources (BMP entries with their AND
// mask, and PNG entries) with the portable PE reader, scaling the chosen entry.
#pragma once

#include <cstdint>
#include <vector>

#include "kova/platform/base.h"
#include "kova/platform/files/file_system.h"

namespace kova::platform {

struct IconObject;
struct BitmapObject;
struct DeviceContext;
using HICON = IconObject*;
using HBITMAP = BitmapObject*;
using HGDIOBJ = void*;
using HDC = DeviceContext*;
using HWND = void*;
using DWORD_PTR = std::uintptr_t;

struct ICONINFO {
    BOOL fIcon;
    DWORD xHotspot;
    DWORD yHotspot;
    HBITMAP hbmMask;   // the caller deletes both
    HBITMAP hbmColor;  // null for a monochrome icon
};

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    void* bmBits;
};

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;  // negative: rows top-down
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};

struct RGBQUAD {
    BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;

BOOL DestroyIcon(HICON icon);
BOOL GetIconInfo(HICON icon, ICONINFO* info);
// BITMAP of a bitmap object (bmBits null); returns the bytes written, 0 on failure.
int GetObjectW(HGDIOBJ object, int size, void* out);
HDC GetDC(HWND window);  // null window: the screen
int ReleaseDC(HWND window, HDC dc);
// 32 bits per pixel, BI_RGB only: copies `lines` rows from `start` (a negative height
// asks for top-down rows). A mask bitmap reads white (0xFFFFFF) where the mask is set.
// Returns the rows copied, 0 on failure.
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info, UINT usage);
BOOL DeleteObject(HGDIOBJ object);

// The icon `index` of the file at the sizes asked (low word large, high word small).
HRESULT SHDefExtractIconW(LPCWSTR iconFile, int index, UINT flags, HICON* large, HICON* small, UINT sizes);
// Index -1 with no outputs: the number of icon groups. Returns the icons extracted, or
// UINT_MAX when the file cannot be read.
UINT ExtractIconExW(LPCWSTR file, int index, HICON* large, HICON* small, UINT icons);

struct SHFILEINFOW {
    HICON hIcon;
    int iIcon;
    DWORD dwAttributes;
    WCHAR szDisplayName[MAX_PATH];
    WCHAR szTypeName[80];
};
constexpr UINT SHGFI_ICON = 0x100;
constexpr UINT SHGFI_USEFILEATTRIBUTES = 0x10;
// With SHGFI_ICON | SHGFI_USEFILEATTRIBUTES: the generic icon of the file's type (a
// built-in 32 × 32 executable icon for ".exe", a document icon otherwise).
DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD fileAttributes, SHFILEINFOW* info, UINT infoBytes, UINT flags);

// shell32's exports by ordinal (SHDefExtractIconW is ordinal 6); null when unknown.
void* shell32ExportByOrdinal(WORD ordinal);

}  // namespace kova::platform

namespace kova::platform::icon_host {

// A layer icon made from pixels (tests): BGRA colour, and a mask (non-zero: transparent).
HICON makeIcon(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& bgra,
               const std::vector<std::uint8_t>& mask);
// Calls of this process that fail while set (DIB reads, the screen DC).
void failGetDIBits(bool colour, bool mask);
void failGetDC(bool fail);

}  // namespace kova::platform::icon_host
