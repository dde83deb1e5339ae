#include "engine/core/nodes/capture_source_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "engine/driver/wasapi_capture.h"
#include "kova/platform/audio/audio_service_host.h"
#include "tests/support/realtime_probe.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

// What a capture thread leaves for the node: its 2 MiB ring of float frames and the
// published stream format. Frames carry their number: channel c of frame k is k * 16 + c.
class StandInCapture {
public:
    StandInCapture(std::uint32_t rate, std::uint32_t channels, std::uint32_t periodFrames)
        : storage_(2u << 20, 0), ring_(storage_.data(), 2u << 20) {
        reopen(rate, channels, periodFrames);
    }

    // A (re)opened stream, as the capture thread publishes it.
    void reopen(std::uint32_t rate, std::uint32_t channels, std::uint32_t periodFrames) {
        sampleRate_.store(rate);
        channels_.store(channels);
        doublePeriodBytes_.store(periodFrames * channels * 8u);
        generation_.fetch_add(1);
        next_ = 0;
    }
    void setChannels(std::uint32_t channels) { channels_.store(channels); }
    void setRate(std::uint32_t rate) { sampleRate_.store(rate); }

    // The device delivers `frames` frames.
    void deliver(std::uint32_t frames) {
        const std::uint32_t channels = channels_.load();
        std::vector<float> block(static_cast<std::size_t>(frames) * channels);
        for (std::uint32_t f = 0; f < frames; ++f, ++next_) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                block[f * channels + c] = static_cast<float>(next_ * 16u + c);
            }
        }
        ring_.write(reinterpret_cast<const std::uint8_t*>(block.data()),
                    static_cast<std::uint32_t>(block.size() * sizeof(float)));
    }
    void deliverSamples(const std::vector<float>& samples) {
        ring_.write(reinterpret_cast<const std::uint8_t*>(samples.data()),
                    static_cast<std::uint32_t>(samples.size() * sizeof(float)));
    }

    CaptureFeed feed() { return CaptureFeed{&ring_, &sampleRate_, &channels_, &generation_, &doublePeriodBytes_}; }
    std::uint32_t queuedFrames() const { return ring_.unreadBytes() / (channels_.load() * 4u); }
    std::uint32_t generation() const { return generation_.load(); }

private:
    std::vector<std::uint8_t> storage_;
    ByteRing ring_;
    std::atomic<std::uint32_t> sampleRate_{0};
    std::atomic<std::uint32_t> channels_{0};
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<std::uint32_t> doublePeriodBytes_{0};
    std::uint64_t next_ = 0;
};

// A stereo 48 kHz graph; periods are pulled as the graph runs them.
class CaptureSourceNodeTest : public testing::Test {
protected:
    std::uint32_t pull(CaptureSourceNode& node, std::uint32_t frames, std::uint32_t channels = 2) {
        output.assign(static_cast<std::size_t>(4096) * channels, 0.0f);
        AudioBlock out{output.data(), frames, channels, 48000};
        node.process(out, nullptr, 0);
        return out.frames;
    }
    // The frame number the node delivered at output frame f (channel 0 of an unmixed capture).
    std::uint64_t frameNumber(std::uint32_t f, std::uint32_t channels = 2) const {
        return static_cast<std::uint64_t>(output[static_cast<std::size_t>(f) * channels]) / 16u;
    }

    std::vector<float> output;
    float drift = 0.0f;
};

TEST_F(CaptureSourceNodeTest, AfterADeviceChangeNothingComesUntilTheCushionIsQueued) {
    StandInCapture capture(44100, 2, 441);
    CaptureSourceNode node(CaptureFeed{}, &drift);
    ASSERT_TRUE(node.prepare(4096, 2, 48000));
    node.setCapture(capture.feed());
    EXPECT_EQ(node.graceFrames(), 96000u);
    EXPECT_EQ(node.lastGeneration(), capture.generation());

    // Cushion: one block of device frames (4096 x 44100 / 48000 + 1 = 3764) plus one device period (441).
    const std::uint32_t cushion = 3764 + 441;
    std::uint32_t delivered = 0;
    int period = 0;
    for (; delivered + 441 < cushion; ++period) {
        capture.deliver(441);
        delivered += 441;
        ASSERT_EQ(pull(node, 480), 0u) << "period " << period;
        EXPECT_FALSE(node.primed());
    }
    capture.deliver(441);
    ASSERT_EQ(pull(node, 480), 441u);
    EXPECT_TRUE(node.primed());
    EXPECT_EQ(frameNumber(0), 0u);
    EXPECT_EQ(frameNumber(440), 440u);
    EXPECT_EQ(node.underrunFrames(), 0u);
    EXPECT_EQ(node.droppedFrames(), 0u);
}

TEST_F(CaptureSourceNodeTest, UnderrunsInTheFirstTwoSecondsCountFramesButNoEvents) {
    StandInCapture capture(48000, 2, 480);
    CaptureSourceNode node(CaptureFeed{}, &drift);
    ASSERT_TRUE(node.prepare(480, 2, 48000));
    node.setCapture(capture.feed());
    // keep = 480 + 480 frames.
    capture.deliver(960);
    ASSERT_EQ(pull(node, 480), 480u);
    EXPECT_EQ(node.graceFrames(), 96000u - 480u);

    // A starving device inside the grace period: short reads counted in frames only.
    capture.deliver(100);
    ASSERT_EQ(pull(node, 480), 480u);  // 480 still queued from the cushion
    ASSERT_EQ(pull(node, 480), 100u);
    EXPECT_EQ(node.underrunFrames(), 380u);
    EXPECT_EQ(node.underrunEvents(), 0u);
    EXPECT_EQ(pull(node, 480), 0u);  // empty: unprimed again
    EXPECT_FALSE(node.primed());
    EXPECT_EQ(node.underrunFrames(), 860u);

    // Run out the grace with full reads (a fresh cushion first), then starve again: now
    // the shortfall is an event, once per episode.
    capture.deliver(960);
    while (node.graceFrames() != 0) {
        capture.deliver(480);
        ASSERT_EQ(pull(node, 480), 480u);
    }
    ASSERT_EQ(capture.queuedFrames(), 960u);
    const std::uint64_t framesBefore = node.underrunFrames();
    ASSERT_EQ(pull(node, 480), 480u);
    ASSERT_EQ(pull(node, 480), 480u);
    capture.deliver(50);
    ASSERT_EQ(pull(node, 480), 50u);
    EXPECT_EQ(node.underrunEvents(), 1u);
    EXPECT_EQ(pull(node, 480), 0u);  // the same episode goes on
    EXPECT_EQ(node.underrunEvents(), 1u);
    EXPECT_EQ(node.underrunFrames(), framesBefore + 430u + 480u);

    // A full read ends the episode; the next shortfall is a new one.
    capture.deliver(960);
    ASSERT_EQ(pull(node, 480), 480u);
    ASSERT_EQ(pull(node, 480), 480u);
    EXPECT_EQ(pull(node, 480), 0u);
    EXPECT_EQ(node.underrunEvents(), 2u);
}

TEST_F(CaptureSourceNodeTest, BacklogBeyondTheLimitIsCutToTheCushionAsOneTrim) {
    struct TrimCase {
        const char* name;
        std::uint32_t channels;
        std::uint32_t period;
        std::uint32_t backlog;  // frames queued
        bool trims;
    };
    // Stereo, 480-frame blocks and periods: keep = 960 frames, limit = 2 x (12500 + 960) = 26920 frames.
    const TrimCase cases[] = {
        {"at the limit", 2, 480, 26920, false},
        {"one frame beyond", 2, 480, 26921, true},
        {"far beyond", 2, 480, 60000, true},
        {"six channels", 6, 240, 40000, true},  // keep = 720, limit = 26440 frames
    };
    for (const TrimCase& c : cases) {
        SCOPED_TRACE(c.name);
        StandInCapture capture(48000, c.channels, c.period);
        CaptureSourceNode node(capture.feed(), &drift);
        ASSERT_TRUE(node.prepare(480, c.channels, 48000));
        pull(node, 480, c.channels);  // takes over the generation
        capture.deliver(c.backlog);
        const std::uint32_t keep = 480 + c.period;
        ASSERT_EQ(pull(node, 480, c.channels), 480u);
        if (c.trims) {
            EXPECT_EQ(node.trimEvents(), 1u);
            EXPECT_EQ(node.droppedFrames(), c.backlog - keep);
            // The newest audio stays: the crossing of the cut ends on it at the block's last frame.
            EXPECT_EQ(frameNumber(479, c.channels), c.backlog - keep + 479u);
            EXPECT_EQ(capture.queuedFrames(), keep - 480u);
        } else {
            EXPECT_EQ(node.trimEvents(), 0u);
            EXPECT_EQ(node.droppedFrames(), 0u);
            EXPECT_EQ(capture.queuedFrames(), c.backlog - 480u);
        }
        EXPECT_EQ(node.underrunFrames(), 0u);
    }

    // During the grace period a trim drops the frames but is not counted as an event.
    StandInCapture capture(48000, 2, 480);
    drift = -0.02f;  // 489.8 frames per period, capped at the block
    CaptureSourceNode node(CaptureFeed{}, &drift);
    ASSERT_TRUE(node.prepare(480, 2, 48000));
    node.setCapture(capture.feed());
    capture.deliver(30000);
    ASSERT_EQ(pull(node, 480), 480u);
    EXPECT_EQ(node.trimEvents(), 0u);
    EXPECT_EQ(node.droppedFrames(), 30000u - 960u);
    EXPECT_EQ(frameNumber(479), 30000u - 960u + 479u);
    EXPECT_EQ(node.underrunFrames(), 0u);
}

// A 440 Hz tone, 0.5 on both channels, as a device delivers it; `at` counts its frames.
std::vector<float> toneFrames(std::uint64_t& at, std::uint32_t frames, std::uint32_t rate) {
    std::vector<float> samples(static_cast<std::size_t>(frames) * 2);
    for (std::uint32_t f = 0; f < frames; ++f, ++at) {
        const double phase = 2.0 * std::numbers::pi * 440.0 * static_cast<double>(at) / rate;
        samples[2 * f] = samples[2 * f + 1] = static_cast<float>(0.5 * std::sin(phase));
    }
    return samples;
}

// The largest step of a 440 Hz tone of amplitude 0.5 in `take` (channel 0 of stereo): how far
// a sample lies from what its two predecessors predict, as a fraction of the amplitude.
double largestStep(const std::vector<float>& take, std::uint32_t rate) {
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * 440.0 / rate);
    double worst = 0.0;
    for (std::size_t i = 2; i < take.size() / 2; ++i) {
        const double x = take[2 * i], x1 = take[2 * i - 2], x2 = take[2 * i - 4];
        worst = std::max(worst, std::fabs(x - k * x1 + x2) / 0.5);
    }
    return worst;
}

// The cut of a backlog trim, heard: a tone read across it (the node's own trim, and the
// release's trim while the node is parked) crosses from the old continuation to the newest
// audio without a step, within 10 ms of device frames.
TEST_F(CaptureSourceNodeTest, ATrimCrossesTheCutWithoutAStep) {
    struct CutCase {
        const char* name;
        std::uint32_t rate;
        bool underPark;
        std::uint32_t backlog;  // frames, far beyond the limit, cut where the tone's phase jumps
    };
    const CutCase cases[] = {
        {"the node's own trim at 48 kHz", 48000, false, 40050},
        {"the node's own trim at 44.1 kHz", 44100, false, 40100},
        {"a trim under the park", 48000, true, 40100},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t period = c.rate / 100;
        StandInCapture capture(c.rate, 2, period);
        CaptureSourceNode node(capture.feed(), &drift);
        ASSERT_TRUE(node.prepare(480, 2, 48000));
        pull(node, 480);  // takes over the generation
        std::uint64_t at = 0;
        std::vector<float> take;
        const auto period480 = [&] {
            capture.deliverSamples(toneFrames(at, period, c.rate));
            const std::uint32_t n = pull(node, 480);
            take.insert(take.end(), output.begin(), output.begin() + static_cast<std::ptrdiff_t>(n) * 2);
        };
        capture.deliverSamples(toneFrames(at, 2 * period, c.rate));
        for (int p = 0; p < 20; ++p) period480();
        capture.deliverSamples(toneFrames(at, c.backlog, c.rate));
        std::uint32_t dropped = 0;
        if (c.underPark) {
            ByteRing& ring = *capture.feed().ring;
            const std::uint32_t keep = period + 4096;  // half of two periods, one engine block
            dropped = capture.queuedFrames() - keep;
            node.trimFade().begin(ring, dropped * 8u, 2, c.rate, node.lastGeneration());
            ring.readCount.store(ring.readCount.load() + dropped * 8u);
            EXPECT_TRUE(node.crossingTrim());
        }
        for (int p = 0; p < 10; ++p) period480();
        if (!c.underPark) dropped = static_cast<std::uint32_t>(node.droppedFrames());
        ASSERT_GT(dropped, 0u);
        const double cycles = 440.0 * dropped / c.rate;
        ASSERT_GT(std::fabs(cycles - std::round(cycles)), 0.2) << "a cut that the tone's phase would hide";
        EXPECT_FALSE(node.crossingTrim());
        EXPECT_LT(largestStep(take, c.rate), 0.05) << dropped << " frames dropped";
        EXPECT_EQ(node.trimEvents(), c.underPark ? 0u : 1u);
    }
}

TEST_F(CaptureSourceNodeTest, ANewGenerationDrainsTheRing) {
    StandInCapture capture(48000, 2, 480);
    CaptureSourceNode node(capture.feed(), &drift);
    ASSERT_TRUE(node.prepare(480, 2, 48000));
    capture.deliver(2000);
    ASSERT_EQ(pull(node, 480), 0u);  // first sight of the stream: what it queued belongs to nobody
    EXPECT_EQ(capture.queuedFrames(), 0u);
    capture.deliver(960);
    ASSERT_EQ(pull(node, 480), 480u);
    EXPECT_EQ(frameNumber(0), 2000u);

    capture.reopen(48000, 2, 480);
    capture.deliver(700);
    ASSERT_EQ(pull(node, 480), 0u);
    EXPECT_EQ(capture.queuedFrames(), 0u);
    EXPECT_FALSE(node.primed());
    EXPECT_EQ(node.fraction(), 0.0);
    EXPECT_EQ(node.lastGeneration(), capture.generation());
    capture.deliver(959);
    EXPECT_EQ(pull(node, 480), 0u);  // one frame short of the cushion
    capture.deliver(1);
    ASSERT_EQ(pull(node, 480), 480u);
    EXPECT_EQ(frameNumber(0), 700u);  // the first frame after the drained ones
    EXPECT_EQ(node.underrunFrames(), 0u);
}

// An input channel's node: its device starting or coming back fades in, and a device that
// stops, mid-period or on a period's boundary, fades out the frames it still gave.
TEST_F(CaptureSourceNodeTest, AnInputChannelsDeviceFadesInWhenItStartsAndOutWhenItStops) {
    StandInCapture capture(48000, 1, 480);
    CaptureSourceNode node(capture.feed(), &drift, true);
    ASSERT_TRUE(node.prepare(480, 2, 48000));
    for (const std::uint32_t lastPeriod : {200u, 480u}) {
        SCOPED_TRACE("the last period holds " + std::to_string(lastPeriod) + " frames");
        capture.reopen(48000, 1, 480);
        pull(node, 480);
        capture.deliverSamples(std::vector<float>(480 * 5 + lastPeriod, 0.5f));
        std::vector<float> heard;
        std::uint32_t n = 0;
        for (int p = 0; p < 8 && (n = pull(node, 480)) != 0u; ++p) {
            for (std::uint32_t f = 0; f < n; ++f) heard.push_back(output[f * 2]);
        }
        ASSERT_EQ(heard.size(), 480u * 5 + lastPeriod);
        EXPECT_EQ(pull(node, 480), 0u);
        EXPECT_NEAR(heard.front(), 0.5f / 480.0f, 1e-6f) << "a fade in";
        EXPECT_EQ(heard[480], 0.5f);
        EXPECT_EQ(heard.back(), 0.0f) << "the last frame the device gave is faded to silence";
        // At least 8 ms of fade: it ends 2 ms before the last frame (a converter keeps a few back).
        const float slope = 0.5f / 384.0f;
        for (std::size_t i = 1; i < heard.size(); ++i) {
            // The fade out spans what the device still gave of its last period; a cut would be the whole 0.5.
            ASSERT_LE(std::fabs(heard[i] - heard[i - 1]), slope + 1e-6f) << "a step at " << i;
        }
    }

    // Back: the reopened stream fades in from silence.
    capture.reopen(48000, 1, 480);
    pull(node, 480);
    capture.deliverSamples(std::vector<float>(960 + 480, 0.5f));
    ASSERT_EQ(pull(node, 480), 480u);
    EXPECT_NEAR(output[0], 0.5f / 480.0f, 1e-6f);
    EXPECT_EQ(output[479 * 2], 0.5f);
}

struct PacingCase {
    const char* name;
    std::uint32_t captureRate;
    std::uint32_t maxBlock;
    float drift;
    double perPeriod;  // device frames each 480-frame period is worth
};

TEST_F(CaptureSourceNodeTest, ConsumptionFollowsTheRatesAndTheDrift) {
    const PacingCase cases[] = {
        {"equal rates", 48000, 4096, 0.0f, 480.0},
        {"44.1 kHz device", 44100, 4096, 0.0f, 441.0},
        {"drift 0.01", 44100, 4096, 0.01f, 441.0 / 1.01},
        {"equal rates, drift -0.02", 48000, 4096, -0.02f, 480.0 / 0.98},
        {"drift 0.05 is ignored", 44100, 4096, 0.05f, 441.0},
        {"NaN drift is ignored", 48000, 4096, std::nanf(""), 480.0},
        {"32 kHz device", 32000, 4096, 0.0f, 320.0},
    };
    for (const PacingCase& c : cases) {
        SCOPED_TRACE(c.name);
        drift = c.drift;
        StandInCapture capture(c.captureRate, 2, 480);
        CaptureSourceNode node(capture.feed(), &drift);
        ASSERT_TRUE(node.prepare(c.maxBlock, 2, 48000));
        pull(node, 480);
        capture.deliver(20000);
        std::uint64_t total = 0;
        const int periods = 30;
        for (int p = 0; p < periods; ++p) {
            const std::uint32_t n = pull(node, 480);
            ASSERT_EQ(frameNumber(0), total);
            total += n;
        }
        EXPECT_EQ(total, static_cast<std::uint64_t>(std::floor(c.perPeriod * periods + 1e-9)));
        EXPECT_EQ(node.underrunFrames(), 0u);
    }
}

TEST_F(CaptureSourceNodeTest, AFastDeviceReadsWholeBlocksAndCapsTheCarry) {
    StandInCapture capture(96000, 2, 480);
    CaptureSourceNode node(capture.feed(), &drift);
    ASSERT_TRUE(node.prepare(480, 2, 48000));
    pull(node, 480);
    capture.deliver(20000);
    // pos = 960 + fraction: 480 frames read each time, the carry grows to maxDev (961) and stops.
    const double fractions[] = {480.0, 960.0, 961.0, 961.0};
    for (double f : fractions) {
        ASSERT_EQ(pull(node, 480), 480u);
        EXPECT_EQ(node.fraction(), f);
    }
}

struct MapCase {
    const char* name;
    std::uint32_t captureChannels;
    std::uint32_t graphChannels;
    std::vector<float> in;        // one frame
    std::vector<float> expected;  // one frame
};

TEST_F(CaptureSourceNodeTest, ChannelsMapWithoutNormalisingTheFold) {
    const float k = 0.70710677f;
    const std::vector<MapCase> cases = {
        {"stereo", 2, 2, {0.25f, -0.5f}, {0.25f, -0.5f}},
        {"four into stereo", 4, 2, {0.5f, 0.25f, 0.125f, -0.25f}, {0.5f + k * 0.125f, 0.25f + k * -0.25f}},
        {"three into stereo", 3, 2, {0.5f, 0.25f, 0.5f}, {0.5f + k * 0.5f, 0.25f}},
        {"six into stereo", 6, 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
         {0.1f + k * 0.3f + k * 0.5f, 0.2f + k * 0.4f + k * 0.6f}},
        {"mono into stereo", 1, 2, {0.75f}, {0.75f, 0.75f}},
        {"mono into four", 1, 4, {0.75f}, {0.75f, 0.75f, 0.0f, 0.0f}},
        {"stereo into four", 2, 4, {0.75f, -0.5f}, {0.75f, -0.5f, 0.0f, 0.0f}},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        StandInCapture capture(48000, c.captureChannels, 1);
        CaptureSourceNode node(capture.feed(), &drift);
        ASSERT_TRUE(node.prepare(16, c.graphChannels, 48000));
        pull(node, 16, c.graphChannels);
        std::vector<float> samples;
        for (int f = 0; f < 17; ++f) samples.insert(samples.end(), c.in.begin(), c.in.end());
        capture.deliverSamples(samples);
        ASSERT_EQ(pull(node, 16, c.graphChannels), 16u);
        for (std::uint32_t f = 0; f < 16; ++f) {
            for (std::uint32_t d = 0; d < c.graphChannels; ++d) {
                EXPECT_EQ(output[f * c.graphChannels + d], c.expected[d]) << "frame " << f << " channel " << d;
            }
        }
    }
}

TEST_F(CaptureSourceNodeTest, NoCaptureOrAnUnusableFormatDeliversNothing) {
    StandInCapture capture(48000, 2, 480);
    CaptureSourceNode none(CaptureFeed{}, &drift);
    ASSERT_TRUE(none.prepare(480, 2, 48000));
    EXPECT_EQ(pull(none, 480), 0u);

    CaptureSourceNode node(capture.feed(), nullptr);
    ASSERT_TRUE(node.prepare(480, 2, 48000));
    pull(node, 480);
    capture.deliver(5000);
    for (auto change : {+[](StandInCapture& c) { c.setRate(0); }, +[](StandInCapture& c) { c.setChannels(0); },
                        +[](StandInCapture& c) { c.setChannels(17); }}) {
        change(capture);
        EXPECT_EQ(pull(node, 480), 0u);
        EXPECT_EQ(node.underrunFrames(), 0u);
        capture.setRate(48000);
        capture.setChannels(2);
    }
    EXPECT_EQ(pull(node, 0), 0u);
    EXPECT_EQ(capture.queuedFrames(), 5000u);
    EXPECT_EQ(pull(node, 480), 480u);
    EXPECT_STREQ(node.name(), "CaptureSource");
    EXPECT_EQ(node.numInputs(), 0u);
    std::vector<ResidentRegion> regions;
    node.appendResidentRegions(regions);
    EXPECT_TRUE(regions.empty());
}

TEST_F(CaptureSourceNodeTest, GraceCountsDownInGraphFrames) {
    StandInCapture capture(44100, 2, 441);
    CaptureSourceNode node(CaptureFeed{}, &drift);
    ASSERT_TRUE(node.prepare(480, 2, 48000));
    node.setCapture(capture.feed());
    capture.deliver(5000);
    ASSERT_EQ(pull(node, 480), 441u);
    EXPECT_EQ(node.graceFrames(), 96000u - 480u);  // ceil(48000 x 441 / 44100)
    ASSERT_EQ(pull(node, 100), 91u);               // 91.875 device frames
    EXPECT_EQ(node.graceFrames(), 96000u - 480u - 100u);  // ceil(99.04)

    CaptureSourceNode unprepared(CaptureFeed{}, &drift);
    unprepared.setCapture(capture.feed());
    EXPECT_EQ(unprepared.graceFrames(), 96000u);
}

TEST_F(CaptureSourceNodeTest, ProcessAllocatesLocksAndLogsNothing) {
    drift = 0.001f;
    StandInCapture capture(44100, 6, 441);
    CaptureSourceNode node(capture.feed(), &drift);
    ASSERT_TRUE(node.prepare(4096, 2, 48000));
    pull(node, 480);
    capture.deliver(100000);
    std::vector<float> buffer(4096 * 2);
    testing::internal::CaptureStdout();
    test::RealtimeProbe probe;
    for (int p = 0; p < 100; ++p) {
        AudioBlock out{buffer.data(), p % 9 == 0 ? 4096u : 480u, 2, 48000};
        node.process(out, nullptr, 0);
    }
    const test::RealtimeCounts counts = probe.stop();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GT(node.trimEvents() + node.underrunFrames(), 0u);
}

class CaptureSourceNodeDeviceTest : public test::SimWorldTest {};

// The engine's capture thread on a stand-in 44.1 kHz stereo microphone, read in real time:
// after the cushion the node delivers the device's frames at the device rate.
TEST_F(CaptureSourceNodeDeviceTest, ReadsTheEnginesCaptureStreamAfterItsCushion) {
    namespace as = platform::audio_service;
    const char16_t kMic[] = u"{0.0.1.00000000}.{5a7a0002-0000-0000-0000-00000000a441}";
    as::DeviceDeclaration deviceInfo;
    deviceInfo.id = kMic;
    deviceInfo.flow = platform::eCapture;
    deviceInfo.deviceDesc = u"Microphone";
    deviceInfo.interfaceName = u"Sim USB Audio";
    deviceInfo.mixFormat = as::floatFormat(44100, 2);
    ASSERT_TRUE(as::addDevice(deviceInfo));

    WasapiCapture capture;
    std::string error;
    testing::internal::CaptureStdout();
    const bool started = capture.start(kMic, &error);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started) << error;

    float drift = 0.0f;
    CaptureSourceNode node(CaptureFeed{}, &drift);
    ASSERT_TRUE(node.prepare(4096, 2, 48000));
    node.setCapture(captureFeedOf(&capture));
    std::vector<float> out(4096 * 2);
    std::uint64_t delivered = 0;
    int firstPeriod = -1;
    float peak = 0.0f;
    auto next = std::chrono::steady_clock::now();
    for (int period = 0; period < 50; ++period) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        AudioBlock block{out.data(), 480, 2, 48000};
        node.process(block, nullptr, 0);
        if (block.frames != 0 && firstPeriod < 0) firstPeriod = period;
        delivered += block.frames;
        for (std::uint32_t i = 0; i < block.frames * 2; ++i) peak = std::max(peak, std::fabs(out[i]));
    }
    capture.stop();

    // The cushion is 3764 + one device period of frames: about 96 ms of the device.
    EXPECT_GE(firstPeriod, 7);
    EXPECT_LE(firstPeriod, 20);
    EXPECT_TRUE(node.primed());
    EXPECT_EQ(node.trimEvents(), 0u);
    EXPECT_EQ(node.underrunEvents(), 0u);  // inside the grace period
    EXPECT_NEAR(static_cast<double>(delivered), (50 - firstPeriod) * 441.0, 441.0 * 3);
    EXPECT_NEAR(peak, 0.5f, 0.05f);
}

}  // namespace
}  // namespace kova
