// The session restore's topology change and what it leaves to destroy after the park.
#pragma once

#include <memory>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"

namespace kova {

// What cables lost inside the park; stopped and destroyed by release() after it.
struct CableRemnants {
    std::vector<std::unique_ptr<MidiInputPort>> midiInputs;
    std::vector<std::unique_ptr<InstrumentSourceNode>> instrumentNodes;
    std::vector<std::unique_ptr<CaptureSourceNode>> captureNodes;
    std::vector<std::unique_ptr<WasapiCapture>> captures;

    // Ports first (they feed the instrument nodes' rings), then nodes, then captures.
    void release();
};

// The cable has the role `wanted` and what feeds it in that role (an instrument node, a
// capture node). Under engineMutex or inside a park.
bool cableRoleMatches(Engine::Impl& s, std::uint32_t cable, CableKind wanted);
// Inside a park: gives every cable its wanted role, counting each change of role in the
// cable's generation.
void applySessionTopology(Engine::Impl& s, const CableKind (&wanted)[kCables], CableRemnants& remnants);

}  // namespace kova
