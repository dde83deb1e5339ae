// Shared pieces of the render-path tests: the stand-in cable driver in process with cables
// mapped by the engine's link, one cable's capture feed and writer fields as the graph
// build would prepare them, a field accessor that acts right after one chosen shared-field
// operation, and the real-time probe.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/nodes/converter_node.h"
#include "engine/core/render/capture_writer.h"
#include "engine/driver/driver_ipc.h"
#include "engine/driver/shared_fields.h"
#include "engine/driver/tests/hooked_fields.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "tests/support/realtime_probe.h"
#include "tests/support/sim_world.h"

namespace kova::test {

// The stand-in driver inside the test process; its applications are driven by hand.
class DriverRig {
public:
    // `cableCommands` run before mapping (e.g. "cable 0 format=0 channels=1 rate=44100").
    bool start(const std::vector<std::string>& cableCommands, std::uint32_t cablesToMap, std::string& error) {
        if (!driver.start({}, &error)) return false;
        for (const std::string& command : cableCommands) run(command);
        testing::internal::CaptureStdout();
        bool mapped = ipc.connect();
        for (std::uint32_t c = 0; mapped && c < cablesToMap; ++c) mapped = ipc.mapCable(c);
        testing::internal::GetCapturedStdout();
        if (!mapped) error = "mapping failed: " + std::to_string(ipc.lastError());
        return mapped;
    }

    std::map<std::string, std::string> run(const std::string& command) {
        const std::string reply = driver.command(command);
        EXPECT_TRUE(sim::DriverControl::isOk(reply)) << command << " -> " << reply;
        return sim::DriverControl::fields(reply);
    }
    std::int64_t number(const std::string& command, const std::string& key) {
        return sim::DriverControl::number(run(command), key);
    }
    // Starts a recording application that consumes only when told to.
    std::uint32_t startRecording(std::uint32_t cable, std::int64_t readPos = 0) {
        return static_cast<std::uint32_t>(number(
            "capture-start " + std::to_string(cable) + " manual=1 readpos=" + std::to_string(readPos), "generation"));
    }
    std::int64_t consume(std::uint32_t cable, std::uint64_t frames) {
        return number("capture-consume " + std::to_string(cable) + " frames=" + std::to_string(frames), "consumed");
    }

    const CableMapping& mapping(std::uint32_t cable) const { return ipc.mapping(cable); }
    CableSharedHeader* header(std::uint32_t cable) const { return ipc.mapping(cable).header; }

    sim::CableDriver driver;
    DriverIpc ipc;
};

// One cable's capture feed and writer fields, sized as the graph build sizes them.
struct CaptureFeedRig {
    CaptureFeedRig() = default;
    CaptureFeedRig(const CaptureFeedRig&) = delete;
    CaptureFeedRig& operator=(const CaptureFeedRig&) = delete;

    // A feed from 48000 Hz to `rate` for `channels` graph channels.
    void prepare(std::uint32_t rate, std::uint32_t channels) {
        feedRate = rate;
        feedChannels = channels;
        testing::internal::CaptureStdout();
        feed = std::make_unique<SrcNode>(kCaptureFeedInputRate, rate, &feedAdjust);
        const bool prepared = feed->prepare(4096, channels, kCaptureFeedInputRate);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(prepared);
        const std::size_t frames = static_cast<std::size_t>(rate) * 4096u / 48000u + 64u;
        feedBuffer.assign(frames * channels, 0.0f);
        scratch.assign(frames * 64u, 0);
        resetSteering();
    }
    // A test double in place of the converter.
    void useFeed(AudioNode* node) { external = node; }

    void resetSteering() {
        feedAdjust = 0.0f;
        levelEma = 0.0;
        levelTracking = false;
        state = CaptureWriterState{};
        lastGeneration = 0;
    }

    CaptureCable view(const CableMapping* mapping) {
        CaptureCable cable;
        cable.mapping = mapping;
        cable.feed = external != nullptr ? external : feed.get();
        cable.feedRate = feedRate;
        cable.feedChannels = feedChannels;
        cable.feedBuffer = feedBuffer.data();
        cable.feedBufferSamples = feedBuffer.size();
        cable.scratch = scratch.data();
        cable.scratchBytes = scratch.size();
        cable.feedAdjust = &feedAdjust;
        cable.levelEma = &levelEma;
        cable.levelTracking = &levelTracking;
        cable.writerState = &state;
        cable.lastGeneration = &lastGeneration;
        return cable;
    }

    std::unique_ptr<SrcNode> feed;
    AudioNode* external = nullptr;
    std::uint32_t feedRate = 0;
    std::uint32_t feedChannels = 0;
    std::vector<float> feedBuffer;
    std::vector<std::uint8_t> scratch;
    float feedAdjust = 0.0f;
    double levelEma = 0.0;
    bool levelTracking = false;
    CaptureWriterState state;
    std::uint32_t lastGeneration = 0;
};

// An ideal rate converter: out = in x (outRate / inRate) x (1 + drift) frames on average,
// with the fraction carried; samples are passed through by nearest frame. Stands in for the
// sinc converter where hours of audio must run in seconds.
class IdealConverter final : public AudioNode {
public:
    IdealConverter(std::uint32_t inRate, std::uint32_t outRate, const float* drift)
        : inRate_(inRate), outRate_(outRate), drift_(drift) {}
    bool prepare(std::uint32_t, std::uint32_t channels, std::uint32_t) override {
        channels_ = channels;
        return true;
    }
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t count) override {
        const std::uint32_t want = out.frames;
        out.frames = 0;
        if (count == 0 || inputs[0].data == nullptr || inputs[0].frames == 0 || out.data == nullptr) return;
        const double d = drift_ != nullptr ? static_cast<double>(*drift_) : 0.0;
        const double ratio = static_cast<double>(outRate_) / inRate_ * (1.0 + d);
        position_ += inputs[0].frames * ratio;
        auto n = static_cast<std::uint32_t>(position_);
        position_ -= n;
        n = std::min(n, want);
        for (std::uint32_t f = 0; f < n; ++f) {
            const auto src = std::min<std::uint32_t>(static_cast<std::uint32_t>(f / ratio), inputs[0].frames - 1);
            for (std::uint32_t k = 0; k < out.channels; ++k) {
                out.data[static_cast<std::size_t>(f) * out.channels + k] =
                    inputs[0].data[static_cast<std::size_t>(src) * inputs[0].channels + k];
            }
        }
        out.frames = n;
    }
    const char* name() const override { return "IdealSRC"; }

private:
    std::uint32_t inRate_;
    std::uint32_t outRate_;
    const float* drift_;
    std::uint32_t channels_ = 2;
    double position_ = 0.0;
};

inline std::int64_t captureWritePos(const CableSharedHeader* h) { return SharedFields::load(h->captureWritePos); }
inline std::int64_t captureReadPos(const CableSharedHeader* h) { return SharedFields::load(h->captureReadPos); }

// One cable's shared block in plain memory, with the test playing the driver: for
// simulations of hours, where a command per period to the stand-in would be too slow.
// The reader at the start of the current render stream with its generation acknowledged, as
// the cable source's take-over leaves them.
inline void takeOverRenderStream(CableSharedHeader* header) {
    SharedFields::exchange(header->renderReadPos, std::int64_t{0});
    SharedFields::exchange(header->renderAckGeneration, SharedFields::load(header->renderGeneration));
}

class SimCableBlock {
public:
    SimCableBlock(std::uint32_t cable, std::uint32_t format, std::uint32_t rate, std::uint32_t channels,
                  std::uint32_t ringBytes)
        : storage_(256 + 2 * static_cast<std::size_t>(ringBytes)) {
        auto* h = reinterpret_cast<CableSharedHeader*>(storage_.data());
        h->magic = kCableMagic;
        h->abiVersion = kCableAbiVersion;
        h->cable = cable;
        h->format = format;
        h->sampleRate = rate;
        h->channels = channels;
        h->renderRingOffset = 256;
        h->renderRingSize = ringBytes;
        h->captureRingOffset = 256 + ringBytes;
        h->captureRingSize = ringBytes;
        h->renderReadPos = -1;
        mapping_.base = storage_.data();
        mapping_.size = static_cast<std::uint32_t>(storage_.size());
        mapping_.header = h;
        mapping_.renderRing = storage_.data() + 256;
        mapping_.captureRing = storage_.data() + 256 + ringBytes;
    }

    CableSharedHeader* header() const { return mapping_.header; }
    const CableMapping& mapping() const { return mapping_; }
    std::uint32_t frameBytes() const { return effectiveCaptureFormat(header()).frameBytes(); }

    // The recording side.
    std::uint32_t startCapture(std::int64_t readPos = 0) {
        SharedFields::exchange(header()->captureActive, 0u);
        SharedFields::exchange(header()->captureGeneration, ++generation_);
        SharedFields::exchange(header()->captureReadPos, readPos);
        SharedFields::exchange(header()->captureActive, 1u);
        return generation_;
    }
    void stopCapture() { SharedFields::exchange(header()->captureActive, 0u); }
    // Frames the engine published beyond the reader (0 while the stream is not acknowledged).
    std::int64_t captureQueued() const {
        if (SharedFields::load(header()->captureAckGeneration) != SharedFields::load(header()->captureGeneration)) {
            return 0;
        }
        const std::int64_t queued = captureWritePos(header()) - captureReadPos(header());
        return queued > 0 ? queued / frameBytes() : 0;
    }
    // Consumes up to `frames`; returns what was there.
    std::int64_t consume(std::int64_t frames) {
        const std::int64_t take = std::min(frames, captureQueued());
        SharedFields::exchange(header()->captureReadPos, captureReadPos(header()) + take * frameBytes());
        return take;
    }

    // The playback side.
    std::uint32_t startRender() {
        SharedFields::exchange(header()->renderActive, 0u);
        SharedFields::exchange(header()->renderGeneration, ++generation_);
        SharedFields::exchange(header()->renderWritePos, std::int64_t{0});
        SharedFields::exchange(header()->renderActive, 1u);
        return generation_;
    }
    void play(std::int64_t frames) {
        const std::uint32_t fb = effectiveRenderFormat(header()).frameBytes();
        SharedFields::exchange(header()->renderWritePos, SharedFields::load(header()->renderWritePos) + frames * fb);
    }
    // The engine's reader taking `frames` (at most what is there).
    std::int64_t read(std::int64_t frames) {
        const std::uint32_t fb = effectiveRenderFormat(header()).frameBytes();
        std::int64_t r = SharedFields::load(header()->renderReadPos);
        if (r < 0) r = 0;
        const std::int64_t queued = (SharedFields::load(header()->renderWritePos) - r) / fb;
        const std::int64_t take = std::min(frames, std::max<std::int64_t>(queued, 0));
        SharedFields::exchange(header()->renderReadPos, r + take * fb);
        return take;
    }
    std::int64_t renderQueued() const {
        const std::uint32_t fb = effectiveRenderFormat(header()).frameBytes();
        const std::int64_t r = std::max<std::int64_t>(SharedFields::load(header()->renderReadPos), 0);
        return (SharedFields::load(header()->renderWritePos) - r) / fb;
    }

private:
    std::vector<std::uint8_t> storage_;
    CableMapping mapping_;
    std::uint32_t generation_ = 0;
};


}  // namespace kova::test
