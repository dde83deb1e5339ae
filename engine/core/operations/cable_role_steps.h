// The steps that change a cable's role, shared by the single-channel commands and the
// session restore's topology change. Each runs inside a park.
#pragma once

#include <cstdint>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"

namespace kova {

// The driver's playback ring no longer feeds the cable.
void unmarkDriverStream(Engine::Impl& s, std::uint32_t cable);
// An app cable takes the driver's playback ring again when the driver has published one.
void adoptDriverStreamIfPublished(Engine::Impl& s, std::uint32_t cable);
void ensureChain(Engine::Impl& s, std::uint32_t cable);
// Everything a MIDI channel remembers of its instrument and device but the live format.
void clearInstrumentIdentity(Engine::Impl& s, std::uint32_t cable);
// The cable's input-channel state once its capture node is in place: no device bound yet.
void markInputChannel(Engine::Impl& s, std::uint32_t cable);

}  // namespace kova
