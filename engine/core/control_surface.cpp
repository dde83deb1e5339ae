// The control surface: a MIDI input whose raw events the user interface polls through the
// pipe. The MIDI input callback is the ring's one producer, the pipe's dispatch thread its
// one consumer (setting the device drains it from that same thread).
#include <memory>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"

namespace kova {

bool Engine::setControlSurfaceDevice(int deviceIndex) {
    if (impl_ == nullptr) return false;
    Impl& s = *impl_;
    if (s.controlSurfaceInput) s.controlSurfaceInput->close();
    s.controlSurfaceEvents.discardAll();
    if (deviceIndex < 0) {
        s.controlSurfaceInput.reset();
        return true;
    }
    if (!s.controlSurfaceInput) s.controlSurfaceInput = std::make_unique<MidiInputPort>();
    return s.controlSurfaceInput->open(static_cast<std::uint32_t>(deviceIndex), &s.controlSurfaceEvents, false);
}

int Engine::drainMidiControlEvents(std::uint8_t* out) {
    if (impl_ == nullptr || out == nullptr) return 0;
    MidiEventRing& ring = impl_->controlSurfaceEvents;
    int taken = 0;
    MidiEvent event;
    while (taken < kMaxControlEventsPerDrain && ring.pop(event)) {
        out[3 * taken] = event.status;
        out[3 * taken + 1] = event.data1;
        out[3 * taken + 2] = event.data2;
        ++taken;
    }
    return taken;
}

}  // namespace kova
