// Random numbers from the system-preferred generator.
#pragma once

#include <cstdint>

namespace kova::updater {

bool drawRandom64(std::uint64_t& value);

}  // namespace kova::updater
