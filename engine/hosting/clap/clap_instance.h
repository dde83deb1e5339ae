// What a hosted CLAP effect and a hosted CLAP instrument share: the module and entry use
// they own, the plug-in instance, the host record with its callbacks and request flags,
// the request notifier, port discovery and buffers, and state streams. Every call into the
// plug-in goes through the fault guard; main-thread calls hop to the JUCE message thread.
#pragma once

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/latency.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>
#include <clap/process.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/hosts/request_notifier_slot.h"
#include "kova/platform/processes/modules.h"

namespace kova::clap {

constexpr std::uint32_t kRequestService = 1;
constexpr std::uint32_t kRequestRestart = 2;
constexpr std::uint32_t kMaxClapLatency = 0x7FFFFFFF;
constexpr std::uint64_t kMaxClapStateBytes = 0x40000000;
constexpr std::uint32_t kMaxPortChannels = 64;
constexpr std::uint32_t kMaxDirectionChannels = 128;
constexpr std::uint32_t kMaxPorts = 16;

// The maker's address in the host record.
inline constexpr const char* kClapHostUrl = "https://kova.audio";

std::uint32_t clampClapLatency(std::uint32_t latency);

// Runs `work` on the JUCE message thread and waits (inline when already there or when the
// host is not running). Rethrows what the hop or `work` threw.
void onMessageThread(const std::function<void()>& work);

// Bytes set by the host callbacks, taken with an exchange.
struct ClapRequestFlags {
    std::atomic<bool> callbackPending{false};
    std::atomic<bool> latencyChanged{false};
    std::atomic<bool> restartRequested{false};
    std::atomic<bool> restartPending{false};
    std::atomic<bool> stateDirty{false};
    std::atomic<bool> flushRequested{false};
    std::atomic<bool> processRequested{false};
    std::atomic<bool> valuesRescan{false};
    std::atomic<bool> infoRescan{false};
    std::atomic<bool> rebuildRequested{false};
    std::atomic<bool> latencyReport{false};
};

// Audio ports of one activation: per-port channel counts and the main ports.
struct ClapPortLayout {
    std::vector<std::uint32_t> inputs;
    std::vector<std::uint32_t> outputs;
    std::uint32_t mainInput = 0;
    std::uint32_t mainOutput = 0;
    bool usable(bool needInput) const;
};

// Storage and clap_audio_buffers for a layout, maxBlock frames per channel, 32-bit only.
struct ClapPortBuffers {
    std::vector<float> inStorage, outStorage;
    std::vector<std::vector<float*>> inChannels, outChannels;
    std::vector<clap_audio_buffer> inBuffers, outBuffers;
    void build(const ClapPortLayout& layout, std::uint32_t maxBlock);
};

// The host record given to create_plugin; its host data points at the owning object.
using ClapHostIdentity = clap_host;
// Pending requests: kRequestService, kRequestRestart.
using NonRealtimeRequestBits = std::atomic<std::uint32_t>;

std::uint64_t clapPortLayoutHash(const ClapPortLayout& layout, const std::uint32_t* extra, std::size_t extraCount);

class ClapInstance {
public:
    enum class Kind { Effect, Instrument };
    ClapInstance(Kind kind, platform::HMODULE module, const clap_plugin_entry* entry);
    ~ClapInstance();
    ClapInstance(const ClapInstance&) = delete;
    ClapInstance& operator=(const ClapInstance&) = delete;

    // create_plugin on this thread, init on the message thread, then the three extensions.
    bool createInstance(const clap_plugin_factory* factory, const char* pluginId);

    // Guarded calls; false when the call did not complete (a fault).
    // The function field is read inside the guard too: it is plug-in memory.
    using BoolCall = bool (*clap_plugin::*)(const clap_plugin*);
    using VoidCall = void (*clap_plugin::*)(const clap_plugin*);
    bool callBool(BoolCall field, bool& answer) const;
    bool callVoid(VoidCall field) const;
    bool getExtension(const char* id, const void*& extension) const;
    bool activate(double sampleRate, std::uint32_t maxFrames, bool& answer) const;
    bool process(const clap_process& p, clap_process_status& status) const;
    // latency get; completed with the value clamped.
    bool readLatency(std::uint32_t& latency) const;
    bool flushParams(const clap_input_events* in, const clap_output_events* out) const;

    // Audio ports; the effect counts refused or empty ports with `fallbackChannels` and gives
    // a plug-in without the extension one port each way, the instrument counts them as 0.
    bool discoverAudioPorts(ClapPortLayout& layout, std::uint32_t fallbackChannels) const;
    // Note ports: false on a fault; `port` stays -1 without a usable port.
    bool discoverNotePorts(std::int32_t& port, bool& midiDialect) const;

    // State through host streams; the work hops to the message thread.
    bool saveState(std::vector<std::uint8_t>& out) const;
    // Completed and answered true; `faulted` when load did not complete (the extension is then forgotten).
    bool loadState(const std::uint8_t* data, std::size_t size, bool& faulted);

    // Marks the entry faulted and forgets instance, entry and module.
    void abandon();
    // Gives back the entry use and the module load (once).
    void releaseEntryAndModule();
    // The instance's end when its owner goes: abandoned (with `abandonLine` logged) while it
    // may still be inside a call; else deactivated when `deactivate`, then destroyed on the
    // message thread, a fault on the way abandoning it and keeping its module (`faultLine`).
    void endAtDestruction(bool unsafe, bool deactivate, const char* abandonLine, const char* faultLine);

    void raise(std::uint32_t bits);
    void setRequestNotifier(void* context, PluginRequestNotify notify);
    void closeNotifier() { notifier_.close(); }
    std::uint32_t pendingRequests() const { return pendingBits.load(); }
    std::uint32_t takePendingRequests() { return pendingBits.exchange(0); }

    Kind kind;
    platform::HMODULE module;
    const clap_plugin_entry* entry;
    const clap_plugin* plugin = nullptr;
    ClapHostIdentity host{};
    const clap_plugin_state* stateExt = nullptr;
    const clap_plugin_params* paramsExt = nullptr;
    const clap_plugin_latency* latencyExt = nullptr;
    ClapRequestFlags flags;
    NonRealtimeRequestBits pendingBits{0};

    // Always-empty input list and an output list that drops every event.
    static const clap_input_events kEmptyInput;
    static const clap_output_events kDroppingOutput;

private:
    // Message thread, after init: "clap.state", "clap.params" and "clap.latency", in that order.
    void initialiseExtensions();

    RequestNotifierSlot notifier_;
};

}  // namespace kova::clap
