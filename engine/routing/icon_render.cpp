/*
 * Turns executables' icons into Base64 PNG text, with an empty string standing for an icon that
 * could not be made. renderIconsInParallel shares one atomic counter between the workers, and each
 * worker takes the next index and runs extractIconPngBase64 on that path. That call obtains an
 * icon handle, has iconToBgra copy its pixels, frees the handle and passes the pixels to
 * encodePngWic. COM has to be initialised on the thread that encodes, which iconRenderWorker sees
 * to for its own thread.
 */
#include "engine/routing/icon_render.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "engine/routing/icon_cache_file.h"
#include "kova/platform/com.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/shell/wic.h"

namespace kova {

namespace p = kova::platform;

namespace {

using ShDefExtractIcon = p::HRESULT (*)(p::LPCWSTR, int, p::UINT, p::HICON*, p::HICON*, p::UINT);

constexpr p::UINT kIconSizes = 0x00400040;  // 64 for the large and the small icon
// Written by renderIconsInParallel and read by lastIconWorkerThreadsForTesting; it has no
// influence on rendering.
std::atomic<unsigned> gLastWorkerThreads{0};

}  // namespace

// `bgra` must hold width * height * 4 bytes, rows top to bottom without gaps. Any failing step
// returns an empty vector, and the COM pointers release what was created so far.
std::vector<std::uint8_t> encodePngWic(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height) {
    p::ComPtr<p::IWICImagingFactory> factory;
    if (p::FAILED(p::CoCreateInstance(p::CLSID_WICImagingFactory2, nullptr, p::CLSCTX_INPROC_SERVER,
                                      p::IID_IWICImagingFactory, reinterpret_cast<void**>(factory.put())))) {
        return {};
    }
    p::ComPtr<p::IStream> stream;
    // With a null handle and TRUE the stream allocates its own memory and frees it on its last
    // release.
    if (p::FAILED(p::CreateStreamOnHGlobal(nullptr, p::TRUE, stream.put()))) return {};
    p::ComPtr<p::IWICBitmapEncoder> encoder;
    if (p::FAILED(factory->CreateEncoder(p::GUID_ContainerFormatPng, nullptr, encoder.put())) ||
        p::FAILED(encoder->Initialize(stream.get(), p::WICBitmapEncoderNoCache))) {
        return {};
    }
    p::ComPtr<p::IWICBitmapFrameEncode> frame;
    p::ComPtr<p::IPropertyBag2> options;
    if (p::FAILED(encoder->CreateNewFrame(frame.put(), options.put()))) return {};
    options = nullptr;
    p::WICPixelFormatGUID format = p::GUID_WICPixelFormat32bppBGRA;
    // Four bytes a pixel: a width of 64 gives rows of 256 bytes, and 64 such rows a buffer of
    // 16384.
    const p::UINT stride = width * 4;
    // The order is fixed by WIC: initialise the frame, describe it, write the pixels, commit the
    // frame, then the encoder. The || chain stops at the first failure, and the PNG is complete
    // only after the encoder's commit.
    if (p::FAILED(frame->Initialize(nullptr)) || p::FAILED(frame->SetSize(width, height)) ||
        p::FAILED(frame->SetPixelFormat(&format)) ||
        p::FAILED(frame->WritePixels(height, stride, height * stride, const_cast<p::BYTE*>(bgra))) ||
        p::FAILED(frame->Commit()) || p::FAILED(encoder->Commit())) {
        return {};
    }
    p::LARGE_INTEGER start{};
    start.QuadPart = 0;
    p::STATSTG stat{};
    // Encoding leaves the stream position past the written data, so without the seek the read
    // below would not start at the PNG's first byte. STATFLAG_NONAME keeps Stat from allocating a
    // name that would need freeing.
    if (p::FAILED(stream->Seek(start, p::STREAM_SEEK_SET, nullptr)) || p::FAILED(stream->Stat(&stat, p::STATFLAG_NONAME))) {
        return {};
    }
    std::vector<std::uint8_t> png(static_cast<std::size_t>(stat.cbSize.QuadPart));
    p::ULONG read = 0;
    if (png.empty() || p::FAILED(stream->Read(png.data(), static_cast<p::ULONG>(png.size()), &read)) ||
        read != png.size()) {
        return {};
    }
    return png;
}

// The icon still belongs to the caller. Width and height stay 0 unless pixels are returned.
std::vector<std::uint8_t> iconToBgra(p::HICON icon, std::uint32_t& width, std::uint32_t& height) {
    width = 0;
    height = 0;
    p::ICONINFO info{};
    if (!p::GetIconInfo(icon, &info)) return {};
    std::vector<std::uint8_t> pixels;
    // GetIconInfo creates both bitmaps for the caller, so each return after it has to run this or
    // GDI handles leak.
    auto release = [&] {
        if (info.hbmColor) p::DeleteObject(info.hbmColor);
        if (info.hbmMask) p::DeleteObject(info.hbmMask);
    };
    p::BITMAP bitmap{};
    // An icon with no colour bitmap, as a monochrome one has, ends here with no pixels.
    if (!info.hbmColor || !p::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) || bitmap.bmWidth <= 0 ||
        bitmap.bmHeight <= 0) {
        release();
        return {};
    }
    p::HDC dc = p::GetDC(nullptr);
    if (!dc) {
        release();
        return {};
    }
    const auto w = static_cast<std::uint32_t>(bitmap.bmWidth), h = static_cast<std::uint32_t>(bitmap.bmHeight);
    p::BITMAPINFO describe{};
    describe.bmiHeader.biSize = sizeof(p::BITMAPINFOHEADER);
    describe.bmiHeader.biWidth = bitmap.bmWidth;
    // The negative height asks for rows from top to bottom, the order encodePngWic passes on; a
    // positive one would turn the image upside down.
    describe.bmiHeader.biHeight = -bitmap.bmHeight;
    describe.bmiHeader.biPlanes = 1;
    describe.bmiHeader.biBitCount = 32;
    describe.bmiHeader.biCompression = p::BI_RGB;
    pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
    if (!p::GetDIBits(dc, info.hbmColor, 0, h, pixels.data(), &describe, p::DIB_RGB_COLORS)) {
        p::ReleaseDC(nullptr, dc);
        release();
        return {};
    }
    // Icons without an alpha channel come back with alpha 0 throughout and would be fully
    // transparent. For those the mask supplies it: a non-zero mask pixel is transparent (0), a
    // zero one opaque (255). One non-zero alpha byte is enough to keep the icon's own channel.
    bool anyAlpha = false;
    for (std::size_t i = 3; i < pixels.size(); i += 4) anyAlpha = anyAlpha || pixels[i] != 0;
    if (!anyAlpha && info.hbmMask) {
        std::vector<std::uint8_t> mask(pixels.size(), 0);
        p::BITMAPINFO maskDescribe = describe;
        if (p::GetDIBits(dc, info.hbmMask, 0, h, mask.data(), &maskDescribe, p::DIB_RGB_COLORS)) {
            for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i + 3] = mask[i] != 0 ? 0 : 255;
        }
    }
    p::ReleaseDC(nullptr, dc);
    width = w;
    height = h;
    release();
    return pixels;
}

std::string extractIconPngBase64(const std::u16string& path) {
    if (path.empty()) return {};
    p::HICON icon = nullptr;
    const auto extract = reinterpret_cast<ShDefExtractIcon>(p::shell32ExportByOrdinal(6));
    // The export may be absent, and a result other than S_OK, even a success code, counts as no
    // icon; both lead to the next attempt.
    if (extract && extract(path.c_str(), 0, 0, &icon, nullptr, kIconSizes) != p::S_OK) icon = nullptr;
    if (!icon) {
        p::HICON large = nullptr, small = nullptr;
        const p::UINT count = p::ExtractIconExW(path.c_str(), 0, &large, &small, 1);
        // UINT32_MAX is this call's error value, not a count. The large icon is preferred and the
        // unused handle destroyed, so exactly one is left to free.
        if (count != 0 && count != UINT32_MAX && (large || small)) {
            icon = large ? large : small;
            if (large && small) p::DestroyIcon(small);
        } else {
            if (large) p::DestroyIcon(large);
            if (small) p::DestroyIcon(small);
        }
    }
    if (!icon) {
        p::SHFILEINFOW info{};
        // SHGFI_USEFILEATTRIBUTES makes the shell go by the name and the given attributes without
        // opening the file, so this can succeed for a file that has no icon of its own.
        if (!p::SHGetFileInfoW(path.c_str(), p::FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                               p::SHGFI_ICON | p::SHGFI_USEFILEATTRIBUTES) ||
            !info.hIcon) {
            return {};
        }
        icon = info.hIcon;
    }
    std::uint32_t width = 0, height = 0;
    const std::vector<std::uint8_t> pixels = iconToBgra(icon, width, height);
    // The handle is owned here whichever attempt produced it, and the pixels are already copied.
    p::DestroyIcon(icon);
    if (pixels.empty() || width == 0 || height == 0) return {};
    const std::vector<std::uint8_t> png = encodePngWic(pixels.data(), width, height);
    return png.empty() ? std::string() : base64Encode(png.data(), png.size());
}

// fetch_add hands out each index once, so no two workers write the same result and the strings
// need no lock. `results` must be as long as `paths` and must not be resized meanwhile.
void iconRenderWorker(const std::vector<std::u16string>& paths, std::vector<std::string>& results,
                      std::atomic<std::size_t>& next) {
    const p::HRESULT hr = p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED | p::COINIT_DISABLE_OLE1DDE);
    // RPC_E_CHANGED_MODE means the thread already runs COM in another mode, which will do. After
    // another failure this worker takes no index and leaves the paths to the others.
    if (p::FAILED(hr) && hr != p::RPC_E_CHANGED_MODE) return;
    for (;;) {
        const std::size_t index = next.fetch_add(1);
        if (index >= paths.size()) break;
        // An exception leaving a thread's function would end the process, so a failed path becomes
        // an empty result instead.
        try {
            results[index] = extractIconPngBase64(paths[index]);
        } catch (...) {
            results[index].clear();
        }
    }
    // Only a successful initialisation is balanced; in the changed-mode case the COM reference
    // belongs to someone else.
    if (p::SUCCEEDED(hr)) p::CoUninitialize();
}

std::vector<std::string> renderIconsInParallel(const std::vector<std::u16string>& paths) {
    std::vector<std::string> results(paths.size());
    if (paths.empty()) return results;
    const unsigned cpus = p::hardwareConcurrency();
    // Four processors are left to other work: 8 give 4 workers, 5 or fewer give 1. With 12
    // processors and 3 paths the next line lowers 8 to 3.
    std::size_t workers = cpus >= 5 ? cpus - 4 : 1;
    workers = std::min(workers, paths.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    if (workers >= 2) {
        for (std::size_t i = 0; i < workers; ++i) {
            // If a thread cannot be started, those already running share the whole list through
            // `next`; if there are none, the calling thread does the work below.
            try {
                threads.emplace_back(iconRenderWorker, std::cref(paths), std::ref(results), std::ref(next));
            } catch (...) {
                break;
            }
        }
    }
    gLastWorkerThreads.store(static_cast<unsigned>(threads.size()));
    if (threads.empty()) iconRenderWorker(paths, results, next);
    // The threads hold references to `paths`, `results` and the local counter, so they have to
    // finish before this function returns.
    for (std::thread& t : threads) t.join();
    return results;
}

unsigned lastIconWorkerThreadsForTesting() { return gLastWorkerThreads.load(); }

}  // namespace kova
