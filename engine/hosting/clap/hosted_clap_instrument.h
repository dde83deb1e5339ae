// A CLAP instrument playing a MIDI channel: the block's MIDI becomes CLAP note or MIDI
// events on the chosen note port, and every state that cannot render writes silence. The
// thread rules and fault handling are those of the hosted CLAP effect.
#pragma once

#include <clap/events.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/hosting/clap/clap_instance.h"
#include "engine/hosting/instruments/instrument.h"

namespace kova {

// Upper bound of events per block. The slots live inside the object (256 of 40 bytes, 10240 in
// all), so building events allocates nothing.
constexpr std::uint32_t kClapInstrumentEventSlots = 256;

// Only the atomics may be touched from several threads at once. The layout, buffers, slots and
// counters are plain members that prepareOnMainThread rewrites and render reads, so the two must
// not overlap.
class HostedClapInstrument final : public instruments::IInstrument {
public:
    HostedClapInstrument(platform::HMODULE module, const clap_plugin_entry* entry, std::string typeId,
                         std::string name);
    ~HostedClapInstrument() override;

    bool createInstance(const clap_plugin_factory* factory, const char* pluginId);

    bool hasStateBlob() const override { return core_.stateExt != nullptr; }
    bool getState(std::vector<std::uint8_t>& out) const override { return core_.saveState(out); }
    bool setState(const std::uint8_t* data, std::size_t size) override;
    void prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) override;
    void reset() override;
    void render(float* out, std::uint32_t frames, const BlockMidiEvent* events, std::uint32_t numEvents) override;
    const char* name() const override { return name_.c_str(); }
    const char* typeId() const override { return typeId_.c_str(); }
    std::int32_t latencySamples() const override { return static_cast<std::int32_t>(latency_.load()); }
    bool isFailed() const override { return failed_.load(); }
    void onAudioThreadParked(bool resetState) override;
    void setRequestNotifier(void* context, PluginRequestNotify notify) override;
    std::uint32_t pendingRequests() const override { return core_.pendingRequests(); }
    std::uint32_t serviceNonRealtimeRequests(bool allowRestart) override;

    // Usable right after the first activation: prepared, ports usable and activated.
    bool isReady() const { return prepared_.load() && portsUsable_.load() && activated_.load(); }
    bool isUnsafe() const { return unsafe_.load(); }
    const clap_plugin* clapPlugin() const { return core_.plugin; }
    // The events built for the last block (for tests and benchmarks).
    std::uint32_t buildEvents(const BlockMidiEvent* events, std::uint32_t numEvents, std::uint32_t frames);
    const clap_event_header* queuedEvent(std::uint32_t index) const;

    // Zero arguments fall back to 48000 Hz, 2 channels and 4096 frames. Changed settings while
    // processing is still on mark the instance unsafe.
    void prepareOnMainThread(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames);

private:
    // Each alternative begins with a clap_event_header, so the header can be read whichever event
    // was written.
    union EventSlot {
        clap_event_header header;
        clap_event_note note;
        clap_event_midi midi;
    };
    // The note event sets the size: a 16-byte header, 10 bytes of ids, 6 of padding and an 8-byte
    // velocity.
    static_assert(sizeof(EventSlot) == 40);

    void serviceMainThread();
    void stopProcessingGuarded();
    void failUnsafe();
    void silence(float* out, std::uint32_t frames) const;
    std::uint64_t layoutHash() const;

    clap::ClapInstance core_;
    std::string typeId_;
    std::string name_;
    clap::ClapPortLayout layout_;
    clap::ClapPortBuffers buffers_;
    clap_input_events inputEvents_{};
    std::array<EventSlot, kClapInstrumentEventSlots> slots_{};
    // Slots below this index belong to the current block; those above may hold old events.
    std::uint32_t queued_ = 0;
    // Channels of the engine's interleaved buffer, which may differ from mainOutChannels_, the
    // width of the plug-in's main port.
    std::atomic<std::uint32_t> channels_{2};
    std::uint32_t mainOutChannels_ = 0;
    std::uint32_t maxBlock_ = 4096;
    std::uint32_t sampleRate_ = 48000;
    // Frames processed since the last activation, handed to the plug-in as its steady time.
    std::int64_t steadyTime_ = 0;
    // Falls back to 0 whenever preparing or rendering fails.
    std::atomic<std::uint32_t> latency_{0};
    bool noteDialectMidi_ = false;
    std::uint16_t notePort_ = 0;
    std::atomic<bool> portsUsable_{false};
    std::atomic<bool> activated_{false};
    std::atomic<bool> processing_{false};
    // Cleared only by a successful prepare.
    std::atomic<bool> failed_{false};
    std::atomic<bool> unsafe_{false};
    // Set where a reset cannot be done at once; render carries it out before its next process
    // call.
    std::atomic<bool> resetRequested_{false};
    std::atomic<bool> resetDoneAtPark_{false};
    std::atomic<bool> prepared_{false};
    // Settings of the last successful activation, kept apart from the requested ones so that
    // prepareOnMainThread can tell whether anything changed.
    std::uint32_t activeChannels_ = 0;
    std::uint32_t activeMaxBlock_ = 0;
    std::uint32_t activeSampleRate_ = 0;
};

}  // namespace kova
