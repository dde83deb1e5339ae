/*
 * Captures audio from an input device on a dedicated thread and puts it, converted to 32-bit
 * float, into a byte ring for a reader on another thread. start() creates the thread and waits
 * until the first open is reported; stop() signals it, waits for its end and then closes the
 * control events. Inside the thread, threadMain() runs body(), which opens the device and hands
 * over to loop(). loop() moves packets until it is told to stop, and after a stream failure it
 * reopens the device itself with growing waits. The two sides share atomics for format and state,
 * and a generation number that changes with each successful open.
 */
#include "engine/driver/wasapi_capture.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/com.h"
#include "kova/platform/audio/core_audio.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "kova/platform/processes/thread_priority.h"

namespace kova {
namespace p = kova::platform;
using p::FAILED;
using p::SUCCEEDED;
using p::ComPtr;

// Goes up when a capture thread fails to register with MMCSS and down again when its loop has
// ended, so it shows the current number and not a running total.
std::atomic<std::uint32_t> captureMmcssUnregistered{0};

namespace {

constexpr p::DWORD kCaptureStreamFlags = 0x700C0000u;
// Milliseconds. If the device stops signalling, the loop still wakes after this time and asks for
// packets, which is how a dead stream gets noticed.
constexpr p::DWORD kStopWaitAny = 200;
// Works once: the next constructor takes the flag and clears it in one atomic exchange.
std::atomic<bool> gFailNextRingAllocation{false};

// Appends the code with eight hex digits, so E_FAIL gives "text (0x80004005)".
std::string withHex(const char* text, p::HRESULT hr) {
    return std::string(text) + " (" + p::formatNarrow("0x%08lX", static_cast<p::DWORD>(hr)) + ")";
}

// Used for E_ACCESSDENIED from either Activate or Initialize, as access can be refused at both
// steps.
const char kPrivacyText[] =
    "microphone access is denied \xE2\x80\x94 check Windows microphone privacy settings (Settings > Privacy & "
    "security > Microphone)";

// Initialises COM for one body run and undoes it only when that succeeded.
class ComScope {
public:
    // S_FALSE, for a thread already initialised in this mode, counts as success too and also needs
    // its CoUninitialize. A thread in another apartment mode gets a failure code and must not be
    // uninitialised here.
    ComScope() : ok_(SUCCEEDED(p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED))) {}
    ~ComScope() {
        if (ok_) p::CoUninitialize();
    }
    // A copy would call CoUninitialize a second time for one initialisation.
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool ok_;
};

// The pointer may refer to the characters inside id, so id has to outlive its use.
const char16_t* shownId(const std::u16string& id) { return id.empty() ? u"(default input)" : id.c_str(); }

}  // namespace

// Returns true when the stream should be torn down and reopened. An invalidated device qualifies
// at once and 50 errors qualify at any speed; otherwise it takes at least 3 errors spread over 500
// ms. Errors at 1000, 1200 and 1500 ms return true on the third, while errors at 1000, 1100 and
// 1200 ms do not yet.
bool CaptureErrorRule::fail(p::HRESULT hr, std::uint64_t nowMs) {
    // The time span is measured from the first error of a series, so the tick is stored just when
    // the count leaves 0.
    if (errors_++ == 0) firstTick_ = nowMs;
    if (hr == p::AUDCLNT_E_DEVICE_INVALIDATED || hr == p::AUDCLNT_E_RESOURCES_INVALIDATED) return true;
    if (errors_ >= 50) return true;
    return errors_ >= 3 && nowMs - firstTick_ >= 500;
}

// Writes samples floats to out in the range -1.0 to just below 1.0 for the integer kinds. Here
// samples means frames times channels. Float input is copied as it is, without clamping.
void convertCaptureSamples(const std::uint8_t* data, std::uint32_t kind, std::size_t samples, float* out) {
    // Null stands for a silent packet; loop() passes it when the device marks the data as silent.
    if (!data) {
        std::memset(out, 0, samples * sizeof(float));
        return;
    }
    switch (kind) {
        case kCaptureFloat32: std::memcpy(out, data, samples * sizeof(float)); break;
        case kCapturePcm16:
            for (std::size_t i = 0; i < samples; ++i) {
                std::int16_t v;
                // Copied bytewise, so data needs no particular alignment.
                std::memcpy(&v, data + i * 2, 2);
                // -32768 becomes -1.0 and 16384 becomes 0.5.
                out[i] = static_cast<float>(v) / 32768.0f;
            }
            break;
        case kCapturePcm32:
            for (std::size_t i = 0; i < samples; ++i) {
                std::int32_t v;
                std::memcpy(&v, data + i * 4, 4);
                // A double holds any 32-bit integer exactly, so rounding happens once, in the
                // final cast to float.
                out[i] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
            }
            break;
        case kCapturePcm24:
            for (std::size_t i = 0; i < samples; ++i) {
                const std::uint8_t* s = data + i * 3;
                // The three little-endian bytes go into the top of a 32-bit word, which puts their
                // sign bit in bit 31 and lets the PCM32 divisor be used again. Bytes 00 00 40 give
                // 0x40000000, or 0.5; bytes 00 00 80 give -1.0.
                const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(s[0]) << 8 |
                                                         static_cast<std::uint32_t>(s[1]) << 16 |
                                                         static_cast<std::uint32_t>(s[2]) << 24);
                out[i] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
            }
            break;
        // An unknown kind yields silence, so out is never left unset.
        default: std::memset(out, 0, samples * sizeof(float)); break;
    }
}

// Holds all that belongs to one opening of the device. openDevice() fills it in steps, so it may
// be partly filled after a failure; release() copes with that.
struct WasapiCapture::Stream {
    ComPtr<p::IMMDeviceEnumerator> enumerator;
    ComPtr<p::IMMDevice> device;
    ComPtr<p::IAudioClient> audioClient;
    ComPtr<p::IAudioCaptureClient> captureClient;
    p::HANDLE captureEvent = nullptr;
    std::uint32_t sampleKind = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bytesPerSample = 0;
    // Size of the device buffer in frames. The conversion buffer is sized from it, so it also
    // limits how much of a packet is converted.
    std::uint32_t bufferFrames = 0;
    std::uint32_t periodFrames = 0;
    bool started = false;

    // May be called repeatedly, as each member is cleared once it is freed. The stream is stopped
    // first, the interfaces go from the innermost outwards, and the event is closed last, when no
    // client is left that could signal it.
    void release() {
        if (started && audioClient) {
            audioClient->Stop();
            audioClient->Reset();
        }
        started = false;
        captureClient.reset();
        audioClient.reset();
        device.reset();
        enumerator.reset();
        if (captureEvent) p::CloseHandle(captureEvent);
        captureEvent = nullptr;
    }
    ~Stream() { release(); }
};

void WasapiCapture::failNextRingAllocationForTesting() { gFailNextRingAllocation.store(true); }

// A failed allocation does not throw. The object stays usable, and start() reports the error
// through ringAllocated_.
WasapiCapture::WasapiCapture() {
    if (!gFailNextRingAllocation.exchange(false)) {
        storage_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, kRingBytes));
    }
    if (storage_) {
        // Clearing the memory also touches its pages here and not first on the capture thread.
        std::memset(storage_, 0, kRingBytes);
        ring.attach(storage_, kRingBytes);
        ringAllocated_ = true;
    }
}

WasapiCapture::~WasapiCapture() {
    // The thread writes into storage_, so it has to be finished before the memory is freed.
    stop();
    std::free(storage_);
    storage_ = nullptr;
    ring.data = nullptr;
    ring.capacity = 0;
    ring.mask = 0;
}

// Returns true once the first open has succeeded, otherwise false with the reason in errorOut,
// which may be null. A running capture is stopped first, even if the id is the same.
bool WasapiCapture::start(const std::u16string& deviceId, std::string* errorOut) {
    stop();
    auto fail = [&](const std::string& text) {
        if (errorOut) *errorOut = text;
        return false;
    };
    if (!ringAllocated_) return fail("capture ring allocation failed (out of memory)");
    deviceId_ = deviceId;
    // stop() has joined any earlier thread and the new one does not exist yet, so these plain
    // fields can be written without a lock.
    openSucceeded_ = false;
    errorText_.clear();
    recovering.store(false);
    // Both counters return to 0 together, which empties the ring of audio from the previous run.
    ring.writeCount.store(0);
    ring.readCount.store(0);
    // Manual reset, so a stop request stays visible to each later wait in loop() and threadMain()
    // and is not used up by the first one.
    stopEvent_ = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    openedEvent_ = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    threadDone_ = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    if (!stopEvent_ || !openedEvent_ || !threadDone_) {
        // Closes whichever of the three events were created; there is no thread to join yet.
        stop();
        return fail("failed to create capture control events");
    }
    try {
        thread_ = std::thread([this] { threadMain(); });
    } catch (...) {
        stop();
        return fail("failed to create capture thread");
    }
    const p::DWORD wait = p::WaitForSingleObject(openedEvent_, kOpenTimeoutMs);
    // The worker writes openSucceeded_ and errorText_ before it sets the event, so they are read
    // here after a successful wait.
    if (wait == p::WAIT_OBJECT_0 && openSucceeded_) return true;
    // After a timeout errorText_ is left alone, because the worker may still be writing it. The
    // reason is copied before stop() is called.
    const std::string reason = wait != p::WAIT_OBJECT_0 ? std::string("input device open timed out") : errorText_;
    stop();
    return fail(reason);
}

// Can be called when nothing is running. It must not be called from the capture thread, which
// would then wait for itself.
void WasapiCapture::stop() {
    if (thread_.joinable()) {
        p::SetEvent(stopEvent_);
        if (p::WaitForSingleObject(threadDone_, kStopTimeoutMs) != p::WAIT_OBJECT_0) {
            logWide(u"[Capture] close(): capture thread stuck in a device call (%ls) \u2014 waiting for it to return\n",
                    deviceId_.c_str());
            // There is no way to abandon the thread: it uses this object and the events. So stop()
            // blocks until the device call returns, and start() does too after an open timeout.
            p::WaitForSingleObject(threadDone_, p::INFINITE);
        }
        thread_.join();
    }
    // Closed after the join, since the worker waits on these handles until its last step.
    for (p::HANDLE* h : {&threadDone_, &stopEvent_, &openedEvent_}) {
        if (*h) p::CloseHandle(*h);
        *h = nullptr;
    }
    running.store(false);
}

// Runs body() and decides what its end means. A normal return from the first run ends the thread,
// whether it was a failed open or a stop. After an exception body() is run again, and from then on
// false means that the device could not be opened and calls for another try.
void WasapiCapture::threadMain() {
    bool first = true;
    std::uint32_t backoff = kCaptureBackoffStartMs;
    while (true) {
        bool result = false;
        bool threw = false;
        try {
            result = body(first);
        } catch (...) {
            threw = true;
        }
        if (!threw && (first || result)) break;  // a first run ends the thread either way
        // A wait of 0 merely asks whether start() has had its answer. If not, the exception counts
        // as a failed open and is reported; if so, capture was already running and is recovered.
        if (threw && first && p::WaitForSingleObject(openedEvent_, 0) != p::WAIT_OBJECT_0) {
            openSucceeded_ = false;
            errorText_ = "input capture worker failed unexpectedly";
            p::SetEvent(openedEvent_);
            running.store(false);
            break;
        }
        // Later runs must not touch openSucceeded_, errorText_ or openedEvent_, which are for the
        // caller waiting in start().
        first = false;
        recovering.store(true);
        logWide(u"[Capture] Unexpected worker failure (%ls) \u2014 recovering\n", deviceId_.c_str());
        // Serves as the pause between tries and as the check for a stop request: anything but a
        // timeout ends the thread.
        if (p::WaitForSingleObject(stopEvent_, backoff) != p::WAIT_TIMEOUT) {
            running.store(false);
            break;
        }
        backoff = nextCaptureBackoff(backoff);
    }
    // Each way out of the loop leads here, and stop() relies on that.
    p::SetEvent(threadDone_);
}

// One complete session: open, publish the format, run the loop, clean up. Returns true after the
// loop ended on a stop request or a failed wait, and false if the device or the buffer could not
// be had.
bool WasapiCapture::body(bool first) {
    // Declared before stream, so it is destroyed after it: the interfaces are released while COM
    // is still initialised.
    ComScope com;
    Stream stream;
    std::string error;
    if (!openDevice(stream, error)) {
        if (first) {
            openSucceeded_ = false;
            errorText_ = error;
            p::SetEvent(openedEvent_);
        }
        stream.release();
        return false;
    }
    // Room for a full device buffer: 960 stereo frames need 1920 floats.
    std::size_t bufferFloats = static_cast<std::size_t>(stream.channels) * stream.bufferFrames;
    auto* buffer = static_cast<float*>(std::malloc(bufferFloats * sizeof(float)));
    if (!buffer) {
        if (first) {
            openSucceeded_ = false;
            errorText_ = "input conversion buffer allocation failed";
            p::SetEvent(openedEvent_);
        }
        stream.release();
        return false;
    }
    sampleRate.store(stream.sampleRate);
    channels.store(stream.channels);
    // Two periods of 4-byte floats, hence the factor 8: 480 frames in stereo give 7680 bytes.
    doublePeriodBytes.store(stream.periodFrames * stream.channels * 8);
    generation.fetch_add(1);
    recovering.store(false);
    // Set after the format values and before openedEvent_, so when start() returns true the caller
    // finds the rate and channel count in place.
    running.store(true);
    if (first) {
        openSucceeded_ = true;
        p::SetEvent(openedEvent_);
    }
    logWide(u"[Capture] Opened %ls: %u Hz, %u ch, %u-frame buffer\n", shownId(deviceId_), stream.sampleRate,
            stream.channels, stream.bufferFrames);

    p::DWORD taskIndex = 0;
    // Registration belongs to the thread and not to the stream, so it stays in place while loop()
    // reopens the device.
    p::HANDLE task = p::AvSetMmThreadCharacteristicsW(u"Audio", &taskIndex);
    if (!task) {
        // Without MMCSS the thread gets the highest ordinary priority to keep up with the device.
        p::SetThreadPriority(p::GetCurrentThread(), p::THREAD_PRIORITY_TIME_CRITICAL);
        captureMmcssUnregistered.fetch_add(1);
    }

    // buffer and bufferFloats go in by reference because a recovery may replace them. The free()
    // below therefore gets the current buffer, or null if the last allocation failed.
    loop(stream, buffer, bufferFloats);

    stream.release();
    running.store(false);
    if (task) {
        p::AvRevertMmThreadCharacteristics(task);
    } else {
        captureMmcssUnregistered.fetch_sub(1);
    }
    std::free(buffer);
    return true;
}

// Puts whole frames into the ring and drops the newest ones that do not fit. With 20 bytes free
// and 8-byte stereo frames, 2 frames are stored.
void WasapiCapture::writeFrames(const float* samples, std::uint32_t frames, std::uint32_t channelCount) {
    const std::uint32_t frameBytes = channelCount * 4;
    // Zero channels would lead to a division by zero below.
    if (frameBytes == 0) return;
    // This thread alone advances writeCount during a run, so relaxed order is enough. The acquire
    // load of readCount keeps the copy below from starting before the reader has given up that
    // space.
    const std::uint32_t write = ring.writeCount.load(std::memory_order_relaxed);
    const std::uint32_t read = ring.readCount.load(std::memory_order_acquire);
    // The counters run on and wrap at 2^32; unsigned subtraction still gives the fill level. With
    // write at 100 and read at 4294967196 the ring holds 200 bytes. This needs a capacity that is
    // a power of two.
    const std::uint32_t freeBytes = ring.capacity - (write - read);
    const std::uint32_t fit = freeBytes / frameBytes < frames ? freeBytes / frameBytes : frames;
    const std::uint32_t bytes = fit * frameBytes;
    const std::uint32_t offset = write & ring.mask;
    const std::uint32_t first = ring.capacity - offset;
    const auto* src = reinterpret_cast<const std::uint8_t*>(samples);
    if (bytes <= first) {
        std::memcpy(ring.data + offset, src, bytes);
    } else {
        // Splits the copy at the end of the ring: with 20 bytes left before the end and 32 to
        // write, 20 go there and 12 to the start.
        std::memcpy(ring.data + offset, src, first);
        std::memcpy(ring.data, src + first, bytes - first);
    }
    // Published after the copy with release order, so a reader that sees the new count also sees
    // the data.
    ring.writeCount.store(write + bytes, std::memory_order_release);
    if (fit < frames) droppedFrames.fetch_add(frames - fit);
}

// Has two states, told apart by backoff: 0 means streaming, anything else means waiting to reopen
// the device. It leaves on a stop request or a failed wait and returns true in both cases.
bool WasapiCapture::loop(Stream& stream, float*& buffer, std::size_t& bufferFloats) {
    std::uint32_t backoff = 0;
    CaptureErrorRule rule;
    while (true) {
        if (backoff == 0) {
            // stopEvent_ comes first because the wait reports the lowest signalled index, so a
            // stop wins over pending audio.
            p::HANDLE handles[2] = {stopEvent_, stream.captureEvent};
            const p::DWORD wait = p::WaitForMultipleObjects(2, handles, p::FALSE, kStopWaitAny);
            if (wait == p::WAIT_OBJECT_0 || wait == p::WAIT_FAILED) return true;
            bool recover = false;
            p::UINT32 packet = 0;
            // Runs after a timeout as well as after a signal, so errors surface even when the
            // device is silent.
            p::HRESULT hr = stream.captureClient->GetNextPacketSize(&packet);
            if (FAILED(hr)) {
                recover = rule.fail(hr, p::GetTickCount64());
                packet = 0;
            } else {
                rule.succeed();
            }
            // Takes out all waiting packets, as several may be queued behind one signal of the
            // auto-reset event.
            while (packet != 0) {
                p::BYTE* data = nullptr;
                p::UINT32 frames = 0;
                p::DWORD flags = 0;
                hr = stream.captureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
                if (FAILED(hr)) {
                    recover = rule.fail(hr, p::GetTickCount64());
                    break;
                }
                rule.succeed();
                if (frames > 0) {
                    if (flags & p::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) discontinuities.fetch_add(1);
                    // With a 960-frame buffer, a packet of 1000 frames is cut to 960 and the other
                    // 40 count as dropped.
                    const std::uint32_t n = frames < stream.bufferFrames ? frames : stream.bufferFrames;
                    capturedFrames.fetch_add(n);
                    // A packet longer than the conversion buffer loses its tail: count it as dropped.
                    if (frames > n) droppedFrames.fetch_add(frames - n);
                    const std::size_t samples = static_cast<std::size_t>(n) * stream.channels;
                    // For a packet flagged silent the device data must be ignored, so null is
                    // passed and zeros are written.
                    convertCaptureSamples((flags & p::AUDCLNT_BUFFERFLAGS_SILENT) ? nullptr : data, stream.sampleKind,
                                          samples, buffer);
                    writeFrames(buffer, n, stream.channels);
                }
                // Must be given the full packet size and not the shortened n; WASAPI accepts the
                // whole packet or 0.
                stream.captureClient->ReleaseBuffer(frames);
                hr = stream.captureClient->GetNextPacketSize(&packet);
                if (FAILED(hr)) {
                    recover = rule.fail(hr, p::GetTickCount64());
                    break;
                }
            }
            // Just switches the state; the reopening starts on the next pass. Errors that do not
            // yet call for recovery lead back to the wait.
            if (recover) {
                recovering.store(true);
                backoff = kCaptureBackoffStartMs;
                logWide(u"[Capture] Stream invalidated (%ls) \u2014 recovering\n", deviceId_.c_str());
            }
            continue;
        }

        if (p::WaitForSingleObject(stopEvent_, backoff) != p::WAIT_TIMEOUT) return true;
        // Frees the old stream before opening again, and also whatever a failed openDevice() left
        // behind on the pass before.
        stream.release();
        std::string error;
        if (!openDevice(stream, error)) {
            backoff = nextCaptureBackoff(backoff);
            continue;
        }
        std::free(buffer);
        // The device may come back with other channels or another buffer size, so the old size
        // cannot be kept.
        bufferFloats = static_cast<std::size_t>(stream.channels) * stream.bufferFrames;
        buffer = static_cast<float*>(std::malloc(bufferFloats * sizeof(float)));
        // buffer is null from here until a later try succeeds, which is harmless: streaming
        // resumes only with a new buffer, and free() accepts null.
        if (!buffer) {
            stream.release();
            backoff = nextCaptureBackoff(backoff);
            logWide(u"[Capture] Recovery scratch allocation failed (%ls) \u2014 backing off\n", deviceId_.c_str());
            continue;
        }
        generation.fetch_add(1);
        sampleRate.store(stream.sampleRate);
        channels.store(stream.channels);
        doublePeriodBytes.store(stream.periodFrames * stream.channels * 8);
        recovering.store(false);
        rule.succeed();
        backoff = 0;
        logWide(u"[Capture] Recovered %ls: %u Hz, %u ch\n", deviceId_.c_str(), stream.sampleRate, stream.channels);
    }
}

// Opens, configures and starts the device named by deviceId_. On failure it returns false with a
// text in error, and stream may be partly filled; the caller releases it.
bool WasapiCapture::openDevice(Stream& stream, std::string& error) {
    p::HRESULT hr = p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL,
                                        p::IID_IMMDeviceEnumerator, stream.enumerator.putVoid());
    if (FAILED(hr)) {
        error = withHex("failed to create device enumerator", hr);
        return false;
    }
    // The default device is looked up on each open, so a recovery moves to whatever is the default
    // at that time.
    if (deviceId_.empty()) {
        hr = stream.enumerator->GetDefaultAudioEndpoint(p::eCapture, p::eConsole, stream.device.put());
        if (FAILED(hr) || !stream.device) {
            error = withHex("no default input device", hr);
            return false;
        }
    } else {
        hr = stream.enumerator->GetDevice(deviceId_.c_str(), stream.device.put());
        if (FAILED(hr) || !stream.device) {
            error = withHex("input device not found (unplugged or disabled)", hr);
            return false;
        }
    }
    hr = stream.device->Activate(p::IID_IAudioClient, p::CLSCTX_ALL, nullptr, stream.audioClient.putVoid());
    if (FAILED(hr)) {
        error = hr == p::E_ACCESSDENIED ? std::string(kPrivacyText) : withHex("failed to activate input device", hr);
        return false;
    }
    p::WAVEFORMATEX* mix = nullptr;
    hr = stream.audioClient->GetMixFormat(&mix);
    if (FAILED(hr) || !mix) {
        error = withHex("GetMixFormat failed", hr);
        return false;
    }
    // Frees the format on each return path. The memory has to last until Initialize, which takes
    // mix.
    struct FreeMix {
        p::WAVEFORMATEX* f;
        ~FreeMix() { p::CoTaskMemFree(f); }
    } freeMix{mix};

    // The extension that holds SubFormat is 22 bytes long; a smaller cbSize means it is not there
    // to be read. Such a format ends as an unsupported tag.
    const bool extensible = mix->wFormatTag == p::WAVE_FORMAT_EXTENSIBLE && mix->cbSize >= 22;
    const p::WORD bits = mix->wBitsPerSample;
    bool accepted = false;
    bool pcm = false;
    if (mix->wFormatTag == p::WAVE_FORMAT_IEEE_FLOAT) {
        accepted = true;
    } else if (mix->wFormatTag == p::WAVE_FORMAT_PCM) {
        accepted = pcm = true;
    } else if (extensible) {
        const auto* ext = reinterpret_cast<const p::WAVEFORMATEXTENSIBLE*>(mix);
        if (ext->SubFormat == p::KSDATAFORMAT_SUBTYPE_PCM) {
            accepted = pcm = true;
        } else if (ext->SubFormat == p::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
            accepted = true;
        } else {
            error = "unsupported capture sample format (not PCM/float)";
            return false;
        }
    }
    if (!accepted) {
        error = "unsupported capture format tag";
        return false;
    }
    if (pcm) {
        if (bits == 16) {
            stream.sampleKind = kCapturePcm16;
        } else if (bits == 32) {
            stream.sampleKind = kCapturePcm32;
        } else if (bits == 24) {
            stream.sampleKind = kCapturePcm24;
        } else {
            error = "unsupported capture bit depth (" + std::to_string(bits) + ")";
            return false;
        }
    } else if (bits == 32) {
        stream.sampleKind = kCaptureFloat32;
    } else {
        error = "unsupported capture bit depth (" + std::to_string(bits) + ")";
        return false;
    }
    stream.bytesPerSample = bits / 8u;
    stream.sampleRate = mix->nSamplesPerSec;
    stream.channels = mix->nChannels;
    // Also protects later arithmetic: a zero rate or channel count would give empty periods and
    // buffers.
    if (stream.sampleRate == 0 || stream.channels < 1 || stream.channels > 16) {
        error = "capture mix format out of range (" + std::to_string(stream.sampleRate) + " Hz, " +
                std::to_string(stream.channels) + " ch)";
        return false;
    }
    // Auto reset, so each signal wakes the loop once.
    stream.captureEvent = p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr);
    if (!stream.captureEvent) {
        error = "failed to create capture event";
        return false;
    }
    p::REFERENCE_TIME period = 0;
    // The result is not checked: on failure period stays 0, and the frame count below falls back
    // to a hundredth of a second.
    stream.audioClient->GetDevicePeriod(&period, nullptr);
    hr = stream.audioClient->Initialize(p::AUDCLNT_SHAREMODE_SHARED, kCaptureStreamFlags, period, 0, mix, nullptr);
    if (FAILED(hr)) {
        if (hr == p::E_ACCESSDENIED) {
            error = kPrivacyText;
        } else if (hr == p::AUDCLNT_E_DEVICE_IN_USE) {
            error = "input device is in exclusive use by another application";
        } else {
            error = withHex("failed to initialize capture stream", hr);
        }
        return false;
    }
    // The period is in 100 ns units: 48000 * 100000 / 10000000 gives 480 frames. The 64-bit
    // product avoids overflow.
    stream.periodFrames = period > 0 ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(stream.sampleRate) *
                                                                   static_cast<std::uint64_t>(period) / 10000000u)
                                     : stream.sampleRate / 100;
    // A very short period can round down to 0 frames, which would make doublePeriodBytes 0.
    if (stream.periodFrames == 0) stream.periodFrames = stream.sampleRate / 100;
    // The event has to be set after Initialize and before Start.
    hr = stream.audioClient->SetEventHandle(stream.captureEvent);
    if (FAILED(hr)) {
        error = withHex("SetEventHandle failed", hr);
        return false;
    }
    p::UINT32 frames = 0;
    hr = stream.audioClient->GetBufferSize(&frames);
    if (FAILED(hr) || frames == 0) {
        error = withHex("GetBufferSize failed", hr);
        return false;
    }
    stream.bufferFrames = frames;
    hr = stream.audioClient->GetService(p::IID_IAudioCaptureClient, stream.captureClient.putVoid());
    if (FAILED(hr)) {
        error = withHex("GetService(IAudioCaptureClient) failed", hr);
        return false;
    }
    // Comes last, when the event and the capture client are ready to take the first packet.
    hr = stream.audioClient->Start();
    if (FAILED(hr)) {
        error = withHex("capture Start failed", hr);
        return false;
    }
    // Set after Start has succeeded, so release() does not stop a stream that never ran.
    stream.started = true;
    return true;
}

void WasapiCapture::releaseStream(Stream& stream) { stream.release(); }

}  // namespace kova
