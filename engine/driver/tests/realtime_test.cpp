// The steps the render thread runs must not allocate (nor lock).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/driver/byte_ring.h"
#include "engine/driver/capture_ring.h"
#include "engine/driver/render_ring.h"
#include "engine/driver/sample_format.h"
#include "tests/support/realtime_probe.h"

namespace kova {
namespace {

// Lays out a header and both rings in one buffer, then runs 2000 periods: read the render ring,
// encode, write the capture ring, pass bytes through a ByteRing. The probe starts after the
// vectors exist, so their allocations are not counted.
TEST(RenderRingRealTime, ProtocolAndCodecStepsAllocateNothing) {
    constexpr std::uint32_t kRing = 8192;
    std::vector<std::uint8_t> block(256 + 2 * kRing);
    auto* header = reinterpret_cast<CableSharedHeader*>(block.data());
    header->renderActive = header->captureActive = 1;
    header->renderGeneration = 3;
    header->captureGeneration = 4;
    header->renderReadPos = -1;
    std::uint8_t* render = block.data() + 256;
    std::uint8_t* capture = render + kRing;
    std::vector<float> samples(480 * 2, 0.25f);
    std::vector<std::uint8_t> bytes(480 * 2 * 4);
    std::vector<std::uint8_t> storage(4096);
    ByteRing byteRing(storage.data(), 4096);

    test::RealtimeProbe probe;
    std::int64_t written = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t format = static_cast<std::uint32_t>(i % 4);
        const std::uint32_t frameBytes = ringBytesPerSample(format) * 2;
        // 480 frames of 4 bytes add 1920 per pass, well under the 8192-byte ring, so a reader that
        // keeps up is not lapped.
        written += 480 * 4;
        SharedFields::exchange(header->renderWritePos, written);
        readRenderRing(header, render, kRing, 4, 480,
                       [&](const std::uint8_t* a, std::uint32_t na, const std::uint8_t* b, std::uint32_t nb) {
                           decodeRingPieces(a, na, b, nb, kFormatPcm16, samples.data());
                       });
        encodeRingSamples(samples.data(), samples.size(), format, bytes.data());
        writeCaptureRing(header, capture, kRing, frameBytes, bytes.data(), 480 * frameBytes);
        // Plays the capture side's reader: catching up after each write leaves the ring empty for
        // the next one.
        SharedFields::exchange(header->captureReadPos, SharedFields::load(header->captureWritePos));
        byteRing.write(bytes.data(), 1920);
        byteRing.read(bytes.data(), 1920);
        volatile std::uint32_t channels = effectiveRenderFormat(header).channels;
        (void)channels;
    }
    // Stopped before the checks, since the test macros may allocate.
    const test::RealtimeCounts counts = probe.stop();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
    // The two acknowledgements show that both streams were taken over; with idle streams the zero
    // counts would prove little.
    EXPECT_GT(header->renderAckGeneration, 0u);
    EXPECT_EQ(header->captureAckGeneration, 4u);
}

}  // namespace
}  // namespace kova
