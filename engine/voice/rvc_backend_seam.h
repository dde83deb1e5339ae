// Kind 1 of the voice changer until the RVC backend lands: a stand-in with the RVC backend's
// identity, latency and voice-model acceptance, which delays its input by that latency and
// reports itself degraded (1: running its pass-through fallback).
#pragma once

#include <memory>

#include "engine/voice/vc_backend.h"

namespace kova {

std::unique_ptr<VCBackend> makeRvcBackend();

}  // namespace kova
