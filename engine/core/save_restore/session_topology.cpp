// The restore's topology change: every cable takes its saved role in one graph mutation.
// Inside the park only pointers move and flags flip; the objects a cable loses (a capture
// whose stop joins its thread, MIDI ports, instrument nodes that may hold a hosted plug-in)
// are stopped and destroyed after the park is released.
#include "engine/core/save_restore/session_topology.h"

#include "engine/core/operations/cable_role_steps.h"

namespace kova {

// Null entries are skipped, and the lists are empty afterwards, so a second call does nothing.
// Capture nodes are destroyed before the captures are stopped, so no node outlives its capture.
void CableRemnants::release() {
    for (auto& port : midiInputs) {
        if (port) port->close();
    }
    midiInputs.clear();
    instrumentNodes.clear();
    captureNodes.clear();
    for (auto& capture : captures) {
        if (capture) capture->stop();
    }
    captures.clear();
}

namespace {

// Moving a pointer out leaves null behind, so the cable's place is free for a new node while the
// old object lives on in the remnants.
void dropMidiRemnants(Engine::Impl& s, std::uint32_t c, CableRemnants& remnants) {
    if (s.midiInput[c]) remnants.midiInputs.push_back(std::move(s.midiInput[c]));
    if (s.instrumentNode[c]) remnants.instrumentNodes.push_back(std::move(s.instrumentNode[c]));
    s.liveInstrumentFormat[c].clear();
    clearInstrumentIdentity(s, c);
}

void dropCapture(Engine::Impl& s, std::uint32_t c, CableRemnants& remnants) {
    if (s.captureNode[c]) remnants.captureNodes.push_back(std::move(s.captureNode[c]));
    if (s.capture[c]) remnants.captures.push_back(std::move(s.capture[c]));
    s.inputDeviceId[c].clear();
}

void becomeMidiChannel(Engine::Impl& s, std::uint32_t c, CableRemnants& remnants) {
    const CableKind kind = s.cableKind[c].load();
    // A channel that already has its node keeps it, instrument included. A MIDI channel without a
    // node goes on, gives up its leftovers and is built anew.
    if (kind == CableKind::MidiChannel && s.instrumentNode[c]) return;
    if (kind == CableKind::InputChannel) dropCapture(s, c, remnants);
    if (kind == CableKind::MidiChannel) dropMidiRemnants(s, c, remnants);
    unmarkDriverStream(s, c);
    s.instrumentNode[c] = std::make_unique<InstrumentSourceNode>();
    ensureChain(s, c);
    s.cableKind[c].store(CableKind::MidiChannel);
    // cableRecord saves this field and dropMidiRemnants leaves it empty, so it must be set to
    // match the new node.
    s.liveInstrumentFormat[c] = "builtin";
    clearInstrumentIdentity(s, c);
}

void becomeInputChannel(Engine::Impl& s, std::uint32_t c, CableRemnants& remnants) {
    const CableKind kind = s.cableKind[c].load();
    if (kind == CableKind::InputChannel && s.captureNode[c]) return;
    if (kind == CableKind::MidiChannel) dropMidiRemnants(s, c, remnants);
    // Reached only by an input channel that has no capture node; a capture it still holds is
    // collected and its device id cleared.
    if (kind == CableKind::InputChannel) dropCapture(s, c, remnants);
    unmarkDriverStream(s, c);
    // The feed is empty because no capture is opened here.
    s.captureNode[c] = std::make_unique<CaptureSourceNode>(CaptureFeed{}, &s.inputDriftAdjust[c], true);
    ensureChain(s, c);
    markInputChannel(s, c);
}

// There is no early return for a cable that already has this role: neither drop applies to it, but
// its driver stream is still looked for.
void becomeAppCable(Engine::Impl& s, std::uint32_t c, CableRemnants& remnants) {
    const CableKind kind = s.cableKind[c].load();
    if (kind == CableKind::MidiChannel) dropMidiRemnants(s, c, remnants);
    if (kind == CableKind::InputChannel) dropCapture(s, c, remnants);
    s.cableKind[c].store(CableKind::AppCable);
    adoptDriverStreamIfPublished(s, c);
}

}  // namespace

bool cableRoleMatches(Engine::Impl& s, std::uint32_t c, CableKind wanted) {
    const CableKind kind = s.cableKind[c].load();
    if (kind != wanted) return false;
    if (wanted == CableKind::MidiChannel) return s.instrumentNode[c] != nullptr;
    if (wanted == CableKind::InputChannel) return s.captureNode[c] != nullptr;
    return true;
}

void applySessionTopology(Engine::Impl& s, const CableKind (&wanted)[kCables], CableRemnants& remnants) {
    for (std::uint32_t c = 0; c < kCables; ++c) {
        const CableKind before = s.cableKind[c].load();
        switch (wanted[c]) {
            case CableKind::MidiChannel: becomeMidiChannel(s, c, remnants); break;
            case CableKind::InputChannel: becomeInputChannel(s, c, remnants); break;
            case CableKind::AppCable: becomeAppCable(s, c, remnants); break;
        }
        // Only a change of kind counts. Going from AppCable to MidiChannel takes generation 3 to
        // 4, while a MIDI channel that merely gets a new node stays at 3.
        if (s.cableKind[c].load() != before) s.cableGeneration[c].fetch_add(1);
    }
}

}  // namespace kova
