// The drift loops over an hour of simulated audio: the period clock steering an input
// channel's converter from its device ring's fill, and the capture writer steering each
// recording side's feed from the recording backlog, with every outside clock off by
// +-200 ppm. Time is simulated; nothing sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/nodes/converter_node.h"
#include "engine/core/render/capture_writer.h"
#include "engine/core/render/period_clock.h"
#include "engine/core/render/tests/render_test_support.h"
#include "engine/driver/byte_ring.h"

namespace kova {
namespace {

constexpr std::uint32_t kGraphRate = 48000;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kFrameBytes = kChannels * 4;
constexpr std::uint32_t kDevicePeriod = 480;
constexpr std::uint32_t kDeviceRingBytes = 1u << 20;
constexpr std::uint32_t kMaxBlock = 4096;

struct Scenario {
    const char* name;
    bool inputChannel;  // the source is an input device; otherwise a playing application
    double sourcePpm;   // the device's or the playing application's clock
    double readerPpm;   // the recording application's clock
    double seconds;
    bool realConverters;  // the sinc converters instead of the ideal ones
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

struct Bounds {
    std::int64_t minimum = INT64_MAX;
    std::int64_t maximum = INT64_MIN;
    void note(std::int64_t v) {
        minimum = std::min(minimum, v);
        maximum = std::max(maximum, v);
    }
};

// The input channel's source node as far as pacing goes: it reads the device frames one
// period needs at the corrected ratio, after a start-up cushion, from the byte ring.
class InputConsumer {
public:
    InputConsumer(ByteRing& ring, const float* drift) : ring_(ring), drift_(drift) {}

    // Device frames taken for `frames` graph frames; `out` gets them when non-null.
    std::uint32_t take(std::uint32_t frames, std::uint32_t doublePeriodBytes, float* out) {
        const double d = std::fabs(*drift_) < 0.03f ? static_cast<double>(*drift_) : 0.0;
        double pos = static_cast<double>(frames) / (1.0 + d) + fraction_;
        pos = std::max(pos, 0.0);
        std::uint32_t want = 0;
        if (pos >= kMaxBlock) {
            want = kMaxBlock;
            fraction_ = std::min(pos - kMaxBlock, static_cast<double>(kMaxBlock));
        } else {
            want = static_cast<std::uint32_t>(pos);
            fraction_ = pos - want;
        }
        const std::uint32_t keep = kMaxBlock * kFrameBytes + doublePeriodBytes / 2;
        const std::uint32_t queued = ring_.unreadBytes();
        if (!primed_) {
            if (queued < keep) return 0;
            primed_ = true;
        }
        const std::uint32_t n = std::min(queued / kFrameBytes, want);
        if (n < want) underrunFrames += want - n;
        if (out != nullptr) {
            ring_.read(reinterpret_cast<std::uint8_t*>(out), n * kFrameBytes);
        } else {
            ring_.readCount.store(ring_.readCount.load() + n * kFrameBytes);
        }
        return n;
    }
    bool primed() const { return primed_; }
    std::uint64_t underrunFrames = 0;

private:
    ByteRing& ring_;
    const float* drift_;
    bool primed_ = false;
    double fraction_ = 0.0;
};

// The graph's converter after the input source, as frame counts: its queue gives out at
// most what the period asks for.
class CountingConverter {
public:
    explicit CountingConverter(const float* drift) : drift_(drift) {}
    std::uint32_t run(std::uint32_t inFrames, std::uint32_t want) {
        const double d = std::fabs(*drift_) < 0.03f ? static_cast<double>(*drift_) : 0.0;
        pending_ += inFrames * (1.0 + d);
        const auto out = static_cast<std::uint32_t>(std::min<double>(std::floor(pending_), want));
        pending_ -= out;
        return out;
    }

private:
    const float* drift_;
    double pending_ = 0.0;
};

class PeriodClockDriftLoop : public testing::TestWithParam<Scenario> {};

TEST_P(PeriodClockDriftLoop, KeepsEveryBacklogBounded) {
    const Scenario& sc = GetParam();
    const std::uint32_t cable = 2;

    test::SimCableBlock block(cable, kFormatFloat32, kGraphRate, kChannels, 1u << 18);
    block.startCapture();
    if (!sc.inputChannel) {
        block.startRender();
        test::takeOverRenderStream(block.header());
    }

    float inputDrift[kCableCount] = {};
    std::vector<std::uint8_t> deviceStorage(kDeviceRingBytes);
    ByteRing deviceRing(deviceStorage.data(), kDeviceRingBytes);
    InputConsumer consumer(deviceRing, &inputDrift[cable]);
    CountingConverter countingConverter(&inputDrift[cable]);
    std::unique_ptr<SrcNode> inputConverter;

    test::CaptureFeedRig feed;
    feed.prepare(kGraphRate, kChannels);
    test::IdealConverter idealFeed(kCaptureFeedInputRate, kGraphRate, &feed.feedAdjust);
    if (!sc.realConverters) {
        feed.useFeed(&idealFeed);
    } else {
        testing::internal::CaptureStdout();
        inputConverter = std::make_unique<SrcNode>(kGraphRate, kGraphRate, &inputDrift[cable]);
        ASSERT_TRUE(inputConverter->prepare(kMaxBlock, kChannels, kGraphRate));
        testing::internal::GetCapturedStdout();
    }
    const CaptureCable capture = feed.view(&block.mapping());

    PeriodClock clock;
    RenderStatsWords stats;
    PeriodInputs in;
    in.graphRate = kGraphRate;
    PeriodCable& pc = in.cables[cable];
    pc.header = block.header();
    pc.readsRenderRing = !sc.inputChannel;
    pc.cableRate = sc.inputChannel ? 0 : kGraphRate;
    pc.isInputChannel = sc.inputChannel;
    pc.hasCaptureNode = sc.inputChannel;

    std::vector<float> deviceFrames(kMaxBlock * kChannels, 0.25f);
    std::vector<float> graphFrames(kMaxBlock * kChannels, 0.25f);
    std::vector<float> bus(kMaxBlock * kChannels, 0.25f);

    const double sourceRate = kGraphRate * (1.0 + sc.sourcePpm * 1e-6);
    const double readerRate = kGraphRate * (1.0 + sc.readerPpm * 1e-6);
    double nowUs = 0.0;
    double nextSourceUs = 0.0;
    std::uint64_t produced = 0;
    std::uint64_t readerDue = 0;
    std::uint64_t readerUnderrun = 0;
    bool recording = false;
    Bounds deviceFill;
    Bounds captureBacklog;
    Bounds renderBacklog;
    std::uint32_t seed = 2024;
    std::uint64_t rendered = 0;

    while (nowUs < sc.seconds * 1e6) {
        // The engine wakes about every 10 ms: on the application's block, or on its own
        // clock, a little late at times.
        seed = seed * 1664525u + 1013904223u;
        const double jitter = static_cast<double>(seed >> 20) / 4096.0 * 2000.0;  // 0 .. 2 ms
        const double wake = std::max(nextSourceUs, nowUs) + jitter;
        const double elapsed = wake - nowUs;
        nowUs = wake;

        // The outside clocks up to now.
        const auto sourceDue = static_cast<std::uint64_t>(nowUs * 1e-6 * sourceRate);
        while (produced + kDevicePeriod <= sourceDue) {
            if (sc.inputChannel) {
                deviceRing.write(reinterpret_cast<const std::uint8_t*>(deviceFrames.data()), kDevicePeriod * kFrameBytes);
            } else {
                block.play(kDevicePeriod);
            }
            produced += kDevicePeriod;
        }
        nextSourceUs = static_cast<double>(produced + kDevicePeriod) / sourceRate * 1e6;
        if (recording) {
            const auto due = static_cast<std::uint64_t>(nowUs * 1e-6 * readerRate);
            const std::int64_t want = static_cast<std::int64_t>(due - readerDue);
            readerDue = due;
            readerUnderrun += static_cast<std::uint64_t>(want - block.consume(want));
        }

        // One pass of the render thread's period clock, source node, converter and stage.
        in.elapsedUs = elapsed;
        InputCaptureView& device = pc.capture;
        device = InputCaptureView{true, true, false, 1, kGraphRate, kChannels, 2 * kDevicePeriod * kFrameBytes,
                                  deviceRing.writeCount.load(), deviceRing.readCount.load()};
        const PeriodResult period = clock.next(in, inputDrift, stats);
        std::uint32_t out = 0;
        if (period.frames != 0) {
            if (sc.inputChannel) {
                if (!sc.realConverters) {
                    out = countingConverter.run(consumer.take(period.frames, device.doublePeriodBytes, nullptr),
                                                period.frames);
                } else {
                    const std::uint32_t n = consumer.take(period.frames, device.doublePeriodBytes, deviceFrames.data());
                    AudioBlock src{deviceFrames.data(), n, kChannels, kGraphRate};
                    AudioBlock dst{graphFrames.data(), period.frames, kChannels, kGraphRate};
                    inputConverter->process(dst, &src, 1);
                    out = dst.frames;
                    std::copy(graphFrames.begin(), graphFrames.begin() + out * kChannels, bus.begin());
                }
            } else {
                out = static_cast<std::uint32_t>(block.read(period.frames));
            }
            rendered += period.frames;
        }
        if (out != 0) {
            ASSERT_TRUE(writeCableCapture(capture, bus.data(), out, kChannels, false));
        } else {
            writeCableCapture(capture, nullptr, 0, 0, false);
        }
        if (!recording && block.captureQueued() > 0) {
            recording = true;  // the recording application starts with the first cushion
            readerDue = static_cast<std::uint64_t>(nowUs * 1e-6 * readerRate);
        }

        if (nowUs > 120e6) {
            deviceFill.note(deviceRing.unreadBytes() / kFrameBytes);
            captureBacklog.note(block.captureQueued());
            renderBacklog.note(block.renderQueued());
        }
    }

    SCOPED_TRACE(testing::Message() << "input drift " << inputDrift[cable] << ", feed adjust " << feed.feedAdjust
                                    << ", device fill " << deviceFill.minimum << ".." << deviceFill.maximum
                                    << ", recording backlog " << captureBacklog.minimum << ".." << captureBacklog.maximum);
    // The engine kept pace with its clock.
    const double expectedFrames = sc.inputChannel ? nowUs * 1e-6 * kGraphRate : static_cast<double>(produced);
    EXPECT_NEAR(static_cast<double>(rendered), expectedFrames, 0.001 * expectedFrames);
    if (sc.inputChannel) {
        // The device ring settles one device period off its target of a block plus a period.
        const double target = kMaxBlock + kDevicePeriod;
        EXPECT_GT(deviceFill.minimum, target - 1500);
        EXPECT_LT(deviceFill.maximum, target + 1500);
        EXPECT_EQ(consumer.underrunFrames, 0u);
        EXPECT_NEAR(inputDrift[cable], -sc.sourcePpm * 1e-6, 60e-6);
    } else {
        EXPECT_LT(renderBacklog.maximum, 3 * kDevicePeriod);
    }
    // The recording side stays within one cushion of its target, with no cut, overflow or gap.
    const std::int64_t cap = 2400;
    EXPECT_GT(captureBacklog.minimum, cap - 1200);
    EXPECT_LT(captureBacklog.maximum, cap + 1200);
    EXPECT_EQ(readerUnderrun, 0u);
    EXPECT_EQ(SharedFields::load(block.header()->captureOverflows), 0u);
    const double relative = (sc.readerPpm - (sc.inputChannel ? 0.0 : sc.sourcePpm)) * 1e-6;
    EXPECT_NEAR(feed.feedAdjust, relative, 80e-6);
}

INSTANTIATE_TEST_SUITE_P(
    OneHour, PeriodClockDriftLoop,
    testing::Values(Scenario{"InputFastReaderSlow", true, 200, -200, 3600, false},
                    Scenario{"InputSlowReaderFast", true, -200, 200, 3600, false},
                    Scenario{"PlayerFastReaderSlow", false, 200, -200, 3600, false},
                    Scenario{"PlayerSlowReaderFast", false, -200, 200, 3600, false},
                    Scenario{"SincConvertersInputFast", true, 200, -200, 240, true},
                    Scenario{"SincConvertersInputSlow", true, -200, 200, 240, true}),
    [](const testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kova
