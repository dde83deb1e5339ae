// The Windows Imaging Component's PNG encoder, the subset the catalogue uses, over
// libpng, and streams on global memory. Every call the catalogue makes can be made to
// fail (wic_host). The PNG bytes are libpng's, not WIC's: compare decoded pixels.
#pragma once

#include <cstdint>

#include "kova/platform/clock.h"  // LARGE_INTEGER
#include "kova/platform/com.h"

namespace kova::platform {

using HGLOBAL = void*;
using WICPixelFormatGUID = GUID;
using REFWICPixelFormatGUID = const GUID&;

union ULARGE_INTEGER {
    ULONGLONG QuadPart;
};

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;

struct STATSTG {
    LPWSTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
};

class IStream : public IUnknown {
public:
    virtual HRESULT Read(void* data, ULONG bytes, ULONG* read) = 0;
    virtual HRESULT Write(const void* data, ULONG bytes, ULONG* written) = 0;
    virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;

protected:
    ~IStream() = default;
};

// A new memory stream (`global` must be null); `deleteOnRelease` is accepted as given.
HRESULT CreateStreamOnHGlobal(HGLOBAL global, BOOL deleteOnRelease, IStream** stream);

class IPropertyBag2 : public IUnknown {
protected:
    ~IPropertyBag2() = default;
};

class IWICBitmapFrameEncode : public IUnknown {
public:
    virtual HRESULT Initialize(IPropertyBag2* options) = 0;
    virtual HRESULT SetSize(UINT width, UINT height) = 0;
    // Only GUID_WICPixelFormat32bppBGRA.
    virtual HRESULT SetPixelFormat(WICPixelFormatGUID* format) = 0;
    virtual HRESULT WritePixels(UINT lines, UINT stride, UINT bufferBytes, BYTE* pixels) = 0;
    virtual HRESULT Commit() = 0;

protected:
    ~IWICBitmapFrameEncode() = default;
};

enum WICBitmapEncoderCacheOption : int {
    WICBitmapEncoderCacheInMemory = 0,
    WICBitmapEncoderCacheTempFile = 1,
    WICBitmapEncoderNoCache = 2,
};

class IWICBitmapEncoder : public IUnknown {
public:
    virtual HRESULT Initialize(IStream* stream, WICBitmapEncoderCacheOption cache) = 0;
    virtual HRESULT CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** options) = 0;
    // Writes the PNG file to the stream.
    virtual HRESULT Commit() = 0;

protected:
    ~IWICBitmapEncoder() = default;
};

class IWICImagingFactory : public IUnknown {
public:
    virtual HRESULT CreateEncoder(const GUID& containerFormat, const GUID* vendor, IWICBitmapEncoder** encoder) = 0;

protected:
    ~IWICImagingFactory() = default;
};

extern const CLSID CLSID_WICImagingFactory2;
extern const IID IID_IWICImagingFactory;
extern const GUID GUID_ContainerFormatPng;
extern const GUID GUID_WICPixelFormat32bppBGRA;
constexpr HRESULT WINCODEC_ERR_WRONGSTATE = static_cast<HRESULT>(0x88982F04u);
constexpr HRESULT WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT = static_cast<HRESULT>(0x88982F80u);
constexpr HRESULT WINCODEC_ERR_COMPONENTNOTFOUND = static_cast<HRESULT>(0x88982F50u);

// std::thread::hardware_concurrency as the world sees it: "$ROOT/policy/cpus" when set.
unsigned hardwareConcurrency();

}  // namespace kova::platform

namespace kova::platform::wic_host {

enum class Step {
    CreateFactory = 1,
    CreateStream,
    CreateEncoder,
    EncoderInitialize,
    CreateNewFrame,
    FrameInitialize,
    SetSize,
    SetPixelFormat,
    WritePixels,
    FrameCommit,
    EncoderCommit,
    StreamSeek,
    StreamStat,
    StreamRead,
};

// The next `count` calls of that step in this process fail with E_FAIL (-1: until cleared).
void failStep(Step step, int count = 1);
void clearFailures();

}  // namespace kova::platform::wic_host
