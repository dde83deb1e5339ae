// Shared-mode WASAPI streams of the stand-in endpoints. A stream lives in the process
// that opened it: its buffer is a ring in this process, and a clock thread plays the
// device's part (drains a render buffer or fills a capture buffer once per period and
// signals the stream's event). Buffer calls are lock-free and allocate nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/audio_session_registry.h"
#include "audio/audio_world.h"
#include "system/com_object.h"
#include "audio/policy_persistence.h"
#include "kova/platform/clock.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"

namespace kova::platform::audio_detail {

namespace {

// Flags that both ways of initializing a stream accept. The conversion flags below are accepted by
// Initialize only.
constexpr DWORD kSharedFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST |
                               AUDCLNT_SESSIONFLAGS_EXPIREWHENUNOWNED | AUDCLNT_SESSIONFLAGS_DISPLAY_HIDE |
                               AUDCLNT_SESSIONFLAGS_DISPLAY_HIDEWHENEXPIRED;
constexpr DWORD kConvertFlags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
constexpr std::uint32_t kPlayedMagic = 0x31594C50u;  // "PLY1"

// Turns 100 ns units into frames, rounding up so the buffer is never shorter than asked: 30000
// units (3 ms) at 44100 Hz is 132.3 frames and gives 133. The product is taken in 64 bits because
// 32 would overflow for ordinary durations.
UINT32 framesOf(REFERENCE_TIME duration, DWORD rate) {
    if (duration <= 0) return 0;
    return static_cast<UINT32>((static_cast<std::uint64_t>(duration) * rate + 9999999u) / 10000000u);
}

// Integer samples are divided by the size of their negative range, so the lowest value becomes
// exactly -1. memcpy is used because a sample in a byte buffer need not be aligned.
float sampleToFloat(const BYTE* p, const FormatInfo& f) {
    if (f.isFloat && f.bits == 32) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    switch (f.bits) {
        case 16: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return static_cast<float>(v) / 32768.0f;
        }
        case 24: {
            // The three bytes go into the top of a 32-bit word, so the sample's sign bit becomes
            // the word's sign bit and no extra sign extension is needed. Bytes 00 00 40 become
            // 0x40000000, which is 0.5 after the division by 2^31.
            const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                             static_cast<std::uint32_t>(p[1]) << 16 |
                                                             static_cast<std::uint32_t>(p[2]) << 24);
            return static_cast<float>(v) / 2147483648.0f;
        }
        case 32: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
        default: return 0.0f;
    }
}

// For integer formats the value is limited to -1..1 before scaling, since a louder one would not
// fit the sample type. Scaling by the largest positive value maps 1.0 to 32767 and -1.0 to -32767
// at 16 bits.
void floatToSample(float value, BYTE* p, const FormatInfo& f) {
    const double v = value > 1.0f ? 1.0 : (value < -1.0f ? -1.0 : static_cast<double>(value));
    if (f.isFloat && f.bits == 32) {
        std::memcpy(p, &value, 4);
        return;
    }
    switch (f.bits) {
        case 16: {
            const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
            std::memcpy(p, &s, 2);
            break;
        }
        case 24: {
            // Only the low three bytes are stored, lowest first, which keeps the two's complement
            // form: -1.0 gives -8388607, stored as 01 00 80.
            const auto s = static_cast<std::int32_t>(std::lround(v * 8388607.0));
            const auto u = static_cast<std::uint32_t>(s);
            p[0] = static_cast<BYTE>(u & 0xFF);
            p[1] = static_cast<BYTE>((u >> 8) & 0xFF);
            p[2] = static_cast<BYTE>((u >> 16) & 0xFF);
            break;
        }
        case 32: {
            const auto s = static_cast<std::int32_t>(std::llround(v * 2147483647.0));
            std::memcpy(p, &s, 4);
            break;
        }
        default: std::memset(p, 0, f.bits / 8u); break;
    }
}

// Leads each record in the played file and is written as raw memory, so field order and sizes are
// the file format. frames times channels floats follow it. The fields add up to 32 bytes without
// padding.
struct PlayedHeader {
    std::uint32_t magic;
    std::uint32_t frames;
    std::uint32_t channels;
    std::uint32_t sampleRate;
    std::uint64_t time100ns;
    std::uint32_t underrun;
    std::uint32_t reserved;
};

class AudioClient;

// Only forwards to the stream; position and outstanding-buffer state live in the AudioClient, so
// several render clients of one stream share them.
class RenderClient final : public ComObject<IAudioRenderClient, IID_IAudioRenderClient> {
public:
    explicit RenderClient(AudioClient* owner);
    HRESULT GetBuffer(UINT32 frames, BYTE** data) override;
    HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override;

private:
    ~RenderClient() override;
    AudioClient* owner_;
};

// Forwards like RenderClient, for the reading side. Packets come in whole periods, one at a time.
class CaptureClient final : public ComObject<IAudioCaptureClient, IID_IAudioCaptureClient> {
public:
    explicit CaptureClient(AudioClient* owner);
    HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition, UINT64* qpc) override;
    HRESULT ReleaseBuffer(UINT32 frames) override;
    HRESULT GetNextPacketSize(UINT32* frames) override;

private:
    ~CaptureClient() override;
    AudioClient* owner_;
};

// One stream, used by the client's threads and by its own clock thread. control_ serializes
// initializing, starting, stopping and resetting; clockMutex_ guards only the stop flag. The ring
// has one producer and one consumer, which meet at queued_: in a render stream the client produces
// and the clock consumes, in a capture stream the other way round. Buffers are sized once in setUp
// and keep that size when the stream moves to another device.
class AudioClient final : public ComObject<IAudioClient3> {
public:
    // shared_ is read from the member world_, as the parameter has been moved from by then, so
    // world_ must stay declared before shared_. Capture streams get role -1, which turns
    // followPolicy off for them.
    AudioClient(std::shared_ptr<AudioWorld> world, int slot, std::uint32_t serial, std::uint32_t flow, int defaultRole)
        : world_(std::move(world)), shared_(world_->shared()), slot_(slot), serial_(serial), flow_(flow),
          defaultRole_(flow == eRender ? defaultRole : -1) {
        Device& d = device();
        // The epoch is remembered so that alive() can tell later whether the device has been
        // invalidated since.
        epoch_ = loadAtomic(d.epoch);
        client3Allowed_ = d.audioClient3 != 0;
    }

    // IAudioClient3 is the one interface that can be refused here: by the device's setting as read
    // at construction, or by an injected fault. Both leave the object pointer null and the
    // reference count unchanged.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IID_IAudioClient) {
            *object = static_cast<IAudioClient*>(this);
        } else if (iid == IID_IAudioClient2) {
            *object = static_cast<IAudioClient2*>(this);
        } else if (iid == IID_IAudioClient3) {
            if (!client3Allowed_) return E_NOINTERFACE;
            const HRESULT fault = takeFault(shared_, Call::QueryAudioClient3, serial_);
            if (FAILED(fault)) return fault;
            *object = static_cast<IAudioClient3*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                       REFERENCE_TIME periodicity, const WAVEFORMATEX* format, const GUID* sessionGuid) override {
        (void)sessionGuid;
        // Held to the end, so two threads cannot both pass the initialized_ check and set the
        // stream up twice.
        std::lock_guard<std::mutex> guard(control_);
        if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (!alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        // The fault is taken before the arguments are checked, so a call with bad arguments uses
        // up an injected failure too.
        const HRESULT fault = takeFault(shared_, Call::Initialize, serial_);
        if (FAILED(fault)) return fault;
        if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
        if (!format) return E_POINTER;
        if ((streamFlags & ~(kSharedFlags | kConvertFlags)) != 0) return E_INVALIDARG;
        if (periodicity != 0 || bufferDuration < 0) return E_INVALIDARG;
        // This also fills info_, whose rate the frame calculations below need.
        HRESULT hr = acceptFormat(format, (streamFlags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0);
        if (FAILED(hr)) return hr;
        REFERENCE_TIME devicePeriod = 0;
        REFERENCE_TIME maxDuration = 0;
        {
            AudioWorld::Lock lock(*world_);
            if (refusesAnotherStream()) return AUDCLNT_E_DEVICE_IN_USE;
            devicePeriod = device().devicePeriod;
            maxDuration = device().maxBufferDuration;
        }
        // A maximum of 0 means the device sets no limit.
        if (maxDuration > 0 && bufferDuration > maxDuration) return AUDCLNT_E_BUFFER_SIZE_ERROR;
        const UINT32 period = framesOf(devicePeriod, info_.rate);
        // setUp divides by the period, so a zero period has to stop here.
        if (period == 0) return E_FAIL;
        // The buffer covers the requested duration, or at least one device period, plus one period
        // more. At 48000 Hz with a 10 ms period, a 20 ms request gives 960 + 480 = 1440 frames,
        // and a request of 0 gives 960.
        const UINT32 buffer = framesOf(bufferDuration > devicePeriod ? bufferDuration : devicePeriod, info_.rate) + period;
        setUp(streamFlags, buffer, period, false, bufferDuration);
        return S_OK;
    }

    // This is the size agreed at initialization; the ring of a capture stream can be larger.
    HRESULT GetBufferSize(UINT32* frames) override {
        if (!frames) return E_POINTER;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        const HRESULT fault = takeFault(shared_, Call::GetBufferSize, serial_);
        if (FAILED(fault)) return fault;
        *frames = bufferFrames_;
        return S_OK;
    }
    // The latency reported is one period: 480 frames at 48000 Hz give 100000 units, which is 10
    // ms.
    HRESULT GetStreamLatency(REFERENCE_TIME* latency) override {
        if (!latency) return E_POINTER;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        *latency = static_cast<REFERENCE_TIME>(periodFrames_) * 10000000 / info_.rate;
        return S_OK;
    }
    // For a render stream this is the number of frames still to be played, for a capture stream
    // the number not yet released by the client.
    HRESULT GetCurrentPadding(UINT32* frames) override {
        if (!frames) return E_POINTER;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        const HRESULT fault = takeFault(shared_, Call::GetCurrentPadding, serial_);
        if (FAILED(fault)) return fault;
        *frames = queued_.load(std::memory_order_acquire);
        return S_OK;
    }
    // Only the mix format is reported as supported, and no closest match is offered. Initialize
    // can still take other formats when automatic conversion is requested.
    HRESULT IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                              WAVEFORMATEX** closest) override {
        if (closest) *closest = nullptr;
        if (!format) return E_POINTER;
        if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        std::uint8_t mix[kFormatBytes];
        std::size_t mixBytes = 0;
        readMix(mix, mixBytes);
        const FormatInfo m = describeFormat(mix, mixBytes);
        const FormatInfo f = describeFormat(format, sizeof(WAVEFORMATEX) + format->cbSize);
        return sameStreamFormat(m, f) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    // The format is copied to the stack under the world's lock and the returned block is allocated
    // afterwards, so the lock is not held during the allocation.
    HRESULT GetMixFormat(WAVEFORMATEX** format) override {
        if (!format) return E_POINTER;
        *format = nullptr;
        if (!alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        const HRESULT fault = takeFault(shared_, Call::GetMixFormat, serial_);
        if (FAILED(fault)) return fault;
        std::uint8_t mix[kFormatBytes];
        std::size_t mixBytes = 0;
        readMix(mix, mixBytes);
        *format = taskMemFormat(mix, mixBytes);
        return *format ? S_OK : E_OUTOFMEMORY;
    }
    // Either pointer may be null, but not both. The call also works before the stream is
    // initialized.
    HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
        if (!defaultPeriod && !minimumPeriod) return E_POINTER;
        const HRESULT fault = takeFault(shared_, Call::GetDevicePeriod, serial_);
        if (FAILED(fault)) return fault;
        AudioWorld::Lock lock(*world_);
        if (defaultPeriod) *defaultPeriod = device().devicePeriod;
        if (minimumPeriod) *minimumPeriod = device().minimumPeriod;
        return S_OK;
    }
    HRESULT Start() override {
        std::lock_guard<std::mutex> guard(control_);
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        const HRESULT fault = takeFault(shared_, Call::Start, serial_);
        if (FAILED(fault)) return fault;
        if (running_) return AUDCLNT_E_NOT_STOPPED;
        // Without this check an event-driven client would start and then wait for a signal that
        // never comes.
        if ((streamFlags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && !event_) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        {
            AudioWorld::Lock lock(*world_);
            ++device().starts;
        }
        // The outputs must be open before the thread starts, because the clock uses them without a
        // lock.
        openOutputs();
        {
            std::lock_guard<std::mutex> clock(clockMutex_);
            // The flag is still true after an earlier Stop; left that way, the new clock would end
            // at its first check.
            clockStop_ = false;
        }
        // running_ means there is a thread to join, not that it still ticks: a clock that ends
        // because its device is gone leaves it true until Stop or the destructor.
        running_ = true;
        session_.setActive(true);
        clock_ = std::thread([this] {
            // A device's clock is its hardware, which no thread of the machine holds back: a
            // clock thread that a loaded machine delays would drain a burst of periods at once
            // and play the client's underruns, though the client kept up. Best effort, as the
            // cable driver's clock: without a real-time class it runs as it is.
            sched_param param{};
            param.sched_priority = 80;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
            flow_ == eRender ? renderClock() : captureClock();
        });
        return S_OK;
    }
    // Returns only after the clock thread has ended. Queued frames, positions and outputs are
    // kept, so a later Start carries on where the stream stopped; Reset is what empties the ring.
    HRESULT Stop() override {
        std::lock_guard<std::mutex> guard(control_);
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!running_) return S_FALSE;
        stopClock();
        session_.setActive(false);
        return S_OK;
    }
    // Allowed only while stopped, since the clock thread owns one of the two positions while it
    // runs. An outstanding buffer also blocks it, because its release would count from a position
    // that no longer applies. Old packet flags may stay: each is rewritten before its packet is
    // queued.
    HRESULT Reset() override {
        std::lock_guard<std::mutex> guard(control_);
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (running_) return AUDCLNT_E_NOT_STOPPED;
        if (outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
        queued_.store(0);
        readPos_ = 0;
        writePos_ = 0;
        return S_OK;
    }
    // The handle is stored as given, not duplicated, so it must stay valid for as long as the
    // clock may signal it.
    HRESULT SetEventHandle(HANDLE event) override {
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if ((streamFlags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) == 0) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        if (!event || event == INVALID_HANDLE_VALUE) return E_INVALIDARG;
        const HRESULT fault = takeFault(shared_, Call::SetEventHandle, serial_);
        if (FAILED(fault)) return fault;
        event_ = event;
        return S_OK;
    }
    // Each successful call makes a new service object that keeps this stream alive. Asking for the
    // service of the other direction gives E_NOINTERFACE.
    HRESULT GetService(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        const HRESULT fault = takeFault(shared_, Call::GetService, serial_);
        if (FAILED(fault)) return fault;
        if (iid == IID_IAudioRenderClient && flow_ == eRender) {
            *object = static_cast<IAudioRenderClient*>(new RenderClient(this));
            return S_OK;
        }
        if (iid == IID_IAudioCaptureClient && flow_ == eCapture) {
            *object = static_cast<IAudioCaptureClient*>(new CaptureClient(this));
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    HRESULT IsOffloadCapable(int, BOOL* capable) override {
        if (!capable) return E_POINTER;
        *capable = FALSE;
        return S_OK;
    }
    HRESULT SetClientProperties(const void*) override { return E_NOTIMPL; }
    HRESULT GetBufferSizeLimits(const WAVEFORMATEX*, BOOL, REFERENCE_TIME*, REFERENCE_TIME*) override {
        return E_NOTIMPL;
    }

    // The periods are in frames and hold for the mix format only, so any other format is refused
    // before they are written.
    HRESULT GetSharedModeEnginePeriod(const WAVEFORMATEX* format, UINT32* defaultPeriod, UINT32* fundamentalPeriod,
                                      UINT32* minPeriod, UINT32* maxPeriod) override {
        if (!format || !defaultPeriod || !fundamentalPeriod || !minPeriod || !maxPeriod) return E_POINTER;
        if (!alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        const HRESULT fault = takeFault(shared_, Call::GetSharedModeEnginePeriod, serial_);
        if (FAILED(fault)) return fault;
        std::uint8_t mix[kFormatBytes];
        std::size_t mixBytes = 0;
        readMix(mix, mixBytes);
        if (!sameStreamFormat(describeFormat(mix, mixBytes),
                              describeFormat(format, sizeof(WAVEFORMATEX) + format->cbSize))) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        AudioWorld::Lock lock(*world_);
        const Device& d = device();
        *defaultPeriod = d.periods[0];
        *fundamentalPeriod = d.periods[1];
        *minPeriod = d.periods[2];
        *maxPeriod = d.periods[3];
        return S_OK;
    }
    HRESULT GetCurrentSharedModeEnginePeriod(WAVEFORMATEX**, UINT32*) override { return E_NOTIMPL; }
    // The counterpart of Initialize for clients that choose their own period. It never converts:
    // the conversion flags are rejected and the format must match the mix format.
    HRESULT InitializeSharedAudioStream(DWORD streamFlags, UINT32 periodInFrames, const WAVEFORMATEX* format,
                                        const GUID* sessionGuid) override {
        (void)sessionGuid;
        std::lock_guard<std::mutex> guard(control_);
        if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (!alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        const HRESULT fault = takeFault(shared_, Call::InitializeSharedAudioStream, serial_);
        if (FAILED(fault)) return fault;
        if (!format) return E_POINTER;
        if ((streamFlags & ~kSharedFlags) != 0) return E_INVALIDARG;
        const HRESULT hr = acceptFormat(format, false);
        if (FAILED(hr)) return hr;
        UINT32 periods[4];
        {
            AudioWorld::Lock lock(*world_);
            if (refusesAnotherStream()) return AUDCLNT_E_DEVICE_IN_USE;
            // A copy taken under the lock lets the four values be checked as one consistent set
            // afterwards.
            std::memcpy(periods, device().periods, sizeof periods);
        }
        // The period must lie between the minimum and maximum and be a multiple of the fundamental
        // one. With a fundamental of 32 and a range of 128 to 480, 160 passes and 150 fails. A
        // fundamental of 0 skips the multiple test, which would otherwise divide by zero.
        if (periodInFrames < periods[2] || periodInFrames > periods[3] ||
            (periods[1] != 0 && periodInFrames % periods[1] != 0)) {
            return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        }
        // Two periods of buffer let the client fill one while the other is being played.
        setUp(streamFlags, periodInFrames * 2, periodInFrames, true, 0);
        return S_OK;
    }

    // Render buffer calls.
    HRESULT renderGetBuffer(UINT32 frames, BYTE** data) {
        if (!data) return E_POINTER;
        *data = nullptr;
        if (!alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        const HRESULT fault = takeFault(shared_, Call::RenderGetBuffer, serial_);
        if (FAILED(fault)) return fault;
        if (outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
        // A request for nothing leaves no buffer outstanding, which is why a release of 0 frames
        // without one also succeeds.
        if (frames == 0) return S_OK;
        const UINT32 queued = queued_.load(std::memory_order_acquire);
        // queued_ never exceeds bufferFrames_ in a render stream, so the subtraction cannot wrap.
        // The clock can only lower it in the meantime, so the space found here stays free.
        if (frames > bufferFrames_ - queued) return AUDCLNT_E_BUFFER_TOO_LARGE;
        const std::uint64_t at = writePos_ % capacityFrames_;
        // In a ring of 1440 frames at position 1200, 240 frames just fit and are written in place,
        // while 480 would cross the end and go through staging_.
        direct_ = at + frames <= capacityFrames_;
        *data = direct_ ? ring_.data() + at * info_.blockAlign : staging_.data();
        requested_ = frames;
        outstanding_ = true;
        return S_OK;
    }
    // Publishes what the client wrote since renderGetBuffer. Errors returned before outstanding_
    // is cleared leave the buffer with the client, so it can release again with valid arguments.
    HRESULT renderReleaseBuffer(UINT32 frames, DWORD flags) {
        const HRESULT fault = takeFault(shared_, Call::RenderReleaseBuffer, serial_);
        if (FAILED(fault)) return fault;
        if ((flags & ~AUDCLNT_BUFFERFLAGS_SILENT) != 0) return E_INVALIDARG;
        if (!outstanding_) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
        // Fewer frames than requested are fine: only those are queued, and the rest of the space
        // stays free.
        if (frames > requested_) return AUDCLNT_E_INVALID_SIZE;
        outstanding_ = false;
        // Releasing 0 frames gives the buffer back without playing anything.
        if (frames == 0) return S_OK;
        const std::size_t frameBytes = info_.blockAlign;
        const std::uint64_t at = writePos_ % capacityFrames_;
        if (direct_) {
            // The samples are already in place, so only a silent buffer needs work, to clear
            // whatever the ring held there.
            if (flags & AUDCLNT_BUFFERFLAGS_SILENT) std::memset(ring_.data() + at * frameBytes, 0, frames * frameBytes);
        } else {
            // Splits the staged frames at the end of the ring: 480 frames at position 1200 of 1440
            // go 240 to the end and 240 to the start. If the client released only 100, n1 is 100
            // and the second part is empty.
            const std::size_t first = static_cast<std::size_t>(capacityFrames_ - at);
            const std::size_t n1 = frames < first ? frames : first;
            BYTE* dst = ring_.data() + at * frameBytes;
            if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
                std::memset(dst, 0, n1 * frameBytes);
                std::memset(ring_.data(), 0, (frames - n1) * frameBytes);
            } else {
                std::memcpy(dst, staging_.data(), n1 * frameBytes);
                std::memcpy(ring_.data(), staging_.data() + n1 * frameBytes, (frames - n1) * frameBytes);
            }
        }
        writePos_ += frames;
        // This must come after the samples are in the ring. The release order pairs with the
        // clock's acquire load, so the clock cannot count frames whose samples it does not yet
        // see.
        queued_.fetch_add(frames, std::memory_order_release);
        return S_OK;
    }

    // Capture buffer calls.
    HRESULT captureNextPacketSize(UINT32* frames) {
        if (!frames) return E_POINTER;
        if (!alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        const HRESULT fault = takeFault(shared_, Call::CaptureGetNextPacketSize, serial_);
        if (FAILED(fault)) return fault;
        *frames = queued_.load(std::memory_order_acquire) >= periodFrames_ ? periodFrames_ : 0;
        return S_OK;
    }
    // Lends the oldest packet straight from the ring. The read position moves only in
    // captureReleaseBuffer, so a packet released with 0 frames is handed out again.
    HRESULT captureGetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition, UINT64* qpc) {
        if (!data || !frames || !flags) return E_POINTER;
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        if (!alive()) return AUDCLNT_E_DEVICE_INVALIDATED;
        const HRESULT fault = takeFault(shared_, Call::CaptureGetBuffer, serial_);
        if (FAILED(fault)) return fault;
        if (outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
        // AUDCLNT_S_BUFFER_EMPTY is a success code that comes with a null pointer and 0 frames, so
        // callers must test for it explicitly.
        if (queued_.load(std::memory_order_acquire) < periodFrames_) return AUDCLNT_S_BUFFER_EMPTY;
        // No wrap handling is needed: the capacity is a multiple of the period and the position
        // moves by whole periods. The flags are found by packet number: position 1920 with a
        // period of 480 is packet 4, which is slot 0 of 4.
        const std::uint64_t at = readPos_ % capacityFrames_;
        *data = ring_.data() + at * info_.blockAlign;
        *frames = periodFrames_;
        *flags = packetFlags_[(readPos_ / periodFrames_) % packetFlags_.size()];
        if (devicePosition) *devicePosition = readPos_;
        if (qpc) {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            *qpc = static_cast<UINT64>(now.QuadPart);
        }
        outstanding_ = true;
        return S_OK;
    }
    HRESULT captureReleaseBuffer(UINT32 frames) {
        const HRESULT fault = takeFault(shared_, Call::CaptureReleaseBuffer, serial_);
        if (FAILED(fault)) return fault;
        if (!outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
        // A packet is taken whole or not at all.
        if (frames != 0 && frames != periodFrames_) return AUDCLNT_E_INVALID_SIZE;
        outstanding_ = false;
        if (frames == 0) return S_OK;
        readPos_ += frames;
        // Only now may the clock reuse the space; until then the frames still count as queued,
        // which protects the packet while the client reads it.
        queued_.fetch_sub(frames, std::memory_order_release);
        return S_OK;
    }

private:
    // The clock has to be joined first, because it uses the outputs, the session and the device
    // that are released after it.
    ~AudioClient() override {
        {
            std::lock_guard<std::mutex> guard(control_);
            if (running_) stopClock();
        }
        closeOutputs();
        session_.close();
        if (initialized_) {
            AudioWorld::Lock lock(*world_);
            // The slot may hold another device by now, whose count must not be touched. The test
            // for zero keeps the unsigned count from wrapping.
            if (deviceMatches(device(), serial_) && device().openStreams > 0) {
                storeAtomic(device().openStreams, device().openStreams - 1);
            }
        }
    }

    // Looks the slot up on every call, since followPolicy can move the stream. Code that needs one
    // consistent device keeps the reference.
    Device& device() const { return shared_->devices[slot_]; }
    // The serial catches a slot that now holds a different device, and the epoch catches the same
    // device having been invalidated since this stream bound to it.
    bool alive() const {
        const Device& d = device();
        return deviceMatches(d, serial_) && loadAtomic(d.epoch) == epoch_;
    }

    // out must have room for kFormatBytes bytes; the actual size is returned in bytes.
    void readMix(std::uint8_t* out, std::size_t& bytes) {
        AudioWorld::Lock lock(*world_);
        const Device& d = device();
        bytes = d.mixFormatBytes;
        std::memcpy(out, d.mixFormat, bytes);
    }

    // A format that could not be parsed matches nothing, not even another invalid one.
    static bool sameStreamFormat(const FormatInfo& a, const FormatInfo& b) {
        return a.valid && b.valid && a.isFloat == b.isFloat && a.channels == b.channels && a.rate == b.rate &&
               a.bits == b.bits;
    }

    // Checks a client's format and stores it in info_ only if it is accepted, so a failed attempt
    // leaves the earlier value.
    HRESULT acceptFormat(const WAVEFORMATEX* format, bool convert) {
        WAVEFORMATEX head;
        std::memcpy(&head, format, sizeof head);
        // cbSize is ignored for plain PCM. For other tags the extra size is capped at that of the
        // extensible format, so a larger cbSize does not make the parser read further.
        const std::size_t extra = head.wFormatTag == WAVE_FORMAT_PCM ? 0u : head.cbSize;
        const std::size_t bytes = sizeof(WAVEFORMATEX) + (extra > kWaveFormatExtensibleExtraBytes
                                                              ? kWaveFormatExtensibleExtraBytes
                                                              : extra);
        const FormatInfo wanted = describeFormat(format, bytes);
        if (!wanted.valid) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        // Without conversion the stream has to match the mix format exactly. With it, up to 16
        // channels, 8000 to 384000 Hz and samples of 16, 24 or 32 bits are taken.
        if (!convert) {
            std::uint8_t mix[kFormatBytes];
            std::size_t mixBytes = 0;
            readMix(mix, mixBytes);
            if (!sameStreamFormat(describeFormat(mix, mixBytes), wanted)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        } else if (wanted.channels > 16 || wanted.rate < 8000 || wanted.rate > 384000 ||
                   (wanted.bits != 16 && wanted.bits != 24 && wanted.bits != 32)) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        info_ = wanted;
        return S_OK;
    }

    // Under the world's lock: a render device that takes one stream at a time has one open.
    bool refusesAnotherStream() {
        const Device& d = device();
        return flow_ == eRender && d.singleStream != 0 && loadAtomic(d.openStreams) != 0;
    }

    // The last step of both ways to initialize; the caller holds control_ and has validated the
    // format and the period. Everything the clock and the buffer calls need is allocated here, so
    // that they need not allocate.
    void setUp(DWORD flags, UINT32 bufferFrames, UINT32 periodFrames, bool client3, REFERENCE_TIME duration) {
        streamFlags_ = flags;
        bufferFrames_ = bufferFrames;
        periodFrames_ = periodFrames;
        // A capture ring is rounded up to whole periods and holds at least four, so that no packet
        // wraps. A buffer of 1000 frames with a period of 480 rounds up to 1440 and is then raised
        // to 1920. A render ring is exactly the buffer.
        capacityFrames_ = flow_ == eRender ? bufferFrames
                                           : ((bufferFrames + periodFrames - 1) / periodFrames) * periodFrames;
        if (flow_ == eCapture && capacityFrames_ < 4 * periodFrames) capacityFrames_ = 4 * periodFrames;
        ring_.assign(static_cast<std::size_t>(capacityFrames_) * info_.blockAlign, 0);
        // The client may request the whole buffer at once, so staging_ must hold all of it.
        staging_.assign(static_cast<std::size_t>(bufferFrames_) * info_.blockAlign, 0);
        // One flags entry for each packet that fits in the ring.
        packetFlags_.assign(capacityFrames_ / periodFrames_, 0);
        chunk_.assign(static_cast<std::size_t>(periodFrames_) * info_.blockAlign, 0);
        chunkFloat_.assign(static_cast<std::size_t>(periodFrames_) * info_.channels, 0.0f);
        // Room for a header and one full period of floats, so that record() can issue a single
        // write.
        recordBuffer_.assign(sizeof(PlayedHeader) + chunkFloat_.size() * sizeof(float), 0);
        initialized_ = true;
        session_.open(serial_);
        // Taken after the allocations and the session file, to keep the locked part short. The
        // open count and the description of the last stream are updated together under it.
        AudioWorld::Lock lock(*world_);
        Device& d = device();
        ++d.initializations;
        storeAtomic(d.openStreams, d.openStreams + 1);
        StreamRecordRaw& r = d.lastStream;
        r.initialized = 1;
        r.audioClient3 = client3 ? 1 : 0;
        r.streamFlags = flags;
        r.periodFrames = periodFrames;
        r.bufferFrames = bufferFrames;
        r.sampleRate = info_.rate;
        r.bufferDuration = duration;
        r.formatTag = info_.tag;
        r.bitsPerSample = info_.bits;
        r.channels = info_.channels;
        r.floatSamples = info_.isFloat ? 1 : 0;
        // These are copies, so later changes to the device's signal do not reach this stream. The
        // recording and sink settings are read again only when the stream moves.
        frequency_ = d.signalFrequency;
        amplitude_ = d.signalAmplitude;
        recordPlayed_ = d.recordPlayed != 0;
        sinkModule_ = d.sinkModule;
        sinkDevice_ = d.sinkDevice;
    }

    // Opens whatever is configured and not open yet, so a Start after a Stop keeps using the same
    // file and sink. Failing to open either one does not stop the stream from playing.
    void openOutputs() {
        if (flow_ != eRender) return;
        if (recordPlayed_ && playedFd_ < 0) {
            const std::string dir = world_->worldRoot() + "/audio/played";
            ::mkdir(dir.c_str(), 0755);
            const std::string file = dir + "/" + std::to_string(serial_.load()) + ".raw";
            // O_APPEND puts each record at the current end of the file, so streams that follow one
            // another on a device add to its recording.
            playedFd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        if (!sinkModule_.empty() && !sink_) {
            sinkLibrary_ = ::dlopen(sinkModule_.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (sinkLibrary_) {
                auto entry = reinterpret_cast<KovaAudioSinkEntry>(::dlsym(sinkLibrary_, "kova_audio_sink_entry"));
                sinkApi_ = entry ? entry() : nullptr;
                // The module's function table is used only if it reports version 1; otherwise
                // sink_ stays null and the stream keeps its own time.
                if (sinkApi_ && sinkApi_->version == 1) {
                    sink_ = sinkApi_->open(sinkDevice_.c_str(), info_.rate, info_.channels, periodFrames_);
                }
            }
        }
    }

    void closeOutputs() {
        // The sink must be closed before its library is unloaded, since the close function lives
        // in that library.
        if (sink_ && sinkApi_) sinkApi_->close(sink_);
        sink_ = nullptr;
        if (sinkLibrary_) ::dlclose(sinkLibrary_);
        sinkLibrary_ = nullptr;
        if (playedFd_ >= 0) ::close(playedFd_);
        playedFd_ = -1;
    }

    // Called with control_ held. The clock thread never takes control_, so joining it here cannot
    // deadlock.
    void stopClock() {
        {
            std::lock_guard<std::mutex> clock(clockMutex_);
            // Setting the flag under the mutex ensures a clock about to wait cannot miss the
            // change and sleep through a whole period.
            clockStop_ = true;
        }
        clockCv_.notify_all();
        if (clock_.joinable()) clock_.join();
        running_ = false;
    }

    // Waits for the next device tick; false when the stream is being stopped.
    bool waitTick(std::chrono::steady_clock::time_point& next, std::chrono::nanoseconds period) {
        std::unique_lock<std::mutex> lock(clockMutex_);
        // wait_until returns the predicate's value, so a plain timeout gives false and counts as a
        // tick.
        if (clockCv_.wait_until(lock, next, [this] { return clockStop_; })) return false;
        // Stepping from the planned time and not from now keeps small delays from adding up to
        // drift.
        next += period;
        const auto now = std::chrono::steady_clock::now();
        // With a 10 ms period, a tick due at 0 that wakes at 95 ms has its next at 10; 95 is past
        // 90, so the schedule restarts at 105. Shorter delays are made up by ticks in quick
        // succession.
        if (now > next + 8 * period) next = now + period;  // the machine stalled: do not race to catch up
        return true;
    }

    // For the clock loop that is paced by a sink and so does not pass through waitTick.
    bool stopRequested() {
        std::lock_guard<std::mutex> lock(clockMutex_);
        return clockStop_;
    }

    // A default-role render stream goes where its process's persisted value points (or back
    // to the role's default once the value is cleared), the configured delay after it sees
    // the change; its session goes with it. Runs on the stream's clock.
    void followPolicy() {
        const auto now = std::chrono::steady_clock::now();
        // The policy is looked up at most every 20 ms, however short the stream's period is.
        if (defaultRole_ < 0 || now < nextPolicyCheck_) return;
        nextPolicyCheck_ = now + std::chrono::milliseconds(20);
        if (image_.empty()) image_ = policy_detail::liveImage(GetCurrentProcessId());
        const std::u16string wanted = policy_detail::persistedEndpoint(image_, static_cast<std::uint32_t>(defaultRole_));
        // With no value set and no earlier move caused by one, the stream stays on the device it
        // was opened on, even if the default has changed.
        if (wanted.empty() && !onPolicyTarget_) return;
        int slot = -1;
        std::uint32_t serial = 0;
        {
            AudioWorld::Lock lock(*world_);
            if (!wanted.empty()) {
                slot = world_->findDevice(wanted);
                if (slot >= 0 && (shared_->devices[slot].flow != eRender ||
                                  loadAtomic(shared_->devices[slot].state) != DEVICE_STATE_ACTIVE))
                    slot = -1;
            }
            // Used when the value is cleared, and also when it names a device that is missing, not
            // a render device or not active.
            if (slot < 0) slot = world_->findSerial(shared_->defaults[eRender][defaultRole_]);
            if (slot >= 0) serial = shared_->devices[slot].serial;
        }
        // Already in the right place, or nowhere to go. Dropping the pending move means a value
        // that flips back before the delay ends causes no move at all.
        if (slot < 0 || serial == serial_.load()) {
            onPolicyTarget_ = !wanted.empty() && slot >= 0;
            moveDue_.reset();
            return;
        }
        // A new target restarts the delay. With a delay of 200 ms, device A wanted at 0 and device
        // B at 150, the move goes to B no earlier than 350.
        if (!moveDue_ || moveTarget_ != serial) {
            const std::optional<std::uint32_t> delay = policy_detail::streamMoveDelayMs();
            // Without a delay value the move is not scheduled, and a later check asks again.
            if (!delay) return;
            moveDue_ = now + std::chrono::milliseconds(*delay);
            moveTarget_ = serial;
        }
        if (now < *moveDue_) return;
        moveDue_.reset();
        moveTo(slot, serial);
        // Remembered so that clearing the value later brings the stream back to the role's
        // default.
        onPolicyTarget_ = !wanted.empty();
    }

    // Rebinds a running stream to another device on its own clock thread. The ring, format and
    // period stay as they are, so queued frames carry over and are played on the new device.
    void moveTo(int slot, std::uint32_t serial) {
        // The file and the sink belong to the old device, and closing them first lets openOutputs
        // open those of the new one.
        closeOutputs();
        {
            AudioWorld::Lock lock(*world_);
            Device& old = device();
            // Leaves the count alone if the old slot has since been given to another device.
            if (deviceMatches(old, serial_) && old.openStreams > 0) storeAtomic(old.openStreams, old.openStreams - 1);
            slot_.store(slot);
            serial_.store(serial);
            Device& d = device();
            // The epoch has to be taken from the new device, or alive() would compare it with the
            // old one's and end the clock.
            epoch_.store(loadAtomic(d.epoch));
            storeAtomic(d.openStreams, d.openStreams + 1);
            recordPlayed_ = d.recordPlayed != 0;
            sinkModule_ = d.sinkModule;
            sinkDevice_ = d.sinkDevice;
        }
        // Session files are kept per device serial, so the entry is recreated under the new one.
        // It is marked active at once because only a running stream gets here.
        session_.close();
        session_.open(serial);
        session_.setActive(true);
        openOutputs();
    }

    // Each round plays one period: it takes what is queued, pads with silence, converts to float,
    // records, feeds the sink and then wakes the client.
    void renderClock() {
        // 480 frames at 48000 Hz give 10000000 ns. The product is taken in 64 bits, since it would
        // overflow 32.
        const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(periodFrames_) * 1000000000 /
                                                     static_cast<std::int64_t>(info_.rate));
        auto next = std::chrono::steady_clock::now() + period;
        const std::size_t frameBytes = info_.blockAlign;
        while (true) {
            // With a sink, its write call sets the pace, so only the stop flag is checked here.
            // Without one, the steady clock does.
            if (sink_) {
                if (stopRequested()) break;
            } else if (!waitTick(next, period)) {
                break;
            }
            followPolicy();
            if (!alive()) break;  // the device is gone: it plays nothing more
            const UINT32 queued = queued_.load(std::memory_order_acquire);
            // Less than a period may be queued. With 300 of 480 frames, 300 are copied, in two
            // parts if they wrap, and the other 180 are zeroed below, which is silence in signed
            // integer and float formats.
            const UINT32 n = queued < periodFrames_ ? queued : periodFrames_;
            const std::uint64_t at = readPos_ % capacityFrames_;
            const std::size_t first = static_cast<std::size_t>(capacityFrames_ - at);
            const std::size_t n1 = n < first ? n : first;
            std::memcpy(chunk_.data(), ring_.data() + at * frameBytes, n1 * frameBytes);
            std::memcpy(chunk_.data() + n1 * frameBytes, ring_.data(), (n - n1) * frameBytes);
            std::memset(chunk_.data() + static_cast<std::size_t>(n) * frameBytes, 0,
                        (periodFrames_ - n) * frameBytes);
            readPos_ += n;
            // The space is given back only after the samples are copied out, since the client may
            // overwrite it right away.
            queued_.fetch_sub(n, std::memory_order_release);
            const std::size_t samples = static_cast<std::size_t>(periodFrames_) * info_.channels;
            const std::size_t sampleBytes = info_.bits / 8u;
            for (std::size_t i = 0; i < samples; ++i) chunkFloat_[i] = sampleToFloat(&chunk_[i * sampleBytes], info_);
            // Only the frames the client supplied are recorded; the padding shows up as the
            // underrun flag instead.
            record(n, n < periodFrames_);
            if (sink_ && sinkApi_->write(sink_, chunkFloat_.data(), periodFrames_) < 0) {
                sinkApi_->close(sink_);  // the hardware went away: keep time ourselves
                sink_ = nullptr;
                // next was not advanced while the sink set the pace, so without this the following
                // ticks would all seem long overdue.
                next = std::chrono::steady_clock::now() + period;
            }
            // Signalled after queued_ has gone down, so a client that wakes up finds the room.
            if (event_) SetEvent(event_);
        }
    }

    // A period in which nothing was queued still leaves a header with 0 frames and the underrun
    // flag, so gaps can be seen in the recording.
    void record(UINT32 frames, bool underrun) {
        if (playedFd_ < 0 || (frames == 0 && !underrun)) return;
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        PlayedHeader header{kPlayedMagic, frames, info_.channels, info_.rate, static_cast<std::uint64_t>(now.QuadPart),
                            underrun ? 1u : 0u, 0};
        const std::size_t bytes = static_cast<std::size_t>(frames) * info_.channels * sizeof(float);
        std::memcpy(recordBuffer_.data(), &header, sizeof header);
        std::memcpy(recordBuffer_.data() + sizeof header, chunkFloat_.data(), bytes);
        // Header and samples go out in a single write so that they stay together. The result is
        // ignored: a failed recording must not disturb playback.
        const ssize_t written = ::write(playedFd_, recordBuffer_.data(), sizeof header + bytes);
        (void)written;
    }

    // Each round produces one period of a sine wave and queues it as a packet, or drops it when
    // the ring is full.
    void captureClock() {
        const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(periodFrames_) * 1000000000 /
                                                     static_cast<std::int64_t>(info_.rate));
        auto next = std::chrono::steady_clock::now() + period;
        const std::size_t frameBytes = info_.blockAlign;
        const std::size_t sampleBytes = info_.bits / 8u;
        // The phase advance per frame in radians: 440 Hz at 48000 Hz gives about 0.0576.
        const double step = 2.0 * 3.14159265358979323846 * static_cast<double>(frequency_) / info_.rate;
        bool discontinuity = false;
        while (waitTick(next, period)) {
            if (!alive()) break;
            for (UINT32 f = 0; f < periodFrames_; ++f) {
                const auto value = static_cast<float>(static_cast<double>(amplitude_) * std::sin(phase_));
                phase_ += step;
                // Keeping the phase within one turn preserves its precision over long runs. It is
                // a member, so the wave continues smoothly after a Stop and Start.
                if (phase_ > 2.0 * 3.14159265358979323846) phase_ -= 2.0 * 3.14159265358979323846;
                // The same value goes to each channel.
                for (WORD c = 0; c < info_.channels; ++c) {
                    floatToSample(value, &chunk_[f * frameBytes + c * sampleBytes], info_);
                }
            }
            const UINT32 queued = queued_.load(std::memory_order_acquire);
            // The whole new packet is dropped and the queued ones are kept. The phase has already
            // moved on, so the wave really does jump, and the next packet stored carries the
            // discontinuity flag.
            if (queued + periodFrames_ > capacityFrames_) {
                discontinuity = true;  // the client fell behind: this packet is lost
            } else {
                const std::uint64_t at = writePos_ % capacityFrames_;
                std::memcpy(ring_.data() + at * frameBytes, chunk_.data(), periodFrames_ * frameBytes);
                DWORD flags = discontinuity ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
                Device& d = device();
                std::atomic_ref<std::uint32_t> packets(d.captureFlagPackets);
                std::uint32_t left = packets.load();
                // Takes one from the shared count without going below zero, even if other streams
                // do the same at that moment. A failed exchange reloads left; a successful one
                // leaves the old value in it, so left > 0 below means this packet claimed one.
                while (left > 0 && !packets.compare_exchange_weak(left, left - 1)) {
                }
                if (left > 0) flags |= loadAtomic(d.captureFlags);
                // Stored before queued_ is raised, so the client sees the flags together with the
                // packet.
                packetFlags_[(writePos_ / periodFrames_) % packetFlags_.size()] = flags;
                discontinuity = false;
                writePos_ += periodFrames_;
                queued_.fetch_add(periodFrames_, std::memory_order_release);
            }
            // Signalled for a dropped packet too, which gives a client that fell behind another
            // chance to drain the ring.
            if (event_) SetEvent(event_);
        }
    }

    // Shared ownership keeps the world, and with it the memory shared_ points to, alive as long as
    // the stream.
    std::shared_ptr<AudioWorld> world_;
    Shared* shared_;
    // Atomic: a stream that follows its process's policy value changes device on its clock.
    std::atomic<int> slot_;
    std::atomic<std::uint32_t> serial_;
    std::uint32_t flow_;
    std::atomic<std::uint32_t> epoch_{0};
    const int defaultRole_;  // the role a default render stream was opened for, else -1
    std::string image_;
    // True while the stream is where a persisted value sent it.
    bool onPolicyTarget_ = false;
    std::chrono::steady_clock::time_point nextPolicyCheck_{};
    std::optional<std::chrono::steady_clock::time_point> moveDue_;
    std::uint32_t moveTarget_ = 0;
    bool client3Allowed_ = false;

    std::mutex control_;
    SessionStream session_;  // this stream's part of its process's session
    bool initialized_ = false;
    DWORD streamFlags_ = 0;
    FormatInfo info_;
    UINT32 bufferFrames_ = 0;
    UINT32 periodFrames_ = 0;
    UINT32 capacityFrames_ = 0;
    std::vector<BYTE> ring_;
    // Holds a render buffer that would wrap around the end of the ring, until the client releases
    // it.
    std::vector<BYTE> staging_;
    std::vector<DWORD> packetFlags_;
    std::vector<BYTE> chunk_;
    std::vector<float> chunkFloat_;
    std::vector<std::uint8_t> recordBuffer_;
    // Frames in the ring, and the only ring variable that both threads change. Raising it
    // publishes samples and lowering it frees space, so each change comes after the copying it
    // covers.
    std::atomic<UINT32> queued_{0};
    std::uint64_t writePos_ = 0;  // frames; written by the producer only
    std::uint64_t readPos_ = 0;   // frames; written by the consumer only
    // This and the two fields below are plain variables that the buffer calls use without a lock,
    // so a client has to make those calls from one thread at a time.
    bool outstanding_ = false;
    bool direct_ = false;
    UINT32 requested_ = 0;
    HANDLE event_ = nullptr;

    std::thread clock_;
    std::mutex clockMutex_;
    std::condition_variable clockCv_;
    bool clockStop_ = false;
    bool running_ = false;

    float frequency_ = 440.0f;
    float amplitude_ = 0.5f;
    double phase_ = 0.0;
    // From here on the fields belong to the clock thread while it runs; Start and the destructor
    // touch them only when it does not.
    bool recordPlayed_ = false;
    int playedFd_ = -1;
    std::string sinkModule_;
    std::string sinkDevice_;
    void* sinkLibrary_ = nullptr;
    const KovaAudioSinkApi* sinkApi_ = nullptr;
    void* sink_ = nullptr;
};

// The reference keeps the stream alive while a client still holds the render service, even after
// it has released the audio client itself.
RenderClient::RenderClient(AudioClient* owner) : owner_(owner) { owner_->AddRef(); }
RenderClient::~RenderClient() { owner_->Release(); }
HRESULT RenderClient::GetBuffer(UINT32 frames, BYTE** data) { return owner_->renderGetBuffer(frames, data); }
HRESULT RenderClient::ReleaseBuffer(UINT32 frames, DWORD flags) { return owner_->renderReleaseBuffer(frames, flags); }

CaptureClient::CaptureClient(AudioClient* owner) : owner_(owner) { owner_->AddRef(); }
CaptureClient::~CaptureClient() { owner_->Release(); }
HRESULT CaptureClient::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition, UINT64* qpc) {
    return owner_->captureGetBuffer(data, frames, flags, devicePosition, qpc);
}
HRESULT CaptureClient::ReleaseBuffer(UINT32 frames) { return owner_->captureReleaseBuffer(frames); }
HRESULT CaptureClient::GetNextPacketSize(UINT32* frames) { return owner_->captureNextPacketSize(frames); }

}  // namespace

// Takes the world by value and moves it into the stream, which then shares its ownership. A
// negative defaultRole means the stream was not opened through a default role, so it does not
// follow the policy.
HRESULT makeAudioClient(std::shared_ptr<AudioWorld> world, int slot, std::uint32_t serial, std::uint32_t flow,
                        int defaultRole, REFIID iid, void** object) {
    return handOut(new AudioClient(std::move(world), slot, serial, flow, defaultRole), iid, object);
}

}  // namespace kova::platform::audio_detail
