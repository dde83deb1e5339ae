/*
 * Checks the sample conversion between engine floats and the ring's byte layouts in both
 * directions. A table sends one float at a time through encodeRingSamples, compares the stored
 * integer, then decodes the same bytes and compares the float. The decoder tests then hand it
 * non-finite floats, an unknown format code and a buffer cut in two at each byte position.
 */
#include "engine/driver/sample_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/driver/cable_shared_header.h"

namespace kova {
namespace {

struct EncodeCase {
    std::uint32_t format;
    float in;
    std::int64_t stored;  // the integer the ring holds (format 3: unused)
    float decoded;
};

// Reads the stored integer without using the decoder, so an encoding error cannot be hidden by a
// matching decoding error.
std::int64_t storedValue(const std::uint8_t* p, std::uint32_t format) {
    switch (format) {
        case kFormatPcm16: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case kFormatPcm24In32: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        // Shifting up and back down by 8 copies bit 23 into the upper byte: bytes 01 00 80 form
        // 0x800001 and come out as -8388607.
        case kFormatPcm24Packed: return static_cast<std::int32_t>((p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 8;
        default: return 0;
    }
}

TEST(CaptureRingEncode, EachFormatRoundsClampsAndDecodesBack) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Encoding multiplies by the largest positive integer but decoding divides by the next power
    // of two, so 1.0 returns as 32767/32768. The 24-in-32 rows expect the value in the upper three
    // bytes, hence the factor 256.
    const EncodeCase cases[] = {
        {kFormatPcm16, 1.0f, 32767, 32767.0f / 32768.0f},
        {kFormatPcm16, -1.0f, -32767, -32767.0f / 32768.0f},
        {kFormatPcm16, 1.5f, 32767, 32767.0f / 32768.0f},
        {kFormatPcm16, nan, 0, 0.0f},
        {kFormatPcm16, -inf, 0, 0.0f},  // non-finite become 0 before the clamp
        {kFormatPcm16, 0.5f, 16384, 16384.0f / 32768.0f},  // 16383.5
        {kFormatPcm16, -0.5f, -16384, -16384.0f / 32768.0f},
        {kFormatPcm16, 0.25f, 8192, 8192.0f / 32768.0f},    // 8191.75
        {kFormatPcm24In32, 1.0f, 8388607 * 256, 8388607.0f / 8388608.0f},
        {kFormatPcm24In32, -0.25f, -2097152 * 256, -2097152.0f / 8388608.0f},
        {kFormatPcm24Packed, 1.0f, 8388607, 8388607.0f / 8388608.0f},
        {kFormatPcm24Packed, -1.0f, -8388607, -8388607.0f / 8388608.0f},
        {kFormatFloat32, 1.5f, 0, 1.0f},
        {kFormatFloat32, nan, 0, 0.0f},
        {kFormatFloat32, -inf, 0, 0.0f},
        {kFormatFloat32, -3.0f, 0, -1.0f},
        {kFormatFloat32, 0.125f, 0, 0.125f},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " in " << c.in);
        std::uint8_t bytes[4] = {};
        encodeRingSamples(&c.in, 1, c.format, bytes);
        if (c.format != kFormatFloat32) {
            EXPECT_EQ(storedValue(bytes, c.format), c.stored);
        }
        // -9 lies outside the decoded range, so a decoder that writes nothing fails the
        // comparison.
        float out = -9.0f;
        decodeRingSamples(bytes, c.format, 1, &out);
        EXPECT_FLOAT_EQ(out, c.decoded);
    }
}

TEST(RenderRingDecode, NonFiniteFloatsAndUnknownCodes) {
    const float in[3] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 0.75f};
    std::uint8_t bytes[12];
    std::memcpy(bytes, in, sizeof in);
    float out[3] = {-1, -1, -1};
    decodeRingSamples(bytes, kFormatFloat32, 3, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 0.75f);
    // Format code 4 is unknown to the decoder, which must leave the output as it was.
    float untouched = 5.0f;
    decodeRingSamples(bytes, 4, 1, &untouched);
    EXPECT_EQ(untouched, 5.0f);
}

TEST(RenderRingDecode, SampleSplitAcrossTheRingEndIsReassembled) {
    // Packed 24-bit samples in a ring whose end falls inside a sample.
    const float values[4] = {0.5f, -0.25f, 0.125f, -1.0f};
    std::uint8_t bytes[12];
    encodeRingSamples(values, 4, kFormatPcm24Packed, bytes);
    // Splits 0 and 12 leave one piece empty. Split 4 puts one byte of the second sample in the
    // first piece and two in the second.
    for (std::size_t split = 0; split <= 12; ++split) {
        SCOPED_TRACE(split);
        float out[4] = {};
        decodeRingPieces(bytes, split, bytes + split, 12 - split, kFormatPcm24Packed, out);
        // The tolerance is one 24-bit step, which -1.0 uses up fully: it returns as
        // -8388607/8388608.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], values[i], 1.0 / 8388608.0);
    }
}

}  // namespace
}  // namespace kova
