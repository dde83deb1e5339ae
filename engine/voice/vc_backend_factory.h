// The voice changer's backends by kind: 1 the RVC backend, 2 the zero-shot placeholder, any
// other value the pitch shifter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/voice/vc_backend.h"

namespace kova {

// May yield null (a test's factory); the effect's prepare then fails.
using VCBackendFactory = std::function<std::unique_ptr<VCBackend>(std::int32_t kind)>;

std::unique_ptr<VCBackend> makeVcBackend(std::int32_t kind);

}  // namespace kova
