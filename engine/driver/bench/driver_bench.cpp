// Speed of the cable link's real-time steps: reading and decoding one 480-frame period
// from a render ring in each format, encoding and publishing one period into a capture
// ring, and the wake latency from the stand-in driver's write to the engine's wait.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ftw.h>
#include <string>
#include <vector>

#include "engine/driver/capture_ring.h"
#include "engine/driver/driver_ipc.h"
#include "engine/driver/render_ring.h"
#include "engine/driver/sample_format.h"
#include "kova/platform/devices/device_io.h"
#include "kova/platform/sync/sync.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "tests/support/bench_short_pass.h"

namespace kova {
namespace {

constexpr std::uint32_t kPeriod = 480;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kRingBytes = 65536;

// A cable block in local memory with both sides live.
struct LocalBlock {
    // The storage is 232 + 24 + 2 * 65536 bytes: the header padded to 256, then the render ring,
    // then the capture ring. The vector starts zeroed, so positions and counters begin at 0 and
    // the override channel counts select the base format.
    explicit LocalBlock(std::uint32_t format) : storage(kCableHeaderBytes + 24 + 2 * kRingBytes) {
        header = reinterpret_cast<CableSharedHeader*>(storage.data());
        header->format = format;
        header->sampleRate = 48000;
        header->channels = kChannels;
        header->renderRingOffset = 256;
        header->renderRingSize = kRingBytes;
        header->captureRingOffset = 256 + kRingBytes;
        header->captureRingSize = kRingBytes;
        header->renderActive = 1;
        header->captureActive = 1;
        // Each generation equals its acknowledgement, so a side looks already under way. For
        // capture, openCaptureWrite then continues from captureWritePos instead of restarting at
        // the reader; a generation of 0 would be refused.
        header->renderGeneration = 7;
        header->renderAckGeneration = 7;
        header->captureGeneration = 9;
        header->captureAckGeneration = 9;
        // These pointers lead into storage, so it must not be resized while the block is in use.
        render = storage.data() + 256;
        capture = storage.data() + 256 + kRingBytes;
        // The cast keeps the low 8 bits, giving 7, 138, 13 and so on, so decoding works on varied
        // bytes instead of silence.
        for (std::uint32_t i = 0; i < kRingBytes; ++i) render[i] = static_cast<std::uint8_t>(i * 131u + 7u);
    }
    std::vector<std::uint8_t> storage;
    CableSharedHeader* header;
    std::uint8_t* render;
    std::uint8_t* capture;
};

void BM_RenderRingReadDecodePeriod(benchmark::State& state) {
    const auto format = static_cast<std::uint32_t>(state.range(0));
    LocalBlock block(format);
    const std::uint32_t frameBytes = ringBytesPerSample(format) * kChannels;
    // Cuts the ring to whole frames. Packed 24-bit stereo has 6-byte frames, so 65536 becomes
    // 10922 * 6 = 65532; the header must carry the same size as the call below.
    const std::uint32_t ringSize = kRingBytes / frameBytes * frameBytes;
    block.header->renderRingSize = ringSize;
    std::vector<float> out(kPeriod * kChannels);
    std::int64_t written = 0;
    for (auto _ : state) {
        // A running byte total that is not wrapped to the ring. At pcm16 a period is 1920 bytes,
        // so the one starting at 65280 has only 256 bytes before the ring's end, which is why the
        // callback takes two pieces.
        written += kPeriod * frameBytes;  // the driver's period
        SharedFields::exchange(block.header->renderWritePos, written);
        const std::uint32_t frames = readRenderRing(
            block.header, block.render, ringSize, frameBytes, kPeriod,
            [&](const std::uint8_t* a, std::uint32_t na, const std::uint8_t* b, std::uint32_t nb) {
                decodeRingPieces(a, na, b, nb, format, out.data());
            });
        benchmark::DoNotOptimize(frames);
        benchmark::DoNotOptimize(out.data());
    }
    // Items are frames, so the reported rate reads as frames per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPeriod);
    state.SetLabel(format == 0 ? "pcm16" : format == 1 ? "pcm24in32" : format == 2 ? "pcm24packed" : "float32");
}
// The arguments 0 to 3 are the four ring format codes, passed straight to ringBytesPerSample.
BENCHMARK(BM_RenderRingReadDecodePeriod)->DenseRange(0, 3);

void BM_CaptureRingEncodePublishPeriod(benchmark::State& state) {
    const auto format = static_cast<std::uint32_t>(state.range(0));
    LocalBlock block(format);
    const std::uint32_t frameBytes = ringBytesPerSample(format) * kChannels;
    std::vector<float> in(kPeriod * kChannels);
    // A repeating ramp from -100/101 to 99/101, which stays inside -1..1. The index becomes an int
    // first, because an unsigned subtraction would wrap for the first 100 values.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((static_cast<int>(i) % 200) - 100) / 101.0f;
    // Sized for the widest sample, 4 bytes, so one buffer of 3840 bytes serves each format.
    std::vector<std::uint8_t> scratch(kPeriod * kChannels * 4);
    for (auto _ : state) {
        encodeRingSamples(in.data(), in.size(), format, scratch.data());
        const CaptureWriteResult r =
            writeCaptureRing(block.header, block.capture, kRingBytes, frameBytes, scratch.data(), kPeriod * frameBytes);
        benchmark::DoNotOptimize(r);
        // The recording side keeps up.
        SharedFields::exchange(block.header->captureReadPos, SharedFields::load(block.header->captureWritePos));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPeriod);
}
BENCHMARK(BM_CaptureRingEncodePublishPeriod)->DenseRange(0, 3);

// A non-zero result from remove ends the nftw walk. Directories must come after their contents,
// which FTW_DEPTH provides, since remove only takes empty ones.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Latency from the stand-in driver signalling a cable's wake event after a render write
// (its playback application writes 48 frames every millisecond) to the engine's
// WaitForSingleObject returning.
void BM_WakeLatency(benchmark::State& state) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char root[] = "/tmp/kova-bench-XXXXXX";
    if (!::mkdtemp(root)) {
        state.SkipWithError("no world");
        return;
    }
    ::setenv("KOVA_SIM_ROOT", root, 1);
    std::vector<double> latencies;
    {
        // This inner scope ends before the directory is removed, so the connection and then the
        // driver are destroyed while their root still exists.
        sim::CableDriver driver;
        DriverIpc ipc;
        if (!driver.start() || !ipc.connect()) {
            state.SkipWithError("no driver");
            return;
        }
        // An auto-reset event: each successful wait consumes the signal, and several signals
        // before a wait merge into one wake. The count check below exists for that case.
        platform::HANDLE event = platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr);
        CableEventRegistration registration{0, 0, reinterpret_cast<std::uintptr_t>(event)};
        platform::DWORD returned = 0;
        platform::DeviceIoControl(ipc.controlHandle(), IOCTL_KOVA_REGISTER_EVENT, &registration, sizeof registration,
                                  nullptr, 0, &returned, nullptr);
        driver.command("render-start 0 block=48");
        // -1 means no earlier wake, so the first one only sets the reference count and yields no
        // sample.
        std::int64_t lastCount = -1;
        for (auto _ : state) {
            if (platform::WaitForSingleObject(event, 1000) != platform::WAIT_OBJECT_0) {
                state.SkipWithError("no wake");
                break;
            }
            // Read before anything else, so the query to the driver below does not add to the
            // latency.
            const auto woke = std::chrono::steady_clock::now().time_since_epoch();
            state.PauseTiming();
            const auto fields = sim::DriverControl::fields(driver.command("last-signal 0"));
            const std::int64_t count = sim::DriverControl::number(fields, "count");
            // Only wakes that belong to exactly the latest signal count.
            if (lastCount >= 0 && count == lastCount + 1) {
                // The difference only means something if the driver stamps its signals on the same
                // steady clock.
                const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(woke).count() -
                                                      sim::DriverControl::number(fields, "ns"));
                latencies.push_back(ns / 1000.0);
            }
            lastCount = count;
            state.ResumeTiming();
        }
        driver.command("render-stop 0");
        platform::CloseHandle(event);
    }
    ::nftw(root, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    // Guards the indexing below against an empty vector. With 2000 samples the p99 index is 1980,
    // and size * 99 / 100 stays below the size for any non-empty set.
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
        state.counters["samples"] = static_cast<double>(latencies.size());
    }
}
BENCHMARK(BM_WakeLatency)->Iterations(kova::test::benchIterations(2000))->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kova
