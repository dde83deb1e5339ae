// The instrument interface: every instrument of a MIDI channel (the built-in synthesiser and
// hosted VST3 and CLAP instruments) is reached only through it. Operations marked "audio
// thread" run on the render thread and must not allocate, lock or log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/effects/plugin_base.h"
#include "engine/effects/plugin_param.h"
#include "engine/hosting/instruments/midi_event_ring.h"

namespace kova::instruments {

class IInstrument {
public:
    virtual ~IInstrument() = default;

    // Opaque state blob (hosted instruments); the built-in synthesiser is saved through its
    // parameter values instead.
    virtual bool hasStateBlob() const { return false; }
    virtual bool getState(std::vector<std::uint8_t>& out) const {
        (void)out;
        return false;
    }
    virtual bool setState(const std::uint8_t* data, std::size_t size) {
        (void)data;
        (void)size;
        return false;
    }

    // Before the first render and whenever the format changes or needsReprepare says so.
    virtual void prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) = 0;
    // Silences every voice and forgets controller state; parameters stay.
    virtual void reset() = 0;
    // Audio thread: writes frames x channels interleaved floats, applying the events in
    // array order at their offsets.
    virtual void render(float* out, std::uint32_t frames, const BlockMidiEvent* events, std::uint32_t numEvents) = 0;

    virtual const char* name() const = 0;
    // The hosted class's identity; empty for the built-in synthesiser.
    virtual const char* typeId() const = 0;
    // Added to the channel's plug-in latency; negative counts as unknown.
    virtual std::int32_t latencySamples() const { return 0; }
    virtual bool isFailed() const { return false; }
    virtual bool needsReprepare() const { return false; }
    // Audio thread, before it acknowledges a park and when it exits.
    virtual void onAudioThreadParked(bool resetState) { (void)resetState; }

    // Non-realtime requests, with the same bits as for effects. (null, null) clears.
    virtual void setRequestNotifier(void* context, PluginRequestNotify notify) {
        (void)context;
        (void)notify;
    }
    virtual std::uint32_t pendingRequests() const { return 0; }
    // Bit 0: latency or parameter layout changed; bit 1: state changed.
    virtual std::uint32_t serviceNonRealtimeRequests(bool audioParked) {
        (void)audioParked;
        return 0;
    }

    // Parameters; null for an index at or above the count.
    virtual std::uint32_t numParameters() const { return 0; }
    virtual const PluginParam* parameter(std::uint32_t index) const {
        (void)index;
        return nullptr;
    }
    virtual PluginParam* parameter(std::uint32_t index) {
        (void)index;
        return nullptr;
    }
    virtual bool needsRebuildForChange(const char* paramId, float oldValue, float newValue) {
        (void)oldValue;
        (void)newValue;
        return isStructuralParameter(paramId);
    }
    virtual bool isStructuralParameter(const char* paramId) {
        (void)paramId;
        return false;
    }

    // Presets and meters; "" and 0 for an index out of range.
    virtual std::uint32_t numPresets() const { return 0; }
    virtual const char* presetName(std::uint32_t index) const {
        (void)index;
        return "";
    }
    virtual bool loadPreset(std::uint32_t index) {
        (void)index;
        return false;
    }
    virtual std::uint32_t numMeters() const { return 0; }
    virtual const char* meterName(std::uint32_t index) const {
        (void)index;
        return "";
    }
    virtual float meterValue(std::uint32_t index) const {
        (void)index;
        return 0.0f;
    }

    IInstrument() = default;
    IInstrument(const IInstrument&) = delete;
    IInstrument& operator=(const IInstrument&) = delete;
};

// Prepares the instrument; true when it is not failed afterwards. An exception gives false.
bool prepareInstrumentGuarded(IInstrument& instrument, std::uint32_t sampleRate, std::uint32_t channels,
                              std::uint32_t maxBlockFrames);
// Resets the instrument (null is allowed); an exception is swallowed.
void resetInstrumentGuarded(IInstrument* instrument);

}  // namespace kova::instruments
