/*
 * Converts between raw ring bytes and float samples for 16-bit, 24-bit-in-32, packed 24-bit and
 * 32-bit float formats. Decoding goes through one per-sample function, used both by the bulk loops
 * and for a sample split by the ring's wrap. Encoding first clamps each value, then scales and
 * stores it. The functions keep no state, allocate nothing and report no errors, so the caller
 * must size the buffers.
 */
#include "engine/driver/sample_format.h"

#include <cmath>
#include <cstring>

#include "engine/driver/cable_shared_header.h"

namespace kova {

namespace {

inline float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

inline float decodeOne(const std::uint8_t* p, std::uint32_t format) {
    switch (format) {
        case kFormatPcm16: {
            std::int16_t v;
            // Ring bytes need not be aligned, hence memcpy here and in the other cases.
            std::memcpy(&v, p, sizeof v);
            return static_cast<float>(v) / 32768.0f;
        }
        case kFormatPcm24In32: {
            std::int32_t v;
            std::memcpy(&v, p, sizeof v);
            // The sample sits in the upper 24 bits; the arithmetic shift keeps the sign and drops
            // the low byte.
            return static_cast<float>(v >> 8) / 8388608.0f;
        }
        case kFormatPcm24Packed: {
            const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                    (static_cast<std::uint32_t>(p[2]) << 16);
            // Shifting up and back extends the sign from bit 23: bytes 00 00 80 give 0x800000,
            // then -8388608, which decodes to -1.0.
            const std::int32_t v = static_cast<std::int32_t>(u << 8) >> 8;
            return static_cast<float>(v) / 8388608.0f;
        }
        case kFormatFloat32: {
            float v;
            std::memcpy(&v, p, sizeof v);
            return finiteOrZero(v);
        }
        default: return 0.0f;
    }
}

// Infinities become silence, not full scale, so the finite test must come before the range tests.
inline double clampedSample(float x) {
    if (!std::isfinite(x)) return 0.0;
    if (x > 1.0f) return 1.0;
    if (x < -1.0f) return -1.0;
    return static_cast<double>(x);
}

}  // namespace

void decodeRingSamples(const std::uint8_t* src, std::uint32_t format, std::size_t samples, float* dst) {
    const std::uint32_t width = ringBytesPerSample(format);
    if (width == 0) return;
    switch (format) {
        case kFormatPcm16:
            for (std::size_t i = 0; i < samples; ++i) dst[i] = decodeOne(src + i * 2, kFormatPcm16);
            break;
        case kFormatPcm24In32:
            for (std::size_t i = 0; i < samples; ++i) dst[i] = decodeOne(src + i * 4, kFormatPcm24In32);
            break;
        case kFormatPcm24Packed:
            for (std::size_t i = 0; i < samples; ++i) dst[i] = decodeOne(src + i * 3, kFormatPcm24Packed);
            break;
        // Handles float samples; it relies on the zero-width return above to keep unknown codes
        // out.
        default:
            for (std::size_t i = 0; i < samples; ++i) dst[i] = decodeOne(src + i * 4, kFormatFloat32);
            break;
    }
}

void decodeRingPieces(const std::uint8_t* first, std::size_t firstBytes, const std::uint8_t* second,
                      std::size_t secondBytes, std::uint32_t format, float* dst) {
    const std::uint32_t width = ringBytesPerSample(format);
    if (width == 0) return;
    // For packed 24-bit with 7 bytes in `first`, whole is 2 and split is 1. The third sample takes
    // that byte plus 2 from `second`, and decoding resumes at second + 2.
    const std::size_t whole = firstBytes / width;
    decodeRingSamples(first, format, whole, dst);
    const std::size_t split = firstBytes - whole * width;
    std::size_t used = 0;
    std::size_t out = whole;
    // The size check keeps the copy from reading past the end of `second`.
    if (split != 0 && secondBytes >= width - split) {
        std::uint8_t sample[4];
        std::memcpy(sample, first + whole * width, split);
        std::memcpy(sample + split, second, width - split);
        dst[out++] = decodeOne(sample, format);
        used = width - split;
    }
    decodeRingSamples(second + used, format, (secondBytes - used) / width, dst + out);
}

void encodeRingSamples(const float* src, std::size_t samples, std::uint32_t format, std::uint8_t* dst) {
    switch (format) {
        case kFormatPcm16:
            for (std::size_t i = 0; i < samples; ++i) {
                // Scaling by 32767 keeps +1.0 within int16 range, so -32768 is never written.
                // Decoding divides by 32768, so 1.0 comes back as about 0.99997. Rounding follows
                // the current floating-point mode; in the default one, 0.5 gives 16383.5 and then
                // 16384.
                const auto v = static_cast<std::int16_t>(std::nearbyint(clampedSample(src[i]) * 32767.0));
                std::memcpy(dst + i * 2, &v, sizeof v);
            }
            break;
        case kFormatPcm24In32:
            for (std::size_t i = 0; i < samples; ++i) {
                const auto v = static_cast<std::int32_t>(std::nearbyint(clampedSample(src[i]) * 8388607.0));
                // Shifts as unsigned so that negative values move bit by bit: -1 becomes
                // 0xFFFFFF00, with the low byte zero.
                const auto word = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 8);
                std::memcpy(dst + i * 4, &word, sizeof word);
            }
            break;
        case kFormatPcm24Packed:
            for (std::size_t i = 0; i < samples; ++i) {
                // The conversion to unsigned keeps the two's complement bits, so the three low
                // bytes, lowest first, are the packed sample.
                const auto v = static_cast<std::uint32_t>(
                    static_cast<std::int32_t>(std::nearbyint(clampedSample(src[i]) * 8388607.0)));
                dst[i * 3] = static_cast<std::uint8_t>(v);
                dst[i * 3 + 1] = static_cast<std::uint8_t>(v >> 8);
                dst[i * 3 + 2] = static_cast<std::uint8_t>(v >> 16);
            }
            break;
        case kFormatFloat32:
            for (std::size_t i = 0; i < samples; ++i) {
                const auto v = static_cast<float>(clampedSample(src[i]));
                std::memcpy(dst + i * 4, &v, sizeof v);
            }
            break;
        // An unknown format leaves `dst` untouched.
        default: break;
    }
}

}  // namespace kova
