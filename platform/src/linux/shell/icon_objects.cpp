// Icon and bitmap objects and the GDI calls over them, and the shell's icon extraction.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "kova/platform/shell/icons.h"
#include "kova/platform/shell/pe_icons.h"
#include "system/pe_file.h"

namespace kova::platform {

// Rows run from the top down, four bytes to a pixel in blue, green, red, alpha order with no
// padding between rows. GetDIBits relies on this layout.
struct BitmapObject {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;
};

struct IconObject {
    pe::IconImage image;
};

// Holds nothing: only the address of the one screen context matters, and the calls compare against
// it.
struct DeviceContext {};

namespace {

std::mutex gObjectsMutex;
// The addresses of the icons and bitmaps now alive. Handles are plain pointers, so the calls look
// them up here before reading through them; a stale or null handle is then refused without being
// touched.
std::unordered_set<const void*> gObjects;
DeviceContext gScreen;
std::atomic<bool> gFailColourBits{false}, gFailMaskBits{false}, gFailDc{false};

template <class T>
T* track(T* object) {
    std::lock_guard<std::mutex> guard(gObjectsMutex);
    gObjects.insert(object);
    return object;
}

// Only one caller can erase an address, so when two threads destroy the same handle just one goes
// on to delete it.
bool untrack(const void* object) {
    std::lock_guard<std::mutex> guard(gObjectsMutex);
    return gObjects.erase(object) == 1;
}

bool live(const void* object) {
    std::lock_guard<std::mutex> guard(gObjectsMutex);
    return object && gObjects.count(object) == 1;
}

std::mutex gMaskMutex;
// Lets GetDIBits tell a mask from a colour bitmap, which are otherwise the same type, so that each
// can be made to fail separately.
std::unordered_set<const void*> gMasks;  // bitmaps made from icon masks

HICON iconFrom(pe::IconImage image) { return track(new IconObject{std::move(image)}); }

// A plain application window: frame, title bar and a transparent margin.
pe::IconImage genericIcon(bool executable) {
    // Pixels start transparent with the mask at 1; the window then covers columns 2 to 29 and rows
    // 3 to 28 with opaque pixels and a mask of 0. Only executables get the coloured title bar.
    pe::IconImage image;
    image.width = image.height = 32;
    image.bgra.assign(32 * 32 * 4, 0);
    image.mask.assign(32 * 32, 1);
    for (std::uint32_t y = 3; y < 29; ++y) {
        for (std::uint32_t x = 2; x < 30; ++x) {
            std::uint8_t* px = &image.bgra[(y * 32 + x) * 4];
            const bool frame = x == 2 || x == 29 || y == 3 || y == 28;
            const bool title = executable && y < 9;
            px[0] = frame ? 0x60 : title ? 0xD0 : 0xFF;
            px[1] = frame ? 0x50 : title ? 0x80 : 0xFF;
            px[2] = frame ? 0x40 : title ? 0x30 : 0xFF;
            px[3] = 0xFF;
            image.mask[y * 32 + x] = 0;
        }
    }
    return image;
}

}  // namespace

BOOL DestroyIcon(HICON icon) {
    if (!untrack(icon)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete icon;
    return TRUE;
}

BOOL GetIconInfo(HICON icon, ICONINFO* info) {
    if (!info || !live(icon)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Both bitmaps are copies with lives of their own: they outlast the icon, and the caller must
    // pass each to DeleteObject.
    const pe::IconImage& image = icon->image;
    auto* colour = track(new BitmapObject{image.width, image.height, image.bgra});
    auto* mask = track(new BitmapObject{image.width, image.height, {}});
    // The mask is widened to 32-bit pixels: white where the icon is transparent, black where it is
    // opaque. Only three bytes are set, so alpha stays 0.
    mask->bgra.assign(image.bgra.size(), 0);
    for (std::size_t i = 0; i < image.mask.size(); ++i) {
        if (image.mask[i]) std::memset(&mask->bgra[i * 4], 0xFF, 3);
    }
    {
        std::lock_guard<std::mutex> guard(gMaskMutex);
        gMasks.insert(mask);
    }
    *info = ICONINFO{TRUE, image.width / 2, image.height / 2, mask, colour};
    return TRUE;
}

int GetObjectW(HGDIOBJ object, int size, void* out) {
    auto* bitmap = static_cast<BitmapObject*>(object);
    if (!live(bitmap) || !out || size < static_cast<int>(sizeof(BITMAP))) return 0;
    BITMAP b{};
    b.bmWidth = static_cast<LONG>(bitmap->width);
    b.bmHeight = static_cast<LONG>(bitmap->height);
    // At 32 bits per pixel rows are already aligned to four bytes: a width of 16 gives 64.
    b.bmWidthBytes = static_cast<LONG>(bitmap->width * 4);
    b.bmPlanes = 1;
    b.bmBitsPixel = 32;
    std::memcpy(out, &b, sizeof b);
    return static_cast<int>(sizeof b);
}

HDC GetDC(HWND window) {
    if (window || gFailDc.load()) return nullptr;
    return &gScreen;
}

int ReleaseDC(HWND window, HDC dc) { return !window && dc == &gScreen ? 1 : 0; }

int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info, UINT usage) {
    if (dc != &gScreen || !live(bitmap) || !info || !bits || usage != DIB_RGB_COLORS) return 0;
    bool isMask = false;
    {
        std::lock_guard<std::mutex> guard(gMaskMutex);
        isMask = gMasks.count(bitmap) == 1;
    }
    if (isMask ? gFailMaskBits.load() : gFailColourBits.load()) return 0;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    // No conversion is done, so only the format the bitmaps are stored in is served: 32 bits,
    // uncompressed, one plane.
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biBitCount != 32 || h.biCompression != BI_RGB || h.biPlanes != 1) {
        return 0;
    }
    // Widened before negating, because the lowest 32-bit height has no positive counterpart in its
    // own type.
    const std::uint32_t absHeight = static_cast<std::uint32_t>(h.biHeight < 0 ? -static_cast<std::int64_t>(h.biHeight) : h.biHeight);
    if (h.biWidth != static_cast<LONG>(bitmap->width) || absHeight != bitmap->height || start >= bitmap->height) return 0;
    // The check above keeps start below the height, so the subtraction cannot wrap. With height
    // 32, start 30 and 10 lines asked for, 2 are copied.
    const UINT count = std::min<UINT>(lines, bitmap->height - start);
    const std::size_t stride = static_cast<std::size_t>(bitmap->width) * 4;
    auto* out = static_cast<std::uint8_t*>(bits);
    for (UINT i = 0; i < count; ++i) {
        // Row `start + i` of the DIB: top-down for a negative height, else bottom-up.
        const std::uint32_t dibRow = start + i;
        // For a height of 32, row 0 of a bottom-up DIB comes from stored row 31; with a negative
        // height it comes from row 0.
        const std::uint32_t sourceRow = h.biHeight < 0 ? dibRow : bitmap->height - 1 - dibRow;
        std::memcpy(out + i * stride, &bitmap->bgra[sourceRow * stride], stride);
    }
    return static_cast<int>(count);
}

BOOL DeleteObject(HGDIOBJ object) {
    auto* bitmap = static_cast<BitmapObject*>(object);
    if (!untrack(bitmap)) return FALSE;
    {
        // The mask entry goes before the memory is freed. Otherwise a new colour bitmap at the
        // same address could be taken for a mask.
        std::lock_guard<std::mutex> guard(gMaskMutex);
        gMasks.erase(bitmap);
    }
    delete bitmap;
    return TRUE;
}

HRESULT SHDefExtractIconW(LPCWSTR iconFile, int index, UINT flags, HICON* large, HICON* small, UINT sizes) {
    (void)flags;
    // The outputs are cleared before any check, so a caller never finds an old handle in them
    // after a failure.
    if (large) *large = nullptr;
    if (small) *small = nullptr;
    if (!iconFile || index < 0 || (!large && !small)) return E_INVALIDARG;
    detail::PeFile file;
    if (!file.open(iconFile)) return E_FAIL;
    // The low word is the large size and the high word the small one: 0x00100020 asks for 32 and
    // 16.
    const std::uint32_t largeSize = sizes & 0xFFFFu, smallSize = sizes >> 16;
    pe::IconImage image;
    if (large) {
        // Without the large icon the call stops at S_FALSE and does not try the small one. A
        // missing small icon still gives S_OK, with its handle left null.
        if (largeSize == 0 || !pe::readExecutableIcon(file.resources(), static_cast<std::size_t>(index), largeSize, image)) {
            return S_FALSE;
        }
        *large = iconFrom(std::move(image));
    }
    if (small && smallSize && pe::readExecutableIcon(file.resources(), static_cast<std::size_t>(index), smallSize, image)) {
        *small = iconFrom(std::move(image));
    }
    return S_OK;
}

UINT ExtractIconExW(LPCWSTR fileName, int index, HICON* large, HICON* small, UINT icons) {
    if (large) *large = nullptr;
    if (small) *small = nullptr;
    detail::PeFile file;
    // UINT_MAX means the file could not be opened; 0 means it opened but gave no icon.
    if (!fileName || !file.open(fileName)) return UINT_MAX;
    if (index < 0 || icons == 0) return 0;
    pe::IconImage image;
    UINT made = 0;
    if (large && pe::readExecutableIcon(file.resources(), static_cast<std::size_t>(index), 32, image)) {
        *large = iconFrom(std::move(image));
        ++made;
    }
    if (small && pe::readExecutableIcon(file.resources(), static_cast<std::size_t>(index), 16, image)) {
        *small = iconFrom(std::move(image));
        ++made;
    }
    return made;
}

DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD fileAttributes, SHFILEINFOW* info, UINT infoBytes, UINT flags) {
    (void)fileAttributes;
    if (!path || !info || infoBytes < sizeof(SHFILEINFOW)) return 0;
    // Cleared before the flags are looked at, so hIcon is null when the call returns 0 for them.
    std::memset(info, 0, sizeof *info);
    // Only icon requests by name alone are answered; the path is never opened and need not exist.
    if ((flags & SHGFI_ICON) == 0 || (flags & SHGFI_USEFILEATTRIBUTES) == 0) return 0;
    const std::u16string text(path);
    bool executable = text.size() >= 4;
    if (executable) {
        const std::u16string tail = text.substr(text.size() - 4);
        std::u16string lower;
        // Only ASCII capitals are folded, so "SETUP.EXE" counts as an executable.
        for (char16_t c : tail) lower += c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
        executable = lower == u".exe";
    }
    // The icon belongs to the caller, who frees it with DestroyIcon.
    info->hIcon = iconFrom(genericIcon(executable));
    return 1;
}

void* shell32ExportByOrdinal(WORD ordinal) {
    if (ordinal == 6) return reinterpret_cast<void*>(&SHDefExtractIconW);
    return nullptr;
}

}  // namespace kova::platform

namespace kova::platform::icon_host {

HICON makeIcon(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& bgra,
               const std::vector<std::uint8_t>& mask) {
    pe::IconImage image;
    image.width = width;
    image.height = height;
    image.bgra = bgra;
    image.mask = mask;
    // Arrays that are too short are filled with zeros and longer ones cut, so later calls can rely
    // on the sizes matching. Filled mask entries are opaque.
    image.bgra.resize(static_cast<std::size_t>(width) * height * 4, 0);
    image.mask.resize(static_cast<std::size_t>(width) * height, 0);
    return iconFrom(std::move(image));
}

// The switches hold for the whole process until set again; each call sets both.
void failGetDIBits(bool colour, bool mask) {
    gFailColourBits.store(colour);
    gFailMaskBits.store(mask);
}

void failGetDC(bool fail) { gFailDc.store(fail); }

}  // namespace kova::platform::icon_host
