// Small effects for the base, registry, placeholder and chain tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/effects/plugin_base.h"

namespace kova::test {

// Output = input delayed by `delay` frames (a pure latency) times its "gain" parameter;
// counts its DSP calls.
class DelayEffect : public PluginBase {
public:
    explicit DelayEffect(std::uint32_t delay = 0) : delay_(delay) {}

    const char* typeId() const override { return "test_delay"; }
    const char* displayName() const override { return "Test Delay"; }
    const char* category() const override { return "Test"; }
    std::uint32_t numParameters() const override { return 1; }
    // The index is ignored: any value answers the gain, so out-of-range access does not show up
    // here.
    const PluginParam* parameter(std::uint32_t) const override { return &gain_; }
    PluginParam* parameter(std::uint32_t) override { return &gain_; }
    std::int32_t latencySamples() const override { return static_cast<std::int32_t>(delay_); }

    int resetStateCalls = 0;
    int resetMetersCalls = 0;
    int processCalls = 0;
    int releaseCalls = 0;
    bool failPrepare = false;

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t channelCount, std::uint32_t) override {
        // Zero channels count as one, so the delay line always has at least one sample per frame.
        ch_ = channelCount == 0 ? 1 : channelCount;
        // One frame more than the delay, because each frame is written before the delayed one is
        // read; with a delay of 0 the read finds the frame just written.
        line_.assign(static_cast<std::size_t>(delay_ + 1) * ch_, 0.0f);
        pos_ = 0;
        // The failure is reported only after the line is sized, so the buffers are consistent
        // either way.
        return !failPrepare;
    }
    void processPlugin(AudioBlock& out, const AudioBlock& in) override {
        ++processCalls;
        const std::uint32_t frames = out.frames;
        const std::uint32_t len = delay_ + 1;
        for (std::uint32_t f = 0; f < frames; ++f) {
            // Stops at the prepared channel count, since the line has no room for more; output
            // channels beyond it are left as they were.
            for (std::uint32_t c = 0; c < out.channels && c < ch_; ++c) {
                line_[pos_ * ch_ + c] = in.data[f * in.channels + c];
                // With a delay of 3, len is 4; at position 1 this gives (1 + 4 - 3) % 4 = 2, the
                // slot written three frames ago. Adding len first keeps the unsigned subtraction
                // from wrapping below zero.
                const std::uint32_t readPos = (pos_ + len - delay_) % len;
                out.data[f * out.channels + c] = line_[readPos * ch_ + c] * gain_.value;
            }
            pos_ = (pos_ + 1) % len;
        }
    }
    void releasePlugin() override { ++releaseCalls; }
    void resetState() override {
        ++resetStateCalls;
        // The position can stay where it is, because a ring of zeros is silent from any starting
        // point.
        std::fill(line_.begin(), line_.end(), 0.0f);
    }
    void resetMeters() override { ++resetMetersCalls; }

private:
    std::uint32_t delay_;
    std::uint32_t ch_ = 1;
    std::vector<float> line_;
    std::uint32_t pos_ = 0;
    PluginParam gain_{"gain", "Gain", 0.0f, 2.0f, 1.0f};
};

// An effect whose identity, latency and flags the test sets; counts its destructions.
class StubEffect : public PluginBase {
public:
    // The counter is borrowed, not owned: it has to outlive the effect, and null turns counting
    // off.
    explicit StubEffect(std::string type = "stub", std::atomic<int>* destroyed = nullptr)
        : type_(std::move(type)), destroyed_(destroyed) {}
    ~StubEffect() override {
        // Atomic, so the effect can be destroyed on a different thread from the one reading the
        // count.
        if (destroyed_ != nullptr) destroyed_->fetch_add(1);
    }

    const char* typeId() const override { return type_.c_str(); }
    const char* displayName() const override { return "Stub"; }
    const char* category() const override { return "Test"; }
    const char* format() const override { return format_.c_str(); }
    std::uint32_t numParameters() const override { return static_cast<std::uint32_t>(params.size()); }
    // Unchecked: the index must be below params.size(). Growing params can move the records and
    // leave earlier pointers dangling.
    const PluginParam* parameter(std::uint32_t i) const override { return &params[i]; }
    PluginParam* parameter(std::uint32_t i) override { return &params[i]; }
    std::int32_t latencySamples() const override { return latency; }
    bool mayReportLatency() const override { return mayReport; }
    bool isFailed() const override { return failed; }
    std::uint32_t degradeKind() const override { return degrade; }
    bool leavesGraphWhenDisabled() const override {
        // Negative defers to the base class, 0 forces false and any other value forces true.
        return leaves < 0 ? PluginBase::leavesGraphWhenDisabled() : leaves != 0;
    }

    std::int32_t latency = 0;
    int leaves = -1;  // -1: the base rule
    bool throwOnRelease = false;
    bool mayReport = false;
    bool failed = false;
    std::uint32_t degrade = 0;
    std::string format_;
    std::vector<PluginParam> params;

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void processPlugin(AudioBlock& out, const AudioBlock& in) override {
        // The size comes from the output block, so the input must hold at least as many samples in
        // the same channel layout.
        std::memcpy(out.data, in.data, sizeof(float) * out.frames * out.channels);
    }
    void releasePlugin() override {
        if (throwOnRelease) throw std::runtime_error("release failed");
    }

private:
    std::string type_;
    std::atomic<int>* destroyed_;
};

}  // namespace kova::test
