// A WIC-shaped PNG encoder over libpng, memory streams, and the world's processor count.
#include "kova/platform/shell/wic.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/com_object.h"
#include "kova/platform/shell/pe_icons.h"
#include "kova/platform/world.h"

namespace kova::platform {

const CLSID CLSID_WICImagingFactory2 = {0x317D06E8, 0x5F24, 0x433D, {0xBD, 0xF7, 0x79, 0xCE, 0x68, 0xD8, 0xAB, 0xC2}};
const IID IID_IWICImagingFactory = {0xEC5EC8A9, 0xC395, 0x4314, {0x9C, 0x77, 0x54, 0xD7, 0xA9, 0x35, 0xFF, 0x70}};
const GUID GUID_ContainerFormatPng = {0x1B7CFAF4, 0x713F, 0x473C, {0xBB, 0xCD, 0x61, 0x37, 0x42, 0x5F, 0xAE, 0xAF}};
const GUID GUID_WICPixelFormat32bppBGRA = {0x6FDDC324, 0x4E03, 0x4BFE, {0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x0F}};
static const IID kIidStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const IID kIidEncoder = {0x00000103, 0xA8F2, 0x4877, {0xBA, 0x0A, 0xFD, 0x2B, 0x66, 0x45, 0xFB, 0x94}};
static const IID kIidFrame = {0x00000105, 0xA8F2, 0x4877, {0xBA, 0x0A, 0xFD, 0x2B, 0x66, 0x45, 0xFB, 0x94}};
static const IID kIidBag = {0x0000013A, 0xA8F2, 0x4877, {0xBA, 0x0A, 0xFD, 0x2B, 0x66, 0x45, 0xFB, 0x94}};

namespace {

using wic_host::Step;

// Guards gFailures, which failing() reads and decrements while failStep() and clearFailures()
// change it, possibly on other threads.
std::mutex gFailMutex;
// Failures still to be injected for each step. A positive count is used up one call at a time, a
// negative one lasts until it is replaced or cleared, and zero means the same as no entry.
std::map<Step, int> gFailures;

// Asking uses up a failure, so a method has to ask once per operation. After failStep(step, 2) the
// first two calls return true and the third returns false. A negative count is not decremented and
// so keeps failing.
bool failing(Step step) {
    std::lock_guard<std::mutex> guard(gFailMutex);
    auto it = gFailures.find(step);
    if (it == gFailures.end() || it->second == 0) return false;
    if (it->second > 0) --it->second;
    return true;
}

using audio_detail::ComObject;

class MemoryStream final : public ComObject<IStream, kIidStream> {
public:
    HRESULT Read(void* data, ULONG bytes, ULONG* read) override {
        if (failing(Step::StreamRead)) return E_FAIL;
        // Seek may leave the position past the end, so it is clamped before the unsigned
        // subtraction, which would otherwise wrap to a huge length. With 10 bytes stored, position
        // 8 and 4 asked, n is 2; at position 15 it is 0.
        const std::size_t n = std::min<std::size_t>(bytes, bytes_.size() - std::min(position_, bytes_.size()));
        if (n) std::memcpy(data, bytes_.data() + position_, n);
        position_ += n;
        if (read) *read = static_cast<ULONG>(n);
        // A short read returns S_FALSE, which is still a success code, so a caller has to look at
        // the count to notice the end.
        return n == bytes ? S_OK : S_FALSE;
    }
    HRESULT Write(const void* data, ULONG bytes, ULONG* written) override {
        // Grows only when the write passes the end, so overwriting the middle keeps the tail. A
        // gap left by Seek is filled with zeros: 4 bytes stored, position 6 and 3 written give 9
        // bytes, with bytes 4 and 5 zero.
        if (position_ + bytes > bytes_.size()) bytes_.resize(position_ + bytes);
        if (bytes) std::memcpy(bytes_.data() + position_, data, bytes);
        position_ += bytes;
        if (written) *written = bytes;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        if (failing(Step::StreamSeek)) return E_FAIL;
        const long long base = origin == STREAM_SEEK_SET ? 0
                               : origin == STREAM_SEEK_CUR ? static_cast<long long>(position_)
                                                           : static_cast<long long>(bytes_.size());
        const long long target = base + move.QuadPart;
        // Both checks come before position_ changes, so a refused move leaves the stream where it
        // was. They also catch an unknown origin, which the choice above treats as the end. A
        // target past the end is accepted.
        if (origin > STREAM_SEEK_END || target < 0) return E_INVALIDARG;
        position_ = static_cast<std::size_t>(target);
        if (position) position->QuadPart = position_;
        return S_OK;
    }
    HRESULT Stat(STATSTG* stat, DWORD flags) override {
        (void)flags;
        if (!stat) return E_POINTER;
        if (failing(Step::StreamStat)) return E_FAIL;
        std::memset(stat, 0, sizeof *stat);
        stat->type = 2;  // STGTY_STREAM
        stat->cbSize.QuadPart = bytes_.size();
        return S_OK;
    }

private:
    // The private destructor keeps the object off the stack and out of reach of a plain delete on
    // this class; its lifetime follows the reference count.
    ~MemoryStream() override = default;
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Adds nothing to its base. It gives CreateNewFrame a non-null options object to hand out, and
// FrameEncode::Initialize ignores it.
class PropertyBag final : public ComObject<IPropertyBag2, kIidBag> {
    ~PropertyBag() override = default;
};

// Shared by the encoder and its frame, so the pixels and flags survive when the caller releases
// the frame before committing the encoder.
struct FrameState {
    bool initialized = false;
    bool committed = false;
    UINT width = 0, height = 0;
    bool formatSet = false;
    std::vector<std::uint8_t> pixels;
    UINT linesWritten = 0;
};

// Collects one image in memory and writes nothing to the stream. SetSize needs Initialize first,
// WritePixels needs both a size and a format, and Commit needs all rows; a call that comes too
// early is refused.
class FrameEncode final : public ComObject<IWICBitmapFrameEncode, kIidFrame> {
public:
    explicit FrameEncode(std::shared_ptr<FrameState> state) : state_(std::move(state)) {}
    HRESULT Initialize(IPropertyBag2*) override {
        if (failing(Step::FrameInitialize)) return E_FAIL;
        state_->initialized = true;
        return S_OK;
    }
    HRESULT SetSize(UINT width, UINT height) override {
        if (failing(Step::SetSize)) return E_FAIL;
        if (!state_->initialized || width == 0 || height == 0 || width > 65535 || height > 65535) return E_INVALIDARG;
        state_->width = width;
        state_->height = height;
        // Widening before multiplying matters: 65535 * 65535 * 4 does not fit in 32 bits. The
        // buffer is tightly packed, with four bytes per pixel and no row padding.
        state_->pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
        return S_OK;
    }
    HRESULT SetPixelFormat(WICPixelFormatGUID* format) override {
        if (failing(Step::SetPixelFormat)) return E_FAIL;
        if (!format) return E_INVALIDARG;
        // An unsupported format is answered by writing the supported one into the caller's
        // variable along with the error. A second call with that same variable then succeeds.
        if (*format != GUID_WICPixelFormat32bppBGRA) {
            *format = GUID_WICPixelFormat32bppBGRA;
            return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        }
        state_->formatSet = true;
        return S_OK;
    }
    HRESULT WritePixels(UINT lines, UINT stride, UINT bufferBytes, BYTE* pixels) override {
        if (failing(Step::WritePixels)) return E_FAIL;
        FrameState& s = *state_;
        if (!s.formatSet || s.width == 0) return WINCODEC_ERR_WRONGSTATE;
        const std::size_t row = static_cast<std::size_t>(s.width) * 4;
        // The last row needs only its pixels, not a full stride. For width 10 (row 40), stride 64
        // and 3 lines, the buffer must hold 64 * 2 + 40 = 168 bytes.
        if (!pixels || stride < row || lines > s.height - s.linesWritten ||
            static_cast<std::size_t>(bufferBytes) < static_cast<std::size_t>(stride) * (lines ? lines - 1 : 0) + row) {
            return E_INVALIDARG;
        }
        // The source advances by stride and the target by row, which drops any padding. Rows go
        // after those already written, so an image may arrive in several calls.
        for (UINT i = 0; i < lines; ++i) {
            std::memcpy(&s.pixels[(s.linesWritten + i) * row], pixels + static_cast<std::size_t>(i) * stride, row);
        }
        s.linesWritten += lines;
        return S_OK;
    }
    HRESULT Commit() override {
        if (failing(Step::FrameCommit)) return E_FAIL;
        // The height test catches a frame that was never sized, where zero rows written would
        // otherwise match a height of zero.
        if (state_->linesWritten != state_->height || state_->height == 0) return WINCODEC_ERR_WRONGSTATE;
        state_->committed = true;
        return S_OK;
    }

private:
    ~FrameEncode() override = default;
    std::shared_ptr<FrameState> state_;
};

class BitmapEncoder final : public ComObject<IWICBitmapEncoder, kIidEncoder> {
public:
    HRESULT Initialize(IStream* stream, WICBitmapEncoderCacheOption) override {
        if (failing(Step::EncoderInitialize)) return E_FAIL;
        if (!stream) return E_INVALIDARG;
        // Takes a reference, so the caller may release its own pointer before Commit writes to the
        // stream.
        stream->AddRef();
        stream_ = stream;
        return S_OK;
    }
    HRESULT CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** options) override {
        if (!frame) return E_POINTER;
        *frame = nullptr;
        // Both outputs are cleared before the first failure return after the null check, so a
        // caller does not mistake an old pointer for a new object.
        if (options) *options = nullptr;
        if (failing(Step::CreateNewFrame)) return E_FAIL;
        // An encoder has room for one frame. frame_ stays set after the caller releases the frame
        // object, so a second request is still refused.
        if (!stream_ || frame_) return WINCODEC_ERR_WRONGSTATE;
        frame_ = std::make_shared<FrameState>();
        *frame = new FrameEncode(frame_);
        if (options) *options = new PropertyBag();
        return S_OK;
    }
    HRESULT Commit() override {
        if (failing(Step::EncoderCommit)) return E_FAIL;
        if (!frame_ || !frame_->committed) return WINCODEC_ERR_WRONGSTATE;
        // All the PNG work happens here, since committing the frame only sets a flag. An empty
        // result means that encoding failed.
        const std::vector<std::uint8_t> png = pe::encodePngBgra(frame_->pixels.data(), frame_->width, frame_->height);
        if (png.empty()) return E_FAIL;
        ULONG written = 0;
        // Writes at the stream's current position and does not rewind, so a reader of the same
        // MemoryStream has to Seek back first.
        return stream_->Write(png.data(), static_cast<ULONG>(png.size()), &written);
    }

private:
    ~BitmapEncoder() override {
        if (stream_) stream_->Release();
    }
    IStream* stream_ = nullptr;
    std::shared_ptr<FrameState> frame_;
};

class ImagingFactory final : public ComObject<IWICImagingFactory, IID_IWICImagingFactory> {
public:
    HRESULT CreateEncoder(const GUID& containerFormat, const GUID* vendor, IWICBitmapEncoder** encoder) override {
        (void)vendor;
        if (!encoder) return E_POINTER;
        *encoder = nullptr;
        if (failing(Step::CreateEncoder)) return E_FAIL;
        if (containerFormat != GUID_ContainerFormatPng) return WINCODEC_ERR_COMPONENTNOTFOUND;
        *encoder = new BitmapEncoder();
        return S_OK;
    }

private:
    ~ImagingFactory() override = default;
};

}  // namespace

namespace audio_detail {
HRESULT createImagingFactory(REFIID iid, void** object) {
    if (failing(Step::CreateFactory)) return E_FAIL;
    return handOut(new ImagingFactory(), iid, object);
}
}  // namespace audio_detail

// Only a null handle is accepted, because MemoryStream keeps its bytes in its own vector. That
// leaves no caller memory for deleteOnRelease to act on.
HRESULT CreateStreamOnHGlobal(HGLOBAL global, BOOL deleteOnRelease, IStream** stream) {
    (void)deleteOnRelease;
    if (!stream) return E_POINTER;
    *stream = nullptr;
    if (global) return E_INVALIDARG;
    if (failing(Step::CreateStream)) return E_OUTOFMEMORY;
    *stream = new MemoryStream();
    return S_OK;
}

unsigned hardwareConcurrency() {
    const std::string path = worldPath("policy/cpus");
    if (!path.empty()) {
        std::ifstream in(path);
        unsigned long value = 0;
        // Text that is not a number, 0 or a value above 4096 falls through to the real count. "-1"
        // does too, as it wraps to a huge unsigned value.
        if (in >> value && value > 0 && value <= 4096) return static_cast<unsigned>(value);
    }
    // The standard library may return 0 when the count is unknown, and that is passed on to the
    // caller.
    return std::thread::hardware_concurrency();
}

}  // namespace kova::platform

namespace kova::platform::wic_host {

// Replaces the step's count rather than adding to it: positive fails that many calls, negative
// fails until changed, and 0 switches the failure off.
void failStep(Step step, int count) {
    std::lock_guard<std::mutex> guard(gFailMutex);
    gFailures[step] = count;
}

void clearFailures() {
    std::lock_guard<std::mutex> guard(gFailMutex);
    gFailures.clear();
}

}  // namespace kova::platform::wic_host
