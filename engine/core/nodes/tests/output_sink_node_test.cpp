#include "engine/core/nodes/output_sink_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "engine/driver/wasapi_output.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/sync/sync.h"
#include "tests/support/realtime_probe.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using ::testing::HasSubstr;
using Fault = WasapiSinkNode::ConverterFault;

// A render device on a simulated clock: `play` takes frames out of its buffer as the
// hardware would; everything written is kept.
class SimDevice final : public SinkOutput {
public:
    SimDevice(std::uint32_t rate, std::uint32_t channels, std::uint32_t bufferFrames)
        : rate_(rate), channels_(channels), buffer_(bufferFrames) {}

    std::uint32_t bufferFrames() const override { return buffer_; }
    std::uint32_t sampleRate() const override { return rate_; }
    std::uint32_t channels() const override { return channels_; }
    std::uint32_t writableFrames() override { return buffer_ - queued_; }
    bool write(const float* frames, std::uint32_t count) override {
        ++writes;
        if (failWrites || count > buffer_ - queued_) return false;
        if (record) written.insert(written.end(), frames, frames + static_cast<std::size_t>(count) * channels_);
        queued_ += count;
        return true;
    }

    // The device clock advances by `frames` (fractions carry over).
    void play(double frames) {
        due_ += frames;
        const auto whole = static_cast<std::uint32_t>(due_);
        due_ -= whole;
        if (whole > queued_) starved += whole - queued_;
        queued_ -= std::min(whole, queued_);
    }
    void fillBuffer() { queued_ = buffer_; }
    // Another stream in its place: a buffer of `frames`, nothing queued.
    void replaceStream(std::uint32_t frames) {
        buffer_ = frames;
        queued_ = 0;
        written.clear();
    }
    std::uint32_t queued() const { return queued_; }
    void setChannels(std::uint32_t channels) { channels_ = channels; }

    bool failWrites = false;
    bool record = true;
    std::uint64_t writes = 0;
    std::uint64_t starved = 0;
    std::vector<float> written;

private:
    std::uint32_t rate_;
    std::uint32_t channels_;
    std::uint32_t buffer_;
    std::uint32_t queued_ = 0;
    double due_ = 0.0;
};

// Engine fields the sink shares, and blocks to feed it.
class OutputSinkNodeTest : public testing::Test {
protected:
    void SetUp() override {
        fadeEvent = platform::CreateEventW(nullptr, platform::TRUE, platform::FALSE, nullptr);
        ASSERT_NE(fadeEvent, nullptr);
        sinkWindowSteps.store(0);
        sinkWindowLargestStep.store(0.0f);
    }
    void TearDown() override {
        platform::CloseHandle(fadeEvent);
        WasapiSinkNode::injectConverterFaultForTesting(Fault::None);
    }

    SinkLinks monitorLinks() {
        return SinkLinks{&dropFrames, &dropEvents, &target, &current, fadeEvent, &fresh};
    }
    // Prepares without a boundary converter (only possible at equal rates): what is stored is exact.
    bool prepareExact(WasapiSinkNode& node, std::uint32_t maxBlock = 4096, std::uint32_t channels = 2) {
        WasapiSinkNode::injectConverterFaultForTesting(Fault::CreateFails);
        testing::internal::CaptureStdout();
        const bool ok = node.prepare(maxBlock, channels, 48000);
        testing::internal::GetCapturedStdout();
        return ok && !node.hasConverter();
    }
    bool preparePlain(WasapiSinkNode& node, std::uint32_t maxBlock = 4096, std::uint32_t channels = 2,
                      std::uint32_t graphRate = 48000) {
        testing::internal::CaptureStdout();
        const bool ok = node.prepare(maxBlock, channels, graphRate);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log, "");
        return ok;
    }

    void feed(WasapiSinkNode& node, const std::vector<float>& samples, std::uint32_t channels = 2) {
        const AudioBlock input{const_cast<float*>(samples.data()),
                               static_cast<std::uint32_t>(samples.size() / channels), channels, 48000};
        AudioBlock out{};
        node.process(out, &input, 1);
    }
    void feedNothing(WasapiSinkNode& node) {
        AudioBlock out{};
        node.process(out, nullptr, 0);
    }
    static std::vector<float> constant(std::uint32_t frames, float value, std::uint32_t channels = 2) {
        return std::vector<float>(static_cast<std::size_t>(frames) * channels, value);
    }
    bool fadeSignalled() const { return platform::WaitForSingleObject(fadeEvent, 0) == platform::WAIT_OBJECT_0; }

    std::uint64_t dropFrames = 0;
    std::uint64_t dropEvents = 0;
    float target = 1.0f;
    float current = 1.0f;
    bool fresh = false;
    platform::HANDLE fadeEvent = nullptr;
};

TEST_F(OutputSinkNodeTest, GateFadeLowersTheGainPerFrameThenSignals) {
    SimDevice device(48000, 2, 4096);
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(prepareExact(node));
    target = 0.0f;
    const float expectedAfter[] = {1.0f - 100.0f / 256.0f, 1.0f - 200.0f / 256.0f, 0.0f};
    for (float expected : expectedAfter) {
        EXPECT_FALSE(fadeSignalled());
        feed(node, constant(100, 0.5f));
        EXPECT_EQ(current, expected);
    }
    EXPECT_TRUE(fadeSignalled());
    // The block the fade ends in holds its gain until the ramp's last 56 frames, which end it.
    ASSERT_EQ(device.written.size(), 300u * 2);
    for (std::uint32_t f = 0; f < 300; ++f) {
        const std::uint32_t steps = f < 200 ? f + 1 : f < 244 ? 200 : f - 43;
        const float gain = 1.0f - static_cast<float>(steps) / 256.0f;
        ASSERT_FLOAT_EQ(device.written[f * 2], 0.5f * gain) << "frame " << f;
        ASSERT_EQ(device.written[f * 2 + 1], device.written[f * 2]);
    }
    // Held at silence, a block keeps its time as silence, which is no sound the gate waits for;
    // before a stream is replaced it is kept for the next stream instead, fading in.
    feed(node, constant(480, 0.5f));
    ASSERT_EQ(device.written.size(), 780u * 2);
    for (std::uint32_t f = 300; f < 780; ++f) ASSERT_EQ(device.written[f * 2], 0.0f);
    EXPECT_EQ(node.pendingFrames(), 0u);
    node.holdForNextStream(4096);
    feed(node, constant(480, 0.5f));
    EXPECT_EQ(device.written.size(), 780u * 2) << "a block behind the fade of a stream replaced is played on it";
    EXPECT_EQ(node.heldFrames(), 480u);
    EXPECT_EQ(node.pendingFrames(), 0u) << "the gate waits for the kept frames";
    EXPECT_EQ(current, 0.0f);

    // Back in: the kept block first, climbing the same way, and the sound goes on from there.
    platform::ResetEvent(fadeEvent);
    target = 1.0f;
    feed(node, constant(128, 0.5f));
    ASSERT_EQ(device.written.size(), (780u + 480u + 128u) * 2);
    EXPECT_FLOAT_EQ(device.written[780 * 2], 0.5f / 256.0f);
    EXPECT_FLOAT_EQ(device.written[(780 + 127) * 2], 0.25f);
    for (std::uint32_t f = 780 + 255; f < 780 + 608; ++f) ASSERT_FLOAT_EQ(device.written[f * 2], 0.5f) << "frame " << f;
    EXPECT_EQ(current, 1.0f);
    EXPECT_EQ(node.heldFrames(), 0u);
    EXPECT_FALSE(fadeSignalled());
}

// A fade that starts in a block longer than its ramp: the block's sound stays whole up to the
// ramp, which ends with the block, and the next sound after the hold starts from silence.
TEST_F(OutputSinkNodeTest, AFadeEndsWithItsBlockAndTheNextSoundFadesIn) {
    SimDevice device(48000, 2, 4096);
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(prepareExact(node));
    feed(node, constant(480, 0.5f));
    target = 0.0f;
    feed(node, constant(480, 0.5f));
    EXPECT_EQ(current, 0.0f);
    EXPECT_TRUE(fadeSignalled());
    ASSERT_EQ(device.written.size(), 960u * 2);
    for (std::uint32_t f = 480; f < 960; ++f) {
        const float gain = f < 704 ? 1.0f : 1.0f - static_cast<float>(f - 703) / 256.0f;
        ASSERT_FLOAT_EQ(device.written[f * 2], 0.5f * gain) << "frame " << f;
    }
    EXPECT_EQ(device.written.back(), 0.0f);
    node.holdForNextStream(4096);
    for (int pass = 0; pass < 3; ++pass) feed(node, constant(480, 0.5f));
    EXPECT_EQ(device.written.size(), 960u * 2) << "a block behind the fade of a stream replaced is played on it";

    // The blocks kept for the next stream come first.
    target = 1.0f;
    feed(node, constant(480, 0.5f));
    ASSERT_EQ(device.written.size(), (960u + 1440u + 480u) * 2);
    EXPECT_FLOAT_EQ(device.written[960 * 2], 0.5f / 256.0f) << "the sound after the hold starts from silence";
    EXPECT_FLOAT_EQ(device.written[(960 + 255) * 2], 0.5f);
    EXPECT_EQ(current, 1.0f);
}

// A stream replaced after its fade (a latency change): what the render thread makes while the
// old stream plays out is kept, the new stream's buffer of it, and the new stream starts with
// it, fading in where the fade left the sound, instead of with silence; silence makes up only
// what falls short of the 20 ms a short prime gives the render's wakes.
TEST_F(OutputSinkNodeTest, AReplacedStreamStartsWithWhatWasRenderedAfterItsFade) {
    struct Case {
        std::uint32_t blocksAfterFade;
        std::uint32_t silence;  // ahead of the kept frames on the new stream
    };
    constexpr std::uint32_t kNextBuffer = 1920;
    for (const Case c : {Case{8, 0}, Case{1, 480}}) {
        SCOPED_TRACE(testing::Message() << c.blocksAfterFade << " blocks after the fade");
        SimDevice device(48000, 2, 3360);
        target = 1.0f;
        current = 1.0f;
        fresh = false;  // no prime for the old stream: its fade fits the device's room
        WasapiSinkNode node(&device, monitorLinks());
        ASSERT_TRUE(prepareExact(node));
        std::uint32_t frame = 0;
        const auto tone = [](std::uint32_t f) { return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 997.0 * f / 48000.0)); };
        const auto next = [&](std::uint32_t frames) {
            std::vector<float> block(static_cast<std::size_t>(frames) * 2);
            for (std::uint32_t f = 0; f < frames; ++f) block[2 * f] = block[2 * f + 1] = tone(frame + f);
            frame += frames;
            return block;
        };
        for (int b = 0; b < 4; ++b) {
            feed(node, next(480));
            device.play(480);
        }
        node.holdForNextStream(kNextBuffer);
        target = 0.0f;
        feed(node, next(480));
        ASSERT_EQ(current, 0.0f);
        const std::size_t played = device.written.size();
        for (std::uint32_t b = 0; b < c.blocksAfterFade; ++b) {
            feed(node, next(480));
            device.play(480);
        }
        EXPECT_EQ(device.written.size(), played) << "the old stream plays nothing after its fade";
        EXPECT_EQ(played, 5u * 480u * 2u) << "the old stream plays its sound up to the fade's end";
        EXPECT_EQ(node.pendingFrames(), 0u) << "nothing the old stream still waits for";
        const std::uint32_t held = std::min(c.blocksAfterFade * 480, kNextBuffer);
        EXPECT_EQ(node.heldFrames(), held);
        const std::uint32_t heldFrom = frame - held;

        // The park: the new stream, a buffer of its own, primed briefly; the gain rises.
        device.replaceStream(kNextBuffer);
        fresh = true;
        node.primeShortly();
        ASSERT_TRUE(prepareExact(node));
        target = 1.0f;
        feed(node, next(480));
        ASSERT_EQ(device.written.size(), std::min<std::size_t>(kNextBuffer, c.silence + held + 480) * 2);
        for (std::uint32_t i = 0; i < c.silence; ++i) ASSERT_EQ(device.written[2 * i], 0.0f) << i;
        float gain = 0.0f;
        for (std::uint32_t i = 0; i < held; ++i) {
            gain = std::min(gain + WasapiSinkNode::kGainStep, 1.0f);
            ASSERT_EQ(device.written[2 * (c.silence + i)], tone(heldFrom + i) * gain) << "kept frame " << i;
        }
        EXPECT_EQ(current, 1.0f);
        EXPECT_EQ(node.heldFrames(), 0u);
    }
}

// A fade that starts while the device is nearly full ends within the device's room, so that
// the device holds all of it. Held at silence, the blocks after it keep the stream's time as
// silence up to a device buffer of cushion and no further; the gate waits for none of it.
TEST_F(OutputSinkNodeTest, AFadeEndsWithinTheDevicesRoomAndKeepsTheCushionsTime) {
    SimDevice device(48000, 2, 960);
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(prepareExact(node));
    const std::vector<float> queued = constant(700, 0.5f);
    ASSERT_TRUE(device.write(queued.data(), 700));
    device.written.clear();
    target = 0.0f;
    feed(node, constant(480, 0.5f));
    EXPECT_EQ(current, 0.0f);
    EXPECT_TRUE(fadeSignalled());
    ASSERT_EQ(device.written.size(), 260u * 2) << "the device's room";
    for (std::uint32_t f = 0; f < 260; ++f) {
        const float gain = f < 4 ? 1.0f : 1.0f - static_cast<float>(f - 3) / 256.0f;
        ASSERT_FLOAT_EQ(device.written[f * 2], 0.5f * gain) << "frame " << f;
    }
    EXPECT_EQ(node.fill(), 0u) << "the device holds a buffer: the rest of the block goes";
    EXPECT_EQ(node.pendingFrames(), 0u);
    device.play(600);
    feed(node, constant(480, 0.5f));  // held at silence: 600 frames short of a buffer
    ASSERT_EQ(device.written.size(), 740u * 2);
    for (std::uint32_t f = 260; f < 740; ++f) ASSERT_EQ(device.written[f * 2], 0.0f);
    feed(node, constant(480, 0.5f));
    ASSERT_EQ(device.written.size(), 860u * 2) << "silence only up to a buffer";
    EXPECT_EQ(node.pendingFrames(), 0u) << "no sound left for the device";
    device.play(960);
    target = 1.0f;
    feed(node, constant(480, 0.5f));
    ASSERT_EQ(device.written.size(), 1340u * 2);
    EXPECT_FLOAT_EQ(device.written[860 * 2], 0.5f / 256.0f) << "the sound after the fade fades in";
}

TEST_F(OutputSinkNodeTest, WithoutInputAFadeEndsAtOnce) {
    SimDevice device(48000, 2, 4096);
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(prepareExact(node));
    feedNothing(node);  // target above 0: nothing changes
    EXPECT_EQ(current, 1.0f);
    EXPECT_FALSE(fadeSignalled());

    target = 0.0f;
    feedNothing(node);
    EXPECT_EQ(current, 0.0f);
    EXPECT_TRUE(fadeSignalled());

    // An empty block or one without data is no input either.
    for (AudioBlock input : {AudioBlock{nullptr, 480, 2, 48000}, AudioBlock{device.written.data(), 0, 2, 48000}}) {
        platform::ResetEvent(fadeEvent);
        current = 0.75f;
        AudioBlock out{};
        node.process(out, &input, 1);
        EXPECT_EQ(current, 0.0f);
        EXPECT_TRUE(fadeSignalled());
    }
    // A bus sink has neither gains nor event.
    WasapiSinkNode bus(&device, SinkLinks{&dropFrames, &dropEvents, nullptr, nullptr, nullptr, &fresh});
    ASSERT_TRUE(prepareExact(bus));
    feedNothing(bus);
    feed(bus, constant(10, 0.25f));
    EXPECT_EQ(device.written.back(), 0.25f);
}

// A pass with no frames in the middle of a fade (a bus on its own device wakes the render
// thread between the stream's blocks): what the device still plays was stored at full level,
// so the fade is not cut there; it runs on with the next block, or fades what the ring holds.
TEST_F(OutputSinkNodeTest, WithoutInputAFadeRunsOnWhileTheDeviceStillPlaysWhatWasStored) {
    SimDevice device(48000, 2, 4096);
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(prepareExact(node));
    feed(node, constant(480, 0.5f));
    ASSERT_EQ(device.queued(), 480u);
    target = 0.0f;
    feed(node, constant(64, 0.5f));
    const float reached = current;
    ASSERT_GT(reached, 0.5f);
    feedNothing(node);
    EXPECT_EQ(current, reached) << "the fade waits for the next block";
    EXPECT_FALSE(fadeSignalled());
    feed(node, constant(256, 0.5f));
    EXPECT_EQ(current, 0.0f);
    EXPECT_TRUE(fadeSignalled());
    for (std::size_t f = 1; f < device.written.size() / 2; ++f) {
        ASSERT_LE(std::fabs(device.written[f * 2] - device.written[(f - 1) * 2]), 0.5f / 256.0f + 1e-6f) << f;
    }

    // A full device and no block for a while (a stream that stopped): the ring's tail, what
    // is left to fade, is faded to silence.
    platform::ResetEvent(fadeEvent);
    target = 1.0f;
    current = 1.0f;
    device.fillBuffer();
    feed(node, constant(300, 0.5f));
    ASSERT_EQ(node.fill(), 300u);
    target = 0.0f;
    for (std::uint32_t pass = 0; pass < WasapiSinkNode::kFadePatiencePasses; ++pass) feedNothing(node);
    EXPECT_EQ(current, 1.0f) << "still waiting for a block";
    EXPECT_FALSE(fadeSignalled());
    feedNothing(node);
    EXPECT_EQ(current, 0.0f);
    EXPECT_TRUE(fadeSignalled());
    device.play(4096);
    device.written.clear();
    feedNothing(node);
    ASSERT_EQ(device.written.size(), 300u * 2);
    EXPECT_EQ(device.written[0], 0.5f);
    EXPECT_EQ(device.written.back(), 0.0f) << "the tail ends in silence";
    for (std::size_t f = 1; f < 300; ++f) {
        ASSERT_LE(std::fabs(device.written[f * 2] - device.written[(f - 1) * 2]), 0.5f / 192.0f + 1e-6f) << f;
    }
}

// A sound that stops: the boundary converter holds its last frames back until more input
// pushes them out. Periods of frames without input bring them out then (the render thread runs
// them while the sink says it holds a tail), so the sound ends whole and on time, and the next
// sound starts clean; a stream that still delivers keeps them until its next block.
TEST_F(OutputSinkNodeTest, AStoppedSoundsLastFramesComeOutOfTheConverter) {
    for (const std::uint32_t deviceRate : {48000u, 44100u}) {
        SCOPED_TRACE(deviceRate);
        SimDevice device(deviceRate, 2, 8192);
        WasapiSinkNode node(&device, monitorLinks());
        ASSERT_TRUE(preparePlain(node));
        ASSERT_TRUE(node.hasConverter());
        EXPECT_FALSE(node.holdsTail());
        const std::uint32_t frames = 2400;
        feed(node, constant(frames, 0.5f));
        EXPECT_TRUE(node.holdsTail());
        const double expected = frames * static_cast<double>(deviceRate) / 48000.0;
        const std::size_t before = device.written.size() / 2;
        EXPECT_LT(before, expected - 30.0) << "the converter holds some frames back";

        // A period without input while the stream still delivers is no end.
        AudioBlock period{nullptr, 480, 2, 48000};
        node.setInputEnded(false);
        node.process(period, nullptr, 0);
        EXPECT_EQ(device.written.size() / 2, before);
        EXPECT_TRUE(node.holdsTail());

        // Ended: what it held comes out, then it stands still.
        node.setInputEnded(true);
        for (int pass = 0; pass < 4 && node.holdsTail(); ++pass) node.process(period, nullptr, 0);
        EXPECT_FALSE(node.holdsTail());
        const std::size_t after = device.written.size() / 2;
        // The whole sound at its level up to its last frame (the sinc's own ringing at the end).
        std::size_t lastLoud = 0;
        for (std::size_t f = 0; f < after; ++f) {
            if (std::fabs(device.written[f * 2]) > 0.4f) lastLoud = f;
        }
        EXPECT_NEAR(static_cast<double>(lastLoud), expected, 8.0) << "the sound's end is still inside";
        const std::size_t done = device.written.size();
        node.process(period, nullptr, 0);
        EXPECT_EQ(device.written.size(), done) << "nothing more without input";

        // The next sound starts from silence: nothing of the old one opens it.
        device.written.clear();
        feed(node, constant(480, 0.0f));
        for (float sample : device.written) ASSERT_LT(std::fabs(sample), 0.005f);  // the sinc's ringing only
    }
}

// A device stream opened anew (a lost device back): what the ring held for the old stream is
// gone, and the next sound fades in from its own first frame, behind the silence ahead of it.
TEST_F(OutputSinkNodeTest, ARestartedStreamDropsTheOldFramesAndFadesInFromTheFirstSound) {
    SimDevice device(48000, 2, 4096);
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(prepareExact(node));
    device.fillBuffer();
    feed(node, constant(1000, 0.5f));
    ASSERT_EQ(node.fill(), 1000u);
    node.restartForNewStream();
    EXPECT_EQ(node.fill(), 0u);
    EXPECT_EQ(current, 0.0f);
    device.play(4096);
    device.written.clear();
    std::vector<float> block = constant(100, 0.0f);
    const std::vector<float> sound = constant(400, 0.5f);
    block.insert(block.end(), sound.begin(), sound.end());
    feed(node, block);
    ASSERT_EQ(device.written.size(), 500u * 2);
    for (std::uint32_t f = 0; f < 100; ++f) ASSERT_EQ(device.written[f * 2], 0.0f) << f;
    for (std::uint32_t f = 100; f < 500; ++f) {
        const float gain = std::min(1.0f, static_cast<float>(f - 99) / 256.0f);
        ASSERT_FLOAT_EQ(device.written[f * 2], 0.5f * gain) << "frame " << f;
    }
}

// A bus device between sounds has played everything: the next sound is primed with silence
// again instead of trickling into an empty device a short period at a time.
TEST_F(OutputSinkNodeTest, ASinkThatReprimesPrimesASoundAfterSilence) {
    SimDevice device(48000, 2, 960);
    SinkLinks links{&dropFrames, &dropEvents, nullptr, nullptr, nullptr, &fresh};
    links.reprimeWhenDry = true;
    WasapiSinkNode node(&device, links);
    ASSERT_TRUE(prepareExact(node));
    fresh = true;
    feed(node, constant(480, 0.5f));  // the first prime
    device.play(960 + 480);
    feed(node, constant(480, 0.0f));  // the bus's silence after its last frames
    device.play(960);
    ASSERT_EQ(device.queued(), 0u);
    device.written.clear();
    feed(node, constant(480, 0.5f));
    EXPECT_EQ(device.queued(), 960u) << "silence ahead of the sound, the rest waits in the ring";
    for (std::uint32_t f = 0; f < 480; ++f) ASSERT_EQ(device.written[f * 2], 0.0f) << f;
    device.play(480);
    device.written.clear();
    feed(node, constant(0, 0.5f));
    feedNothing(node);
    device.play(480);
    feedNothing(node);
    ASSERT_FALSE(device.written.empty());
    for (std::size_t f = 1; f < device.written.size() / 2; ++f) {
        ASSERT_LE(std::fabs(device.written[f * 2] - device.written[(f - 1) * 2]), 0.5f / 256.0f + 1e-6f) << f;
    }

    // Sound that follows sound is not primed again, however low the device runs.
    device.play(4096);
    device.written.clear();
    feed(node, constant(480, 0.5f));
    EXPECT_EQ(device.written.size(), 480u * 2);
    EXPECT_EQ(device.written[0], 0.5f);
}

struct PrepareCase {
    const char* name;
    std::uint32_t deviceRate;
    Fault fault;
    bool prepared;
    bool converter;
    const char* log;  // "" = nothing logged
};

TEST_F(OutputSinkNodeTest, PrepareFailsRatherThanPlayAtTheWrongPitch) {
    const std::string head = "[Sink] Boundary resampler unavailable (";
    const PrepareCase cases[] = {
        {"44.1 kHz device", 44100, Fault::None, true, true, ""},
        {"44.1 kHz without converter", 44100, Fault::CreateFails, false, false,
         "src_new failed) at ratio 0.918750: monitor drift servo disabled, fill EMA stays unseeded; prepare FAILS (a "
         "pass-through would pitch-shift)\n"},
        {"44.1 kHz without converter buffer", 44100, Fault::BufferFails, false, false,
         "SRC buffer allocation failed) at ratio 0.918750: monitor drift servo disabled, fill EMA stays unseeded; "
         "prepare FAILS (a pass-through would pitch-shift)\n"},
        {"48 kHz device", 48000, Fault::None, true, true, ""},
        {"48 kHz without converter", 48000, Fault::CreateFails, true, false,
         "src_new failed) at ratio 1.000000: monitor drift servo disabled, fill EMA stays unseeded; prepare survives "
         "(bit-exact pass-through)\n"},
        {"96 kHz without converter", 96000, Fault::CreateFails, false, false,
         "src_new failed) at ratio 2.000000: monitor drift servo disabled, fill EMA stays unseeded; prepare FAILS (a "
         "pass-through would pitch-shift)\n"},
    };
    for (const PrepareCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice device(c.deviceRate, 2, 480);
        WasapiSinkNode node(&device, monitorLinks());
        WasapiSinkNode::injectConverterFaultForTesting(c.fault);
        testing::internal::CaptureStdout();
        EXPECT_EQ(node.prepare(4096, 2, 48000), c.prepared);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(node.hasConverter(), c.converter);
        if (*c.log == '\0') {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_THAT(log, HasSubstr(head + c.log));
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
        }
        EXPECT_DOUBLE_EQ(node.baseRatio(), c.prepared ? static_cast<double>(c.deviceRate) / 48000.0 : 1.0);
        if (!c.prepared) {
            EXPECT_EQ(node.ringFrames(), 0u);
            feed(node, constant(480, 0.5f));  // released: nothing reaches the device
            EXPECT_EQ(device.writes, 0u);
        }
    }
}

TEST_F(OutputSinkNodeTest, PrepareSizesTheRingAndRebuildsOnlyOnChange) {
    struct SizeCase {
        std::uint32_t maxBlock;
        std::uint32_t deviceRate;
        std::uint32_t ringFrames;
    };
    const SizeCase cases[] = {{4096, 44100, 8 * 3763 + 512}, {4096, 48000, 8 * 4096 + 512}, {480, 48000, 8192},
                              {4096, 96000, 8 * 8192 + 512}};
    for (const SizeCase& c : cases) {
        SimDevice device(c.deviceRate, 2, 480);
        WasapiSinkNode node(&device, monitorLinks());
        ASSERT_TRUE(preparePlain(node, c.maxBlock));
        EXPECT_EQ(node.ringFrames(), c.ringFrames) << c.maxBlock << " at " << c.deviceRate;
        EXPECT_TRUE(node.primePending());
        EXPECT_EQ(node.fillEma(), -1.0);
        EXPECT_DOUBLE_EQ(node.currentRatio(), node.baseRatio());
    }

    SimDevice device(48000, 2, 480);
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(prepareExact(node));
    device.fillBuffer();
    feed(node, constant(300, 0.5f));
    ASSERT_EQ(node.fill(), 300u);
    ASSERT_TRUE(node.prepare(4096, 2, 48000));  // unchanged: kept as it is
    EXPECT_EQ(node.fill(), 300u);
    EXPECT_FALSE(node.hasConverter());
    ASSERT_TRUE(preparePlain(node, 4096, 2, 44100));  // another graph rate: rebuilt
    EXPECT_EQ(node.fill(), 0u);
    EXPECT_TRUE(node.hasConverter());
    node.release();
    EXPECT_EQ(node.ringFrames(), 0u);
    EXPECT_FALSE(node.hasConverter());
    EXPECT_EQ(node.currentRatio(), 1.0);
    EXPECT_STREQ(node.name(), "WasapiSink");
    EXPECT_EQ(node.numInputs(), 1u);
    EXPECT_EQ(node.numOutputs(), 0u);
    std::vector<ResidentRegion> regions;
    node.appendResidentRegions(regions);
    EXPECT_TRUE(regions.empty());
}

TEST_F(OutputSinkNodeTest, AFullRingDropsItsOldestFramesWithAnEqualPowerCrossfade) {
    SimDevice device(48000, 2, 480);
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(prepareExact(node));
    ASSERT_EQ(node.ringFrames(), 33280u);
    device.fillBuffer();  // the device takes nothing
    // Frame k carries k / 65536 on the left and its negative on the right.
    auto block = [](std::uint32_t first, std::uint32_t frames) {
        std::vector<float> samples;
        for (std::uint32_t k = first; k < first + frames; ++k) {
            samples.push_back(static_cast<float>(k) / 65536.0f);
            samples.push_back(-static_cast<float>(k) / 65536.0f);
        }
        return samples;
    };
    for (std::uint32_t b = 0; b < 8; ++b) feed(node, block(b * 4096, 4096));
    ASSERT_EQ(node.fill(), 32768u);
    EXPECT_EQ(dropFrames, 0u);

    feed(node, block(8 * 4096, 4096));  // 512 frames free: the oldest 3584 go
    EXPECT_EQ(node.fill(), 33280u);
    EXPECT_EQ(node.droppedFrames(), 3584u);
    EXPECT_EQ(dropFrames, 3584u);
    EXPECT_EQ(dropEvents, 1u);
    EXPECT_EQ(node.readIndex(), 3584u);

    // What plays next starts with the dropped audio and turns into the kept audio over 192 frames (4 ms).
    device.play(480);
    feedNothing(node);
    ASSERT_EQ(device.written.size(), 480u * 2);
    for (std::uint32_t i = 0; i < 480; ++i) {
        const double kept = static_cast<double>(3584 + i) / 65536.0;
        double expected = kept;
        if (i < 192) {
            const double t = i * (std::numbers::pi / 2.0) / 192.0;
            expected = kept * std::sin(t) + (static_cast<double>(i) / 65536.0) * std::cos(t);
        }
        ASSERT_NEAR(device.written[i * 2], expected, 1e-6) << "frame " << i;
        ASSERT_NEAR(device.written[i * 2 + 1], -expected, 1e-6);
    }
}

TEST_F(OutputSinkNodeTest, CrossfadeLengthFollowsTheDeviceRateAndTheRoomLeft) {
    struct FadeCase {
        std::uint32_t rate;
        std::uint32_t drop;  // frames dropped out of a full ring
        std::uint32_t fade;  // 0 = a plain cut
    };
    // 4 ms of the rate within 64..512, and never more than what is dropped or kept.
    const FadeCase cases[] = {{48000, 3584, 192}, {192000, 3584, 512}, {8000, 3584, 64}, {48000, 100, 100},
                              {48000, 63, 0}};
    for (const FadeCase& c : cases) {
        SCOPED_TRACE(c.rate);
        SimDevice device(c.rate, 1, 1024);
        WasapiSinkNode node(&device, SinkLinks{});
        WasapiSinkNode::injectConverterFaultForTesting(Fault::CreateFails);
        testing::internal::CaptureStdout();
        const bool prepared = node.prepare(4096, 1, c.rate);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(prepared);
        device.fillBuffer();
        const std::uint32_t ring = node.ringFrames();
        std::vector<float> ones(ring - c.drop, 1.0f);
        for (std::size_t at = 0; at < ones.size(); at += 4096) {
            feed(node, std::vector<float>(ones.begin() + static_cast<std::ptrdiff_t>(at),
                                          ones.begin() + static_cast<std::ptrdiff_t>(std::min(ones.size(), at + 4096))),
                 1);
        }
        feed(node, std::vector<float>(c.drop, 0.5f), 1);  // fits
        feed(node, std::vector<float>(c.drop, 0.25f), 1);  // the oldest c.drop frames (ones) go
        ASSERT_EQ(node.droppedFrames(), c.drop);
        device.play(1024);
        feedNothing(node);
        ASSERT_EQ(device.written.size(), 1024u);
        // Dropped and kept are both 1.0 here: a crossfade shows as the equal-power bump sin + cos.
        std::uint32_t faded = 0;
        for (float v : device.written) {
            if (v > 1.0f + 1e-6f) ++faded;
        }
        EXPECT_EQ(faded, c.fade == 0 ? 0u : c.fade - 1u);  // frame 0 has cos(0) = 1
    }
}

TEST_F(OutputSinkNodeTest, BacklogIsTrimmedToTheGoalAfterAFifthOfASecondOfOutput) {
    struct TrimCase {
        const char* name;
        std::uint32_t periodsBefore;  // 480-frame periods played before the device stalls
        std::uint64_t trims;
    };
    const TrimCase cases[] = {{"after 0.25 s of output", 25, 1}, {"after 0.1 s of output", 10, 0}};
    for (const TrimCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice device(48000, 2, 480);
        WasapiSinkNode node(&device, monitorLinks());
        ASSERT_TRUE(prepareExact(node));
        for (std::uint32_t p = 0; p < c.periodsBefore; ++p) {
            device.play(480);
            feed(node, constant(480, 0.25f));
        }
        ASSERT_GE(node.framesSinceReset(), c.periodsBefore * 480u - 480u);
        // The device stalls with its buffer full while the graph delivers 3360 frames twice:
        // a queue of 480 + 6720 = 7200 frames, above high = max(480 + 2400, 5760).
        device.fillBuffer();
        const std::uint32_t fillBefore = node.fill();
        feed(node, constant(3360, 0.25f));
        feed(node, constant(3360, 0.25f));
        EXPECT_EQ(node.fill(), fillBefore + 6720u);
        EXPECT_EQ(node.trimEvents(), 0u);
        feed(node, constant(480, 0.25f));  // the trim runs before the block is stored
        EXPECT_EQ(node.trimEvents(), c.trims);
        if (c.trims != 0) {
            // goal = max(min(5760 - 2880, 720), 192 + 480) = 720 frames in device and ring together.
            EXPECT_EQ(node.trimmedFrames(), fillBefore + 6720u + 480u - 720u);
            EXPECT_EQ(device.queued() + node.fill(), 720u + 480u);
            EXPECT_EQ(node.framesSinceReset(), 0u);
            EXPECT_EQ(node.droppedFrames(), 0u);
            EXPECT_EQ(dropFrames, 0u);
        }
    }
}

TEST_F(OutputSinkNodeTest, AStepAboveAQuarterIsCountedAcrossWrites) {
    SimDevice device(48000, 2, 4096);
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(prepareExact(node));
    std::vector<float> block = constant(100, 0.0f);
    for (std::uint32_t f = 50; f < 100; ++f) block[f * 2] = 0.3f;  // left: 0 -> 0.3 once
    feed(node, block);
    EXPECT_EQ(sinkWindowSteps.load(), 1u);
    EXPECT_EQ(sinkWindowLargestStep.load(), 0.3f);

    // Against the last frame of the previous write; 0.2 is no step.
    feed(node, constant(10, 0.1f));
    EXPECT_EQ(sinkWindowSteps.load(), 1u);
    feed(node, constant(10, 0.5f));  // 0.4 on both channels
    EXPECT_EQ(sinkWindowSteps.load(), 3u);
    EXPECT_FLOAT_EQ(sinkWindowLargestStep.load(), 0.4f);
    feed(node, constant(10, 0.8f));  // smaller than the largest: kept
    EXPECT_EQ(sinkWindowSteps.load(), 5u);
    EXPECT_FLOAT_EQ(sinkWindowLargestStep.load(), 0.4f);
}

TEST_F(OutputSinkNodeTest, OnlyTheFirstEightChannelsAreWatchedForSteps) {
    SimDevice device(48000, 10, 4096);
    WasapiSinkNode node(&device, SinkLinks{nullptr, nullptr, nullptr, nullptr, nullptr, &fresh});
    ASSERT_TRUE(prepareExact(node, 4096, 10));
    std::vector<float> block(20, 0.0f);
    block[10 + 9] = 1.0f;  // channel 9 jumps
    feed(node, block, 10);
    EXPECT_EQ(sinkWindowSteps.load(), 0u);
    block[10 + 7] = 1.0f;  // channel 7 jumps
    feed(node, std::vector<float>(10, 0.0f), 10);
    feed(node, block, 10);
    EXPECT_EQ(sinkWindowSteps.load(), 1u);
}

struct PrimeCase {
    const char* name;
    bool* fresh;           // null: no flag
    bool freshValue;
    std::uint32_t queued;  // device frames before the first block (buffer 480)
    bool primes;
};

// How much silence a short prime puts ahead of the first block in an empty device: what the
// block does not cover of the buffer, at most 20 ms, so that a stream started without its own
// cushion (a large new buffer) is not heard a buffer late. An ordinary prime fills the buffer.
TEST_F(OutputSinkNodeTest, APrimeAddsOnlyTheSilenceTheFirstBlockDoesNotCover) {
    struct Case {
        std::uint32_t buffer, block, silence;
    };
    for (const Case c : {Case{480, 480, 0}, Case{1920, 480, 960}, Case{1920, 1500, 420}, Case{3360, 3360, 0},
                         Case{3360, 2000, 960}}) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.buffer << ", block " << c.block);
        SimDevice device(48000, 2, c.buffer);
        current = 1.0f;
        WasapiSinkNode node(&device, SinkLinks{&dropFrames, &dropEvents, &target, &current, fadeEvent, nullptr});
        ASSERT_TRUE(prepareExact(node));
        node.primeShortly();
        feed(node, constant(c.block, 0.5f));
        const std::uint32_t stored = std::min(c.buffer, c.silence + c.block);
        ASSERT_EQ(device.written.size(), stored * 2u);
        for (std::uint32_t i = 0; i < c.silence * 2; ++i) ASSERT_EQ(device.written[i], 0.0f) << "sample " << i;
        EXPECT_FLOAT_EQ(device.written[c.silence * 2], 0.5f / 256.0f) << "the block fades in from silence";
    }
    // Once: the next prime fills the buffer with silence again.
    SimDevice device(48000, 2, 1920);
    WasapiSinkNode node(&device, SinkLinks{&dropFrames, &dropEvents, &target, &current, fadeEvent, nullptr});
    ASSERT_TRUE(prepareExact(node));
    node.primeShortly();
    feed(node, constant(480, 0.5f));
    node.release();
    ASSERT_TRUE(prepareExact(node));
    device.play(1920);
    device.written.clear();
    feed(node, constant(480, 0.5f));
    ASSERT_EQ(device.written.size(), 1920u * 2);
    for (float v : device.written) ASSERT_EQ(v, 0.0f);
}

TEST_F(OutputSinkNodeTest, PrimesOnlyANearlyEmptyDeviceAndOnlyWhileAudioFlows) {
    bool flag = false;
    const PrimeCase cases[] = {
        {"fresh, empty device", &flag, true, 0, true},
        {"no flag, empty device", nullptr, false, 0, true},
        {"fresh, just below a quarter", &flag, true, 119, true},
        {"fresh, a quarter queued", &flag, true, 120, false},
        {"not fresh", &flag, false, 0, false},
    };
    for (const PrimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        flag = c.freshValue;
        SimDevice device(48000, 2, 480);
        current = 1.0f;
        WasapiSinkNode node(&device, SinkLinks{&dropFrames, &dropEvents, &target, &current, fadeEvent, c.fresh});
        ASSERT_TRUE(prepareExact(node));
        device.play(0);
        std::vector<float> fillUp = constant(c.queued, 0.0f);
        if (c.queued) device.write(fillUp.data(), c.queued);
        device.written.clear();
        feed(node, constant(480, 0.5f));
        EXPECT_EQ(node.primePending(), !c.primes && c.fresh != nullptr && !c.freshValue);
        if (c.primes) {
            // Silence up to a full device buffer, then the block fading in from 0.
            const std::uint32_t silence = 480 - c.queued;
            EXPECT_EQ(node.fill(), 480u);
            ASSERT_EQ(device.written.size(), silence * 2u);
            for (float v : device.written) ASSERT_EQ(v, 0.0f);
            device.play(480);
            feedNothing(node);
            ASSERT_EQ(device.written.size(), (silence + 480u) * 2u);
            EXPECT_FLOAT_EQ(device.written[silence * 2], 0.5f / 256.0f);
            EXPECT_FLOAT_EQ(device.written[(silence + 255) * 2], 0.5f);
        } else {
            EXPECT_EQ(device.written.empty() ? 0.0f : device.written[0], 0.5f);
            EXPECT_EQ(current, 1.0f);
        }
    }

    // Not fresh at first: priming waits for application audio.
    flag = false;
    SimDevice device(48000, 2, 480);
    WasapiSinkNode node(&device, SinkLinks{nullptr, nullptr, nullptr, nullptr, nullptr, &flag});
    ASSERT_TRUE(prepareExact(node));
    feed(node, constant(100, 0.5f));
    EXPECT_TRUE(node.primePending());
    device.play(480);
    flag = true;
    feed(node, constant(100, 0.5f));
    EXPECT_FALSE(node.primePending());
    EXPECT_EQ(device.queued(), 480u);  // primed to a full buffer
}

TEST_F(OutputSinkNodeTest, SamplesAreClampedAndNonFiniteInputIsSilence) {
    SimDevice device(48000, 2, 4096);
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(prepareExact(node));
    const float inf = std::numeric_limits<float>::infinity();
    feed(node, {1.5f, -2.0f, std::nanf(""), inf, -inf, 0.25f});
    EXPECT_EQ(device.written, (std::vector<float>{1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.25f}));
}

TEST_F(OutputSinkNodeTest, FailedWritesAndWrongLayoutsCountAsDrops) {
    SimDevice device(48000, 2, 480);
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(prepareExact(node));
    device.failWrites = true;
    feed(node, constant(200, 0.5f));
    EXPECT_EQ(node.fill(), 0u);
    EXPECT_EQ(node.droppedFrames(), 200u);
    EXPECT_EQ(dropFrames, 200u);
    EXPECT_EQ(dropEvents, 1u);
    EXPECT_EQ(node.framesSinceReset(), 200u);

    device.failWrites = false;
    device.setChannels(8);  // a reopened stream with another layout
    feed(node, constant(100, 0.5f));
    EXPECT_EQ(node.droppedFrames(), 300u);
    EXPECT_EQ(dropEvents, 2u);
    EXPECT_TRUE(device.written.empty());

    // A block of another channel count than prepared is no input.
    device.setChannels(2);
    feed(node, constant(100, 0.5f, 4), 4);
    EXPECT_EQ(node.fill(), 0u);
    EXPECT_TRUE(device.written.empty());
}

TEST_F(OutputSinkNodeTest, AConversionErrorAtAnotherRatioDropsTheBlock) {
    SimDevice device(48000, 2, 480);
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(preparePlain(node, 64, 2, 100));  // ratio 480: beyond what the converter takes
    ASSERT_TRUE(node.hasConverter());
    feed(node, constant(64, 0.5f));
    EXPECT_EQ(node.droppedFrames(), 64u);
    EXPECT_EQ(dropEvents, 1u);
    EXPECT_EQ(node.fill(), 0u);
}

struct ServoCase {
    const char* name;
    std::uint32_t deviceRate;
    double ppm;
    int minutes;
};

// Minutes of a device whose clock runs off the graph's: the servo keeps the queue near one
// device buffer, with no trims, drops or starved device periods once settled.
TEST_F(OutputSinkNodeTest, DriftServoHoldsTheQueueAgainstAnOffsetClock) {
    const ServoCase cases[] = {{"+200 ppm", 48000, 200.0, 10}, {"-200 ppm at 44.1 kHz", 44100, -200.0, 1}};
    for (const ServoCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A shared-mode buffer of two 10 ms device periods, drained one period per tick.
        const std::uint32_t period = c.deviceRate / 100;
        const std::uint32_t buffer = 2 * period;
        SimDevice device(c.deviceRate, 1, buffer);
        device.record = false;
        fresh = true;
        WasapiSinkNode node(&device, monitorLinks());
        ASSERT_TRUE(preparePlain(node, 4096, 1));
        std::vector<float> block(480);
        double phase = 0.0;
        const double devicePeriod = period * (1.0 + c.ppm * 1e-6);
        double emaMin = 1e9, emaMax = 0.0, ratioSum = 0.0;
        std::uint64_t trimsAtSettle = 0, dropsAtSettle = 0, starvedAtSettle = 0;
        const int periods = c.minutes * 6000;  // 10 ms periods
        const int settled = 3000;   // after 30 s
        for (int p = 0; p < periods; ++p) {
            for (std::uint32_t f = 0; f < 480; ++f) {
                const auto v = static_cast<float>(0.5 * std::sin(phase));
                phase += 2.0 * std::numbers::pi * 1000.0 / 48000.0;
                block[f] = v;
            }
            phase = std::fmod(phase, 2.0 * std::numbers::pi);
            device.play(devicePeriod);
            feed(node, block, 1);
            if (p == settled) {
                trimsAtSettle = node.trimEvents();
                dropsAtSettle = node.droppedFrames();
                starvedAtSettle = device.starved;
            }
            if (p > settled) {
                emaMin = std::min(emaMin, node.fillEma());
                emaMax = std::max(emaMax, node.fillEma());
                ratioSum += node.currentRatio() / node.baseRatio();
            }
        }
        EXPECT_EQ(node.trimEvents(), trimsAtSettle);
        EXPECT_EQ(node.droppedFrames(), dropsAtSettle);
        EXPECT_EQ(device.starved, starvedAtSettle);
        // Settled where the correction equals the offset: b x (1 - ppm / 4000).
        const double balance = buffer * (1.0 - c.ppm * 1e-6 / 0.004);
        EXPECT_NEAR(emaMin, balance, 0.02 * buffer);
        EXPECT_NEAR(emaMax, balance, 0.02 * buffer);
        EXPECT_NEAR(ratioSum / (periods - settled - 1) - 1.0, c.ppm * 1e-6, 5e-6);
    }
}

TEST_F(OutputSinkNodeTest, ProcessAllocatesLocksAndLogsNothing) {
    SimDevice device(44100, 2, 441);
    device.record = false;
    fresh = true;
    WasapiSinkNode node(&device, monitorLinks());
    ASSERT_TRUE(preparePlain(node));
    std::vector<float> block = constant(4096, 0.25f);
    block[100] = 0.9f;  // a step
    testing::internal::CaptureStdout();
    test::RealtimeProbe probe;
    for (int p = 0; p < 400; ++p) {
        const std::uint32_t frames = p % 50 == 0 ? 4096u : 480u;  // periodic backlogs: drops and trims
        if (p % 3 != 0) device.play(441.0);
        target = (p / 100) % 2 == 1 ? 0.0f : 1.0f;  // fades out and back in, with the event
        device.failWrites = p % 97 == 0;
        const AudioBlock input{block.data(), frames, 2, 48000};
        AudioBlock out{};
        node.process(out, p % 13 == 0 ? nullptr : &input, p % 13 == 0 ? 0u : 1u);
    }
    const test::RealtimeCounts counts = probe.stop();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GT(node.trimEvents() + node.droppedFrames(), 0u);
    EXPECT_TRUE(fadeSignalled());
}

class OutputSinkNodeDeviceTest : public test::SimWorldTest {};

// The engine's own output stream on a stand-in 44.1 kHz device, in real time: a 1 kHz tone
// from the 48 kHz graph is played at its pitch, not 48/44.1 lower.
TEST_F(OutputSinkNodeDeviceTest, ATonePlaysAtItsPitchThroughTheEnginesOutputStream) {
    namespace as = platform::audio_service;
    const char16_t kSpeakers[] = u"{0.0.0.00000000}.{5a7a0001-0000-0000-0000-00000000a441}";
    as::DeviceDeclaration deviceInfo;
    deviceInfo.id = kSpeakers;
    deviceInfo.flow = platform::eRender;
    deviceInfo.deviceDesc = u"Speakers";
    deviceInfo.interfaceName = u"Sim HD Audio";
    deviceInfo.mixFormat = as::floatFormat(44100, 2);
    ASSERT_TRUE(as::addDevice(deviceInfo));

    WasapiOutput output;
    bool fresh = true;
    std::uint64_t drops = 0, dropEvents = 0;
    testing::internal::CaptureStdout();
    const bool opened = output.open(kSpeakers) && output.start();
    WasapiSinkNode node(&output, SinkLinks{&drops, &dropEvents, nullptr, nullptr, nullptr, &fresh});
    const bool prepared = node.prepare(4096, 2, 48000);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(node.hasConverter());
    EXPECT_DOUBLE_EQ(node.baseRatio(), 0.91875);

    std::vector<float> block(480 * 2);
    double phase = 0.0;
    auto next = std::chrono::steady_clock::now();
    for (int period = 0; period < 60; ++period) {
        for (std::uint32_t f = 0; f < 480; ++f) {
            const auto v = static_cast<float>(0.5 * std::sin(phase));
            phase = std::fmod(phase + 2.0 * std::numbers::pi * 1000.0 / 48000.0, 2.0 * std::numbers::pi);
            block[f * 2] = v;
            block[f * 2 + 1] = v;
        }
        const AudioBlock input{block.data(), 480, 2, 48000};
        AudioBlock out{};
        node.process(out, &input, 1);
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    testing::internal::CaptureStdout();
    output.stop();
    output.shutdown();
    testing::internal::GetCapturedStdout();

    std::vector<float> left;
    for (const as::PlayedChunk& chunk : as::playedAudio(kSpeakers)) {
        ASSERT_EQ(chunk.sampleRate, 44100u);
        for (std::uint32_t f = 0; f < chunk.frames; ++f) left.push_back(chunk.samples[f * chunk.channels]);
    }
    ASSERT_GT(left.size(), 44100u * 3 / 10);
    // Median spacing of rising zero crossings after the first 100 ms.
    std::vector<double> crossings;
    for (std::size_t i = 4410; i + 1 < left.size(); ++i) {
        if (left[i] < 0.0f && left[i + 1] >= 0.0f) {
            crossings.push_back(static_cast<double>(i) + static_cast<double>(left[i] / (left[i] - left[i + 1])));
        }
    }
    ASSERT_GT(crossings.size(), 100u);
    std::vector<double> spacing;
    for (std::size_t i = 1; i < crossings.size(); ++i) spacing.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(spacing.begin(), spacing.begin() + static_cast<std::ptrdiff_t>(spacing.size() / 2), spacing.end());
    EXPECT_NEAR(44100.0 / spacing[spacing.size() / 2], 1000.0, 2.0);
}

}  // namespace
}  // namespace kova
