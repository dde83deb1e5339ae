/*
 * Wraps one CLAP plug-in: the host callbacks it may call, guarded calls into it, and its teardown.
 * Callbacks run on whatever thread the plug-in uses, so they only set flags and raise request bits
 * for the engine to act on later. Calls the other way go through guarded(), and their results keep
 * a fault apart from an ordinary refusal. createInstance() comes first and finds the extensions
 * that later calls depend on. After a fault in creation or teardown, abandon() gives up the
 * plug-in and keeps its module loaded, because its code may still be in use.
 */
#include "engine/hosting/clap/clap_instance.h"

#include <cstring>
#include <new>

#include "engine/hosting/clap/clap_entry_registry.h"
#include "engine/hosting/clap/clap_guard.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/process/engine_log.h"
#include "kova/platform/processes/memory.h"

namespace kova::clap {

namespace {

// The constructor stores `this` in host_data, and the plug-in keeps the address of the host
// struct, so the instance must not move while the plug-in exists.
ClapInstance& owner(const clap_host* host) { return *static_cast<ClapInstance*>(host->host_data); }

// The flags are set before raise(), so whoever is notified already finds them.
void clapHostRequestRestart(const clap_host* host) {
    ClapInstance& self = owner(host);
    self.flags.restartRequested.store(true);
    self.flags.restartPending.store(true);
    self.raise(kRequestRestart);
}

// Sets a flag without a notification, so it is seen only when the flag is next read.
void clapHostRequestProcess(const clap_host* host) { owner(host).flags.processRequested.store(true); }

void clapHostRequestCallback(const clap_host* host) {
    ClapInstance& self = owner(host);
    self.flags.callbackPending.store(true);
    self.raise(kRequestService);
}

// A full rescan outweighs the other bits and becomes a restart, for instruments too. Lesser
// rescans matter only for effects: TEXT together with VALUES sets both flags but raises a single
// service request.
void clapHostParamsRescan(const clap_host* host, clap_param_rescan_flags rescan) {
    ClapInstance& self = owner(host);
    if ((rescan & CLAP_PARAM_RESCAN_ALL) != 0) {
        if (self.kind == ClapInstance::Kind::Effect) self.flags.rebuildRequested.store(true);
        self.flags.restartRequested.store(true);
        self.flags.restartPending.store(true);
        self.raise(kRequestRestart);
        return;
    }
    if (self.kind != ClapInstance::Kind::Effect) return;
    bool any = false;
    if ((rescan & (CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO)) != 0) {
        self.flags.infoRescan.store(true);
        any = true;
    }
    if ((rescan & CLAP_PARAM_RESCAN_VALUES) != 0) {
        self.flags.valuesRescan.store(true);
        any = true;
    }
    if (any) self.raise(kRequestService);
}

void clapHostParamsClear(const clap_host*, clap_id, clap_param_clear_flags) {}

void clapHostParamsRequestFlush(const clap_host* host) {
    ClapInstance& self = owner(host);
    self.flags.flushRequested.store(true);
    self.flags.processRequested.store(true);
}

void clapHostLatencyChanged(const clap_host* host) {
    ClapInstance& self = owner(host);
    self.flags.latencyChanged.store(true);
    self.raise(kRequestService);
}

void clapHostStateMarkDirty(const clap_host* host) {
    ClapInstance& self = owner(host);
    self.flags.stateDirty.store(true);
    self.raise(kRequestService);
}

const clap_host_params kHostParams{&clapHostParamsRescan, &clapHostParamsClear, &clapHostParamsRequestFlush};
const clap_host_latency kHostLatency{&clapHostLatencyChanged};
const clap_host_state kHostState{&clapHostStateMarkDirty};

// Null is how CLAP says that an extension is not supported. The tables are constants at namespace
// scope, so the pointers do not depend on any one instance.
const void* clapHostGetExtension(const clap_host*, const char* id) {
    if (id == nullptr) return nullptr;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kHostParams;
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &kHostLatency;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &kHostState;
    return nullptr;
}

struct StateWriter {
    std::vector<std::uint8_t>* out;
    bool refused;
};

// Appends one chunk of state and returns the bytes taken, or -1. A refusal is remembered in the
// writer, and saveState() then discards everything.
std::int64_t writeState(const clap_ostream* stream, const void* buffer, std::uint64_t size) {
    auto* w = static_cast<StateWriter*>(stream->ctx);
    if (size == 0) return 0;
    // A refused write leaves the saved bytes incomplete, whatever the plug-in answers after it.
    if (buffer == nullptr) {
        w->refused = true;
        return -1;
    }
    // The first test keeps the sum in the second from wrapping: a size near 2^64 added to the
    // bytes already held would come out small and pass.
    if (size > kMaxClapStateBytes || w->out->size() + size > kMaxClapStateBytes) {
        w->refused = true;
        return -1;
    }
    try {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        w->out->insert(w->out->end(), bytes, bytes + size);
    } catch (...) {
        w->refused = true;
        return -1;
    }
    return static_cast<std::int64_t>(size);
}

struct StateReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
};

// Hands out the state in whatever pieces are asked for. With 10 bytes and reads of 4, the answers
// are 4, 4, 2 and then 0 for the end. The offset never passes the size, so `left` cannot wrap.
std::int64_t readState(const clap_istream* stream, void* buffer, std::uint64_t size) {
    auto* r = static_cast<StateReader*>(stream->ctx);
    const std::size_t left = r->size - r->offset;
    const std::size_t n = size < left ? static_cast<std::size_t>(size) : left;
    if (n == 0 || buffer == nullptr) return 0;
    std::memcpy(buffer, r->data + r->offset, n);
    r->offset += n;
    return static_cast<std::int64_t>(n);
}

std::uint32_t emptySize(const clap_input_events*) { return 0; }
const clap_event_header* emptyGet(const clap_input_events*, std::uint32_t) { return nullptr; }
// Answers true so that the plug-in takes the event as delivered, although it is discarded.
bool dropPush(const clap_output_events*, const clap_event_header*) { return true; }

}  // namespace

const clap_input_events ClapInstance::kEmptyInput{nullptr, &emptySize, &emptyGet};
const clap_output_events ClapInstance::kDroppingOutput{nullptr, &dropPush};

std::uint32_t clampClapLatency(std::uint32_t latency) { return latency > kMaxClapLatency ? kMaxClapLatency : latency; }

// Callers capture locals by reference and read the results straight afterwards, so they depend on
// the work being finished when this returns.
void onMessageThread(const std::function<void()>& work) { JuceHost::instance().callOnMessageThread(work); }

// A layout without inputs passes, but one without outputs does not. Each port's channel count and
// each direction's total have their own limits, so ports that are fine singly can still fail
// together.
bool ClapPortLayout::usable(bool needInput) const {
    (void)needInput;
    if (inputs.size() > kMaxPorts || outputs.size() > kMaxPorts || outputs.empty()) return false;
    for (const auto* list : {&inputs, &outputs}) {
        std::uint32_t total = 0;
        for (std::uint32_t c : *list) {
            if (c < 1 || c > kMaxPortChannels) return false;
            total += c;
        }
        if (total > kMaxDirectionChannels) return false;
    }
    return mainOutput < outputs.size() && outputs[mainOutput] > 0;
}

// Lays all channels of a direction end to end in one block. Ports of 2 and 1 channels with 512
// frames take 1536 floats, with channels starting at 0, 512 and 1024. Building again replaces the
// storage, so pointers from an earlier build must not be kept.
void ClapPortBuffers::build(const ClapPortLayout& layout, std::uint32_t maxBlock) {
    auto side = [maxBlock](const std::vector<std::uint32_t>& ports, std::vector<float>& storage,
                           std::vector<std::vector<float*>>& channels, std::vector<clap_audio_buffer>& buffers) {
        std::size_t total = 0;
        for (std::uint32_t c : ports) total += c;
        storage.assign(total * maxBlock, 0.0f);
        channels.assign(ports.size(), {});
        buffers.assign(ports.size(), clap_audio_buffer{});
        std::size_t offset = 0;
        for (std::size_t p = 0; p < ports.size(); ++p) {
            for (std::uint32_t c = 0; c < ports[p]; ++c) {
                channels[p].push_back(storage.data() + offset);
                offset += maxBlock;
            }
            // Taken only after the port's channel list is complete, since a push_back could move
            // the list.
            buffers[p].data32 = channels[p].data();
            buffers[p].data64 = nullptr;
            buffers[p].channel_count = ports[p];
            buffers[p].latency = 0;
            buffers[p].constant_mask = 0;
        }
    };
    side(layout.inputs, inStorage, inChannels, inBuffers);
    side(layout.outputs, outStorage, outChannels, outBuffers);
}

// Depends on order as well as values. The port counts go in first so that lists cannot run
// together: inputs {2} with outputs {2, 2} would otherwise hash like inputs {2, 2} with outputs
// {2}.
std::uint64_t clapPortLayoutHash(const ClapPortLayout& layout, const std::uint32_t* extra, std::size_t extraCount) {
    std::uint64_t h = 0x14650fb0739d0383ull;
    auto mix = [&h](std::uint32_t v) {
        h ^= v;
        h *= 0x100000001b3ull;
    };
    mix(static_cast<std::uint32_t>(layout.inputs.size()));
    for (std::uint32_t c : layout.inputs) mix(c);
    mix(static_cast<std::uint32_t>(layout.outputs.size()));
    for (std::uint32_t c : layout.outputs) mix(c);
    for (std::size_t i = 0; i < extraCount; ++i) mix(extra[i]);
    return h;
}

// Takes over the caller's counted use of the entry and its module handle, which
// releaseEntryAndModule() gives back. The host struct is completed here because the factory
// receives its address.
ClapInstance::ClapInstance(Kind k, platform::HMODULE m, const clap_plugin_entry* e) : kind(k), module(m), entry(e) {
    host.clap_version = clap_version{1, 2, 8};
    host.host_data = this;
    host.name = "KOVA";
    host.vendor = "KOVA";
    host.url = kClapHostUrl;
    host.version = "1.0.0";
    host.get_extension = &clapHostGetExtension;
    host.request_restart = &clapHostRequestRestart;
    host.request_process = &clapHostRequestProcess;
    host.request_callback = &clapHostRequestCallback;
}

// Neither destroys the plug-in nor releases the entry. That is the work of endAtDestruction(),
// which has to run earlier.
ClapInstance::~ClapInstance() { notifier_.close(); }

// Creates the plug-in, then runs init and the extension lookup. A fault abandons the plug-in
// together with entry and module. A plain refusal leaves entry and module held, so they can still
// be released normally.
bool ClapInstance::createInstance(const clap_plugin_factory* factory, const char* pluginId) {
    const clap_plugin* created = nullptr;
    const clap_host* h = &host;
    if (!guarded([&] {
            created = factory->create_plugin != nullptr ? factory->create_plugin(factory, h, pluginId) : nullptr;
        })) {
        abandon();
        return false;
    }
    if (created == nullptr) return false;
    plugin = created;
    bool initCompleted = false;
    bool initAnswer = false;
    bool destroyFaulted = false;
    // CLAP requires init and destroy to be called on the main thread.
    onMessageThread([&] {
        initCompleted = callBool(&clap_plugin::init, initAnswer);
        if (!initCompleted) return;
        if (!initAnswer) {
            // A plug-in that refuses init must still be destroyed, whereas one that faulted is not
            // called again.
            destroyFaulted = !callVoid(&clap_plugin::destroy);
            return;
        }
        // CLAP allows extension queries only once init has succeeded.
        initialiseExtensions();
    });
    if (!initCompleted) {
        abandon();
        return false;
    }
    if (!initAnswer) {
        if (destroyFaulted) abandon();
        plugin = nullptr;
        return false;
    }
    return true;
}

void ClapInstance::initialiseExtensions() {
    // A faulted query leaves that extension unknown.
    const void* ext = nullptr;
    stateExt = getExtension(CLAP_EXT_STATE, ext) ? static_cast<const clap_plugin_state*>(ext) : nullptr;
    paramsExt = getExtension(CLAP_EXT_PARAMS, ext) ? static_cast<const clap_plugin_params*>(ext) : nullptr;
    latencyExt = getExtension(CLAP_EXT_LATENCY, ext) ? static_cast<const clap_plugin_latency*>(ext) : nullptr;
}

// The return value says whether the call completed, and `answer` holds what the plug-in said.
// Without a plug-in, or with a null function pointer, the call counts as completed with the answer
// false.
bool ClapInstance::callBool(BoolCall field, bool& answer) const {
    answer = false;
    if (plugin == nullptr) return true;
    const clap_plugin* p = plugin;
    bool a = false;
    if (!guarded([&] {
            // The function pointer is read inside the guard as well, because the struct is the
            // plug-in's memory and reading it can fault.
            const auto fn = p->*field;
            a = fn != nullptr && fn(p);
        }))
        return false;
    answer = a;
    return true;
}

bool ClapInstance::callVoid(VoidCall field) const {
    if (plugin == nullptr) return true;
    const clap_plugin* p = plugin;
    return guarded([&] {
        const auto fn = p->*field;
        if (fn != nullptr) fn(p);
    });
}

bool ClapInstance::getExtension(const char* id, const void*& extension) const {
    extension = nullptr;
    if (plugin == nullptr) return true;
    const clap_plugin* p = plugin;
    const void* found = nullptr;
    if (!guarded([&] { found = p->get_extension != nullptr ? p->get_extension(p, id) : nullptr; })) return false;
    extension = found;
    return true;
}

// Blocks may be anything from 1 to `maxFrames` frames. The plug-in pointer is not tested here, so
// a created instance is required.
bool ClapInstance::activate(double sampleRate, std::uint32_t maxFrames, bool& answer) const {
    answer = false;
    const clap_plugin* p = plugin;
    bool a = false;
    if (!guarded([&] { a = p->activate != nullptr && p->activate(p, sampleRate, 1, maxFrames); })) return false;
    answer = a;
    return true;
}

// `status` is written only when the call completes. After a fault it keeps the caller's value, so
// the return value has to be checked first.
bool ClapInstance::process(const clap_process& proc, clap_process_status& status) const {
    const clap_plugin* p = plugin;
    const clap_process* pp = &proc;
    clap_process_status s = CLAP_PROCESS_ERROR;
    if (!guarded([&] { s = p->process != nullptr ? p->process(p, pp) : CLAP_PROCESS_ERROR; })) return false;
    status = s;
    return true;
}

// A plug-in without the latency extension reports 0 and counts as success. Only a fault returns
// false.
bool ClapInstance::readLatency(std::uint32_t& latency) const {
    latency = 0;
    if (latencyExt == nullptr || plugin == nullptr) return true;
    const clap_plugin* p = plugin;
    const clap_plugin_latency* ext = latencyExt;
    std::uint32_t value = 0;
    if (!guarded([&] { value = ext->get != nullptr ? ext->get(p) : 0; })) return false;
    latency = clampClapLatency(value);
    return true;
}

// Needs both the plug-in and its params extension, neither of which is tested here.
bool ClapInstance::flushParams(const clap_input_events* in, const clap_output_events* out) const {
    const clap_plugin* p = plugin;
    const clap_plugin_params* ext = paramsExt;
    return guarded([&] {
        if (ext->flush != nullptr) ext->flush(p, in, out);
    });
}

// Reads the port layout without judging it. False means a fault only, and ClapPortLayout::usable()
// decides whether the result will do.
bool ClapInstance::discoverAudioPorts(ClapPortLayout& layout, std::uint32_t fallbackChannels) const {
    layout = ClapPortLayout{};
    const bool effect = kind == Kind::Effect;
    const void* ext = nullptr;
    if (!getExtension(CLAP_EXT_AUDIO_PORTS, ext)) return false;
    const auto* ports = static_cast<const clap_plugin_audio_ports*>(ext);
    if (ports == nullptr) {
        // Without the extension an effect is given one input and one output of the fallback width.
        // An instrument keeps an empty layout, which usable() rejects for having no outputs.
        if (effect) {
            layout.inputs.push_back(fallbackChannels);
            layout.outputs.push_back(fallbackChannels);
        }
        return true;
    }
    const clap_plugin* p = plugin;
    for (const bool input : {true, false}) {
        std::uint32_t count = 0;
        if (!guarded([&] { count = ports->count != nullptr ? ports->count(p, input) : 0; })) return false;
        auto& list = input ? layout.inputs : layout.outputs;
        std::uint32_t& main = input ? layout.mainInput : layout.mainOutput;
        bool mainFound = false;
        // A count past the limits fails the layout check anyway: read one past it at most.
        const std::uint32_t readable = count > kMaxPorts + 1 ? kMaxPorts + 1 : count;
        for (std::uint32_t i = 0; i < readable; ++i) {
            clap_audio_port_info info{};
            bool answered = false;
            clap_audio_port_info* out = &info;
            if (!guarded([&] { answered = ports->get != nullptr && ports->get(p, i, input, out); })) return false;
            // Used for a port that gives no answer or claims no channels. For an instrument this
            // is 0, which makes usable() reject the layout.
            const std::uint32_t fallback = effect ? fallbackChannels : 0;
            list.push_back(answered && info.channel_count != 0 ? info.channel_count : fallback);
            // The first port flagged as main wins. If none is flagged, the layout's default index
            // stays.
            if (!mainFound && answered && (info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0) {
                main = i;
                mainFound = true;
            }
        }
    }
    return true;
}

// Prefers the first input port that takes MIDI, and otherwise the first that takes CLAP notes.
// With port 0 CLAP only and port 1 MIDI the result is port 1 with the MIDI dialect. With neither
// kind it is -1.
bool ClapInstance::discoverNotePorts(std::int32_t& port, bool& midiDialect) const {
    port = -1;
    midiDialect = false;
    const void* ext = nullptr;
    if (!getExtension(CLAP_EXT_NOTE_PORTS, ext)) return false;
    const auto* notes = static_cast<const clap_plugin_note_ports*>(ext);
    if (notes == nullptr) return true;
    const clap_plugin* p = plugin;
    std::uint32_t count = 0;
    if (!guarded([&] { count = notes->count != nullptr ? notes->count(p, true) : 0; })) return false;
    std::int32_t clapPort = -1;
    // 32767 is the highest index that fits the signed 16-bit port field of a CLAP note event, and
    // it also bounds the loop when a plug-in reports a huge count.
    for (std::uint32_t i = 0; i < count && i <= 0x7FFF; ++i) {
        clap_note_port_info info{};
        bool answered = false;
        clap_note_port_info* out = &info;
        if (!guarded([&] { answered = notes->get != nullptr && notes->get(p, i, true, out); })) return false;
        if (!answered) continue;
        if ((info.supported_dialects & CLAP_NOTE_DIALECT_MIDI) != 0) {
            port = static_cast<std::int32_t>(i);
            midiDialect = true;
            return true;
        }
        if (clapPort < 0 && (info.supported_dialects & CLAP_NOTE_DIALECT_CLAP) != 0) clapPort = static_cast<std::int32_t>(i);
    }
    port = clapPort;
    return true;
}

bool ClapInstance::saveState(std::vector<std::uint8_t>& out) const {
    out.clear();
    if (plugin == nullptr || stateExt == nullptr) return false;
    StateWriter writer{&out, false};
    clap_ostream stream{&writer, &writeState};
    bool completed = false;
    bool answer = false;
    const clap_plugin* p = plugin;
    const clap_plugin_state* ext = stateExt;
    onMessageThread([&] {
        const clap_ostream* s = &stream;
        completed = guarded([&] { answer = ext->save != nullptr && ext->save(p, s); });
    });
    // All three must hold, since a plug-in may answer true after one of its writes was refused.
    // Otherwise the partial bytes are cleared.
    if (completed && answer && !writer.refused) return true;
    out.clear();
    return false;
}

// False with `faulted` unset means that the arguments or the plug-in refused the state. `faulted`
// is set only when the call did not complete.
bool ClapInstance::loadState(const std::uint8_t* data, std::size_t size, bool& faulted) {
    faulted = false;
    if (plugin == nullptr || stateExt == nullptr || data == nullptr || size < 1 || size > kMaxClapStateBytes)
        return false;
    StateReader reader{data, size, 0};
    clap_istream stream{&reader, &readState};
    bool completed = false;
    bool answer = false;
    const clap_plugin* p = plugin;
    const clap_plugin_state* ext = stateExt;
    onMessageThread([&] {
        const clap_istream* s = &stream;
        completed = guarded([&] { answer = ext->load != nullptr && ext->load(p, s); });
    });
    if (!completed) {
        faulted = true;
        // Dropping the extension makes later saves and loads refuse at the top, while the plug-in
        // itself stays in place.
        stateExt = nullptr;
        return false;
    }
    return answer;
}

// Gives up the plug-in without destroying it. The entry is marked before its pointer is cleared,
// and the cleared pointers turn a later releaseEntryAndModule() into a no-op, so the module stays
// loaded.
void ClapInstance::abandon() {
    markClapEntryFaulted(entry);
    platform::KeepAbandoned(plugin);
    plugin = nullptr;
    entry = nullptr;
    module = nullptr;
}

// Ends the plug-in and then the entry and module. With `unsafe` set it makes no further plug-in
// call. The notifier is closed first because deactivate and destroy may still raise requests.
void ClapInstance::endAtDestruction(bool unsafe, bool deactivate, const char* abandonLine, const char* faultLine) {
    closeNotifier();
    if (plugin != nullptr && unsafe) {
        logText(stderr, abandonLine);
        abandon();
    } else if (plugin != nullptr) {
        bool ok = true;
        try {
            onMessageThread([&] {
                // CLAP wants an active plug-in deactivated before it is destroyed. If deactivate
                // faults, destroy is skipped.
                if (deactivate) ok = callVoid(&clap_plugin::deactivate);
                if (ok) ok = callVoid(&clap_plugin::destroy);
            });
        } catch (...) {
            ok = false;
        }
        if (!ok) {
            logText(stderr, faultLine);
            abandon();
        }
        plugin = nullptr;
    }
    releaseEntryAndModule();
    closeNotifier();
}

void ClapInstance::releaseEntryAndModule() {
    // deinit lives in the module, so the entry is released before unloading. When the release says
    // no, the handle is dropped without being freed.
    if (entry != nullptr && !releaseClapEntry(entry)) module = nullptr;
    if (module != nullptr) freeClapModuleOrRetain(entry, module);
    entry = nullptr;
    module = nullptr;
}

void ClapInstance::raise(std::uint32_t bits) {
    // Recorded before notifying, so a request raised while no notifier is installed is not lost.
    pendingBits.fetch_or(bits);
    notifier_.notify(bits);
}

// Installs first and reads the pending bits second. A request raised in between may be reported
// twice but is not missed, so the receiver must accept repeats. A null `notify` replays nothing.
void ClapInstance::setRequestNotifier(void* context, PluginRequestNotify notify) {
    notifier_.install(context, notify);
    if (notify == nullptr) return;
    const std::uint32_t pending = pendingBits.load();
    if (pending != 0) notifier_.notify(pending);
}

}  // namespace kova::clap
