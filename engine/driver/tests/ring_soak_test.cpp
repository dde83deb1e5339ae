// About a million protocol steps against the stand-in driver in its own process, whose
// playback and recording applications run fast and restart their streams at random
// (each restart is a new generation). The markers in the samples must show no torn,
// repeated or misplaced frame on either side, and the driver must never see one of its
// own fields changed by the engine.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "engine/driver/capture_ring.h"
#include "engine/driver/render_ring.h"
#include "engine/driver/tests/driver_test_support.h"

namespace kova {
namespace {

class RenderRingSoak : public test::LiveCableTest {};

TEST_F(RenderRingSoak, BothRingsSurviveAMillionStepsWithRandomGenerationBumps) {
    startDriver({"cable 0 format=0 channels=2 ring=16384"});
    driver->ok("render-start 0 speed=100 flow=1 block=64 restart=1:15");
    driver->ok("capture-start 0 speed=100 verify=1 restart=1:15");

    const RingFormat renderFormat = effectiveRenderFormat(header);
    const RingFormat captureFormat = effectiveCaptureFormat(header);
    const std::uint32_t renderFrame = renderFormat.frameBytes();
    const std::uint32_t captureFrame = captureFormat.frameBytes();
    std::vector<float> decoded(480 * renderFormat.channels);
    std::vector<std::uint8_t> block(480 * captureFrame);

    std::uint64_t steps = 0, framesRead = 0, framesWritten = 0, generationsSeen = 0, overruns = 0;
    std::uint64_t torn = 0, outOfSequence = 0;
    std::uint32_t lastGeneration = 0;
    long lastMarker = -1;
    std::uint64_t captureMarker = 0;
    // A count of steps, not a time: a loaded or sanitized machine takes longer, never fewer.
#if defined(KOVA_SANITIZED)
    constexpr std::uint64_t kSteps = 200000;
#else
    constexpr std::uint64_t kSteps = 1000000;
#endif
    // The driver restarts its streams at random on its own clock: a reader that outran a
    // starved driver goes on until it has seen enough generations.
    constexpr std::uint64_t kGenerations = 10;
    SharedFields fields;
    while (steps < kSteps || (generationsSeen < kGenerations && steps < 20 * kSteps)) {
        // Render side: one read of at most one period.
        RenderReadWindow window;
        if (openRenderRead(fields, header, ringSize, renderFrame, window)) {
            ++steps;
            const std::uint32_t frames = static_cast<std::uint32_t>(
                std::min<std::int64_t>(window.available / renderFrame, 480));
            if (frames > 0) {
                const std::uint32_t bytes = frames * renderFrame;
                const std::uint32_t offset = ringOffset(window.position, ringSize);
                const std::uint32_t first = std::min(bytes, ringSize - offset);
                decodeRingPieces(renderRing + offset, first, renderRing, bytes - first, renderFormat.format,
                                 decoded.data());
                if (commitRenderReadPosition(fields, header, window.generation, window.expected,
                                             window.position + bytes)) {
                    if (window.generation != lastGeneration) {
                        lastGeneration = window.generation;
                        lastMarker = -1;
                        ++generationsSeen;
                        // A stream is taken over from its first frame unless it already lapped the reader.
                        if (!window.overrun && window.position != 0) ++outOfSequence;
                    }
                    if (window.overrun) {
                        ++overruns;
                        lastMarker = -1;
                    }
                    for (std::uint32_t f = 0; f < frames; ++f) {
                        const auto k = sim::markerFrame(&decoded[f * renderFormat.channels], renderFormat.channels);
                        if (!k) {
                            ++torn;
                            continue;
                        }
                        const long expected = lastMarker < 0 ? static_cast<long>((window.position / renderFrame + f) %
                                                                                 sim::kMarkerModulus)
                                                             : (lastMarker + 1) % static_cast<long>(sim::kMarkerModulus);
                        if (static_cast<long>(*k) != expected) ++outOfSequence;
                        lastMarker = static_cast<long>(*k);
                    }
                    framesRead += frames;
                }
            }
        } else {
            ++steps;
        }

        // Capture side: one block of markers that continue where the last accepted write ended.
        const std::uint32_t frames = 1 + static_cast<std::uint32_t>(steps % 480);
        sim::encodeMarkerFrames(captureMarker, frames, captureFormat.channels, captureFormat.format, block.data());
        const CaptureWriteResult written =
            writeCaptureRing(fields, header, captureRing, ringSize, captureFrame, block.data(), frames * captureFrame);
        ++steps;
        if (written.published) {
            captureMarker += written.bytesWritten / captureFrame;
            framesWritten += written.bytesWritten / captureFrame;
        }
    }
    driver->ok("render-stop 0");
    driver->ok("capture-stop 0");
    const auto info = driver->ok("info 0");
    const auto violations = driver->ok("violations");

    RecordProperty("steps", std::to_string(steps));
    RecordProperty("framesRead", std::to_string(framesRead));
    RecordProperty("generations", std::to_string(generationsSeen));
    EXPECT_GT(framesRead, 100000u);
    EXPECT_GT(framesWritten, 100000u);
    EXPECT_GE(generationsSeen, kGenerations);
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(outOfSequence, 0u);
    EXPECT_EQ(overruns, 0u);  // the playback application never laps a reader that keeps up
    EXPECT_EQ(sim::DriverControl::number(info, "markerErrors"), 0);
    EXPECT_GT(sim::DriverControl::number(info, "consumed"), 100000);
    EXPECT_EQ(sim::DriverControl::number(violations, "count"), 0) << violations.at("fields");
}

}  // namespace
}  // namespace kova
