// IEEE 754 half precision, as the generator models take and give their tensors.
#pragma once

#include <cstdint>

namespace kova {

// Round to nearest, ties to even; overflow to infinity; NaN stays NaN.
std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t half);

}  // namespace kova
