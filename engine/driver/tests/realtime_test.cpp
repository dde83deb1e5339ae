// The steps the render thread runs must not allocate: this binary counts every
// allocation made through operator new, per thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "engine/driver/byte_ring.h"
#include "engine/driver/capture_ring.h"
#include "engine/driver/render_ring.h"
#include "engine/driver/sample_format.h"

namespace {
thread_local std::uint64_t allocations = 0;
}

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kova {
namespace {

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

    const std::uint64_t before = allocations;
    std::int64_t written = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t format = static_cast<std::uint32_t>(i % 4);
        const std::uint32_t frameBytes = ringBytesPerSample(format) * 2;
        written += 480 * 4;
        SharedFields::exchange(header->renderWritePos, written);
        readRenderRing(header, render, kRing, 4, 480,
                       [&](const std::uint8_t* a, std::uint32_t na, const std::uint8_t* b, std::uint32_t nb) {
                           decodeRingPieces(a, na, b, nb, kFormatPcm16, samples.data());
                       });
        encodeRingSamples(samples.data(), samples.size(), format, bytes.data());
        writeCaptureRing(header, capture, kRing, frameBytes, bytes.data(), 480 * frameBytes);
        SharedFields::exchange(header->captureReadPos, SharedFields::load(header->captureWritePos));
        byteRing.write(bytes.data(), 1920);
        byteRing.read(bytes.data(), 1920);
        volatile std::uint32_t channels = effectiveRenderFormat(header).channels;
        (void)channels;
    }
    EXPECT_EQ(allocations, before);
    EXPECT_GT(header->renderAckGeneration, 0u);
    EXPECT_EQ(header->captureAckGeneration, 4u);
}

}  // namespace
}  // namespace kova
