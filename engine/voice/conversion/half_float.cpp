/*
 * Converts between 32-bit floats and half precision with integer operations on the bit patterns.
 * Narrowing rebases the exponent from bias 127 to 15 and rounds away 13 or more mantissa bits;
 * widening is exact, since each half value fits in a float. Neither direction keeps any state.
 */
#include "engine/voice/conversion/half_float.h"

#include <cstring>

namespace kova {

std::uint16_t floatToHalf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t exponent = (bits >> 23) & 0xFFu;
    std::uint32_t mantissa = bits & 0x7FFFFFu;
    // The 0x200 bit keeps a NaN from turning into infinity when its payload sits only in the 13
    // dropped bits.
    if (exponent == 0xFFu) return static_cast<std::uint16_t>(sign | 0x7C00u | (mantissa ? 0x200u | (mantissa >> 13) : 0u));
    const std::int32_t e = static_cast<std::int32_t>(exponent) - 127 + 15;
    if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
    if (e <= 0) {
        if (e < -10) return sign;  // below half the smallest subnormal
        mantissa |= 0x800000u;
        // For 2^-24, exponent is 103 and e is -9, so the shift is 23 and 0x800000 becomes 1, the
        // smallest subnormal.
        const std::uint32_t shift = static_cast<std::uint32_t>(14 - e);
        std::uint32_t result = mantissa >> shift;
        const std::uint32_t remainder = mantissa & ((1u << shift) - 1u);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (result & 1u))) ++result;
        return static_cast<std::uint16_t>(sign | result);
    }
    std::uint32_t result = (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
    const std::uint32_t remainder = mantissa & 0x1FFFu;
    // 65520 gives 0x7BFF with a remainder of exactly 0x1000; the odd result rounds up to 0x7C00,
    // infinity.
    if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u))) ++result;  // may carry into infinity
    return static_cast<std::uint16_t>(sign | result);
}

float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    std::uint32_t exponent = (half >> 10) & 0x1Fu;
    std::uint32_t mantissa = half & 0x3FFu;
    std::uint32_t bits;
    if (exponent == 0x1Fu) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // Shifts until the implicit bit appears: half 0x0001 takes ten shifts, e ends at 9,
            // and the exponent 103 gives 2^-24.
            std::int32_t e = -1;
            do {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400u) == 0);
            bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3FFu) << 13);
        }
    } else {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    }
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

}  // namespace kova
