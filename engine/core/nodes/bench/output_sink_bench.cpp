// WasapiSinkNode per 480-frame graph period, stereo, with its medium-quality boundary
// converter (48 -> 44.1 kHz, and 48 -> 48 kHz where only the servo moves the ratio), and
// the share of the period's 10 ms it takes ("budget_fraction").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <numbers>
#include <vector>

#include "engine/core/nodes/output_sink_node.h"

namespace {

constexpr std::uint32_t kSinkChannels = 2;

// A device that drains one period per graph period and accepts what fits.
class DrainingDevice final : public kova::SinkOutput {
public:
    DrainingDevice(std::uint32_t rate, std::uint32_t bufferFrames) : rate_(rate), buffer_(bufferFrames) {}
    std::uint32_t bufferFrames() const override { return buffer_; }
    std::uint32_t sampleRate() const override { return rate_; }
    std::uint32_t channels() const override { return kSinkChannels; }
    // The subtraction is unsigned and write does not check the count, so this holds only while the
    // caller writes no more than the room reported here.
    std::uint32_t writableFrames() override { return buffer_ - queued_; }
    bool write(const float* frames, std::uint32_t count) override {
        benchmark::DoNotOptimize(frames[0]);
        queued_ += count;
        return true;
    }
    // A hundredth of the rate is one 10 ms period, 441 frames at 44100. Taking the smaller value
    // stops the queue at zero instead of wrapping when less is queued.
    void tick() { queued_ -= std::min(queued_, rate_ / 100); }

private:
    std::uint32_t rate_;
    std::uint32_t buffer_;
    std::uint32_t queued_ = 0;
};

void BM_SinkPeriod(benchmark::State& state) {
    const auto deviceRate = static_cast<std::uint32_t>(state.range(0));
    // Room for two device periods: 882 frames at 44100, 960 at 48000. The device and the flag
    // below are declared before the node that points to them, so they outlive it.
    DrainingDevice device(deviceRate, 2 * deviceRate / 100);
    bool fresh = true;
    kova::WasapiSinkNode node(&device, kova::SinkLinks{nullptr, nullptr, nullptr, nullptr, nullptr, &fresh});
    if (!node.prepare(4096, kSinkChannels, 48000)) {
        state.SkipWithError("prepare failed");
        return;
    }
    std::vector<float> in(480 * kSinkChannels);
    for (std::uint32_t f = 0; f < 480; ++f) {
        // A 1 kHz tone has 48 frames per cycle at 48 kHz, so the block holds ten whole cycles and
        // can be repeated without a step at the seam.
        const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * f / 48000.0));
        in[f * kSinkChannels] = v;
        in[f * kSinkChannels + 1] = v;
    }
    const kova::AudioBlock input{in.data(), 480, kSinkChannels, 48000};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Draining first makes room for the period about to be written; without it the queue would
        // only grow.
        device.tick();
        kova::AudioBlock out{};
        node.process(out, &input, 1);
        benchmark::ClobberMemory();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A plain fraction, not a percentage: 1000 periods in 0.05 s give 0.005.
    state.counters["budget_fraction"] = seconds / (static_cast<double>(state.iterations()) * 0.010);
    state.SetItemsProcessed(state.iterations() * 480);
}
// {device rate}
BENCHMARK(BM_SinkPeriod)->Arg(44100)->Arg(48000)->Arg(96000);

}  // namespace
