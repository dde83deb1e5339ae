// What makes a cable a usable MIDI channel, for the operations on its instrument.
#pragma once

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"

namespace kova {

// Kind MIDI channel with an instrument node. Read under engineMutex or inside a park.
inline bool usableMidiChannel(Engine::Impl& s, unsigned cable) {
    return cable < kCables && s.cableKind[cable].load() == CableKind::MidiChannel && s.instrumentNode[cable] != nullptr;
}

}  // namespace kova
