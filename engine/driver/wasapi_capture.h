// Records one Windows input device in shared mode on a thread of its own and feeds the
// samples, as interleaved 32-bit float, into a byte ring that the graph's capture source
// node reads. Survives device invalidation by reopening with a growing back-off.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "engine/driver/byte_ring.h"
#include "kova/platform/base.h"

namespace kova {

// Capture threads running without a multimedia-class registration (render statistics).
extern std::atomic<std::uint32_t> captureMmcssUnregistered;

// Reopen back-off after a lost stream: 500 ms doubling to at most 10000 ms.
constexpr std::uint32_t kCaptureBackoffStartMs = 500;
constexpr std::uint32_t kCaptureBackoffMaxMs = 10000;
constexpr std::uint32_t nextCaptureBackoff(std::uint32_t ms) {
    return ms >= kCaptureBackoffMaxMs / 2 ? kCaptureBackoffMaxMs : ms * 2;
}

// The error rule of the capture loop: when a run of failed buffer calls means the stream
// is gone.
class CaptureErrorRule {
public:
    // One failed call at `nowMs`; true when recovery must start.
    bool fail(platform::HRESULT hr, std::uint64_t nowMs);
    void succeed() { errors_ = 0; }
    std::uint32_t errors() const { return errors_; }

private:
    std::uint32_t errors_ = 0;
    std::uint64_t firstTick_ = 0;
};

// Sample formats of a capture device.
enum : std::uint32_t {
    kCaptureFloat32 = 0,
    kCapturePcm16 = 1,
    kCapturePcm32 = 2,
    kCapturePcm24 = 3,
};
// Converts `samples` samples of `kind` into float; null `data` gives zeros.
void convertCaptureSamples(const std::uint8_t* data, std::uint32_t kind, std::size_t samples, float* out);

class alignas(64) WasapiCapture {
public:
    static constexpr std::uint32_t kRingBytes = 2097152;  // 2 MiB
    static constexpr platform::DWORD kOpenTimeoutMs = 10000;
    static constexpr platform::DWORD kStopTimeoutMs = 5000;

    WasapiCapture();
    ~WasapiCapture();
    WasapiCapture(const WasapiCapture&) = delete;
    WasapiCapture& operator=(const WasapiCapture&) = delete;

    // Opens the device (empty id: the default capture device at each open) on a new
    // capture thread and waits for the outcome; on false `errorOut` holds the reason.
    bool start(const std::u16string& deviceId, std::string* errorOut);
    void stop();

    ByteRing ring;
    std::atomic<bool> running{false};
    std::atomic<bool> recovering{false};
    std::atomic<std::uint32_t> sampleRate{0};
    std::atomic<std::uint32_t> channels{0};
    std::atomic<std::uint32_t> generation{0};
    std::atomic<std::uint32_t> doublePeriodBytes{0};
    std::atomic<std::uint64_t> discontinuities{0};
    std::atomic<std::uint64_t> droppedFrames{0};
    std::atomic<std::uint64_t> capturedFrames{0};

    bool ringAllocated() const { return ringAllocated_; }
    const std::u16string& deviceId() const { return deviceId_; }

    // Test hook: make the ring allocation fail on construction of the next object.
    static void failNextRingAllocationForTesting();

private:
    struct Stream;
    void threadMain();
    bool body(bool first);
    bool openDevice(Stream& stream, std::string& error);
    void releaseStream(Stream& stream);
    bool loop(Stream& stream, float*& buffer, std::size_t& bufferFloats);
    void writeFrames(const float* samples, std::uint32_t frames, std::uint32_t channelCount);

    std::u16string deviceId_;
    std::uint8_t* storage_ = nullptr;
    bool ringAllocated_ = false;
    std::thread thread_;
    platform::HANDLE threadDone_ = nullptr;  // set when the thread ends; the wait handle of the thread
    platform::HANDLE stopEvent_ = nullptr;
    platform::HANDLE openedEvent_ = nullptr;
    bool openSucceeded_ = false;
    std::string errorText_;
};

}  // namespace kova
