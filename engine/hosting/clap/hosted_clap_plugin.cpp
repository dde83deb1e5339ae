/*
 * Runs one CLAP effect from creation to teardown and turns failures while it processes into audio
 * passed through. Main-thread work hops through onMessageThread, blocks run on the audio thread,
 * and the two sides meet in atomics and core_.flags. Activation fixes sizes, ports and latency,
 * and the first block after it starts processing. A restart goes in steps: a flag goes up, the
 * audio thread stops the plug-in and passes audio through, then a service call that allows
 * restarts deactivates and activates again. Processing has to be stopped before a reactivation or
 * release, or the instance is given up as unsafe.
 */
#include "engine/hosting/clap/hosted_clap_plugin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/hosting/hosts/cable_channel_map.h"
#include "engine/hosting/hosts/port_scratch.h"
#include "engine/process/engine_log.h"

namespace kova {

namespace ch = clap;

HostedClapPlugin::HostedClapPlugin(platform::HMODULE module, const clap_plugin_entry* entry, std::string typeId,
                                   std::string path, std::string displayName)
    : core_(ch::ClapInstance::Kind::Effect, module, entry),
      typeId_(std::move(typeId)),
      path_(std::move(path)),
      displayName_(std::move(displayName)),
      fallbackParam_("", "", 0.0f, 1.0f, 0.0f) {}

bool HostedClapPlugin::createInstance(const clap_plugin_factory* factory, const char* pluginId) {
    if (!core_.createInstance(factory, pluginId)) return false;
    // A parameter list that cannot be read does not fail creation. paramListValid_ stays false and
    // the next prepare marks the effect failed instead.
    ch::onMessageThread([&] { paramListValid_ = rebuildParams(); });
    bridge_.sizeEventSlots();
    return true;
}

bool HostedClapPlugin::rebuildParams() { return bridge_.rebuildParamList(core_.plugin, core_.paramsExt, false); }

const PluginParam* HostedClapPlugin::parameter(std::uint32_t index) const {
    return const_cast<HostedClapPlugin*>(this)->parameter(index);
}

// Callers get a valid pointer even when the bridge has no entry for the index. The 0 to 1 fallback
// is shared by all such lookups, and the bridge does not know it, so a value written there does
// not reach the plug-in.
PluginParam* HostedClapPlugin::parameter(std::uint32_t index) {
    PluginParam* p = bridge_.parameter(index);
    return p != nullptr ? p : &fallbackParam_;
}

bool HostedClapPlugin::getState(std::vector<std::uint8_t>& out) const { return core_.saveState(out); }

bool HostedClapPlugin::setState(const std::uint8_t* data, std::size_t size) {
    bool faulted = false;
    if (!core_.loadState(data, size, faulted)) return false;
    // The loaded state may have changed both the parameter values and the latency, so both are
    // read again. A latency read that fails keeps the old number.
    ch::onMessageThread([&] {
        bridge_.refreshParamValues(core_.plugin, core_.paramsExt, true);
        std::uint32_t latency = 0;
        if (core_.latencyExt != nullptr && core_.readLatency(latency)) latency_.store(latency);
    });
    return true;
}

void HostedClapPlugin::markFailed() {
    failed_.store(true);
    // The exchange makes the report a one-time event: a drop from 32 to 0 raises a service
    // request, while a second call finds 0 and raises nothing. That is why several failure paths
    // may call this for the same block.
    if (latency_.exchange(0) != 0) {
        core_.flags.latencyReport.store(true);
        core_.raise(ch::kRequestService);
    }
}

// Calls stop_processing on the calling thread, which CLAP requires to be the audio thread. After a
// fault the instance counts as unsafe, so releaseOnMainThread makes no more calls into it.
void HostedClapPlugin::stopProcessingGuarded() {
    if (!core_.callVoid(&clap_plugin::stop_processing)) {
        unsafe_.store(true);
        markFailed();
    }
    // Cleared after a fault too, so that the stop is not tried a second time.
    processing_.store(false);
}

// The result is true even when activation fails; callers learn of that from isFailed().
bool HostedClapPlugin::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    ch::onMessageThread([&] { preparePluginOnMainThread(maxFrames, channelCount, rate); });
    return true;
}

// Brings the plug-in to the requested configuration in the order CLAP needs: deactivate, rescan
// parameters and ports, build buffers, activate, read the latency. Each early exit leaves the
// failed state set, except the one for an unchanged configuration. Zero arguments fall back to
// 4096 frames, 2 channels and 48000 Hz.
void HostedClapPlugin::preparePluginOnMainThread(std::uint32_t maxFrames, std::uint32_t channelCount,
                                                 std::uint32_t rate) {
    const std::uint32_t maxBlock = maxFrames != 0 ? maxFrames : 4096;
    const std::uint32_t chans = channelCount != 0 ? channelCount : 2;
    const std::uint32_t rateHz = rate != 0 ? rate : 48000;
    auto& f = core_.flags;
    auto fail = [&](bool unsafe) {
        failed_.store(true);
        if (unsafe) unsafe_.store(true);
        latency_.store(0);
        f.restartPending.store(false);
    };
    if (core_.plugin == nullptr || unsafe_.load()) {
        channels_ = chans;
        maxBlock_ = maxBlock;
        activated_.store(false);
        processing_.store(false);
        fail(false);
        return;
    }
    // Runs before the comparison below because a pending info rescan can set restartRequested,
    // which rules out keeping the current activation.
    serviceMainThread();
    // A second prepare with, say, 480 frames, 2 channels and 48000 Hz ends here without touching
    // the plug-in. Changing the block to 960 goes on to a full reactivation.
    if (activated_.load() && activeChannels_ == chans && activeMaxBlock_ == maxBlock && activeSampleRate_ == rateHz &&
        !f.restartRequested.load()) {
        f.restartPending.store(false);
        return;
    }
    // Cleared before the plug-in is called, so a request it makes during the steps below is still
    // seen at the end.
    f.restartRequested.store(false);
    channels_ = chans;
    maxBlock_ = maxBlock;
    // CLAP forbids deactivating a plug-in that is still processing, and stopping it belongs to the
    // audio thread. The instance can therefore only be given up here.
    if (processing_.load()) {
        activated_.store(false);
        fail(true);
        return;
    }
    layout_ = ch::ClapPortLayout{};
    bool discovered = true;
    if (activated_.load()) {
        discovered = core_.callVoid(&clap_plugin::deactivate);
        if (discovered) activated_.store(false);
    }
    // The parameter list and the ports may change shape only while the plug-in is inactive, so
    // both scans follow the deactivate.
    if (discovered && f.rebuildRequested.exchange(false)) paramListValid_ = rebuildParams();
    if (discovered) discovered = core_.discoverAudioPorts(layout_, chans);
    if (!discovered) {
        fail(true);
        return;
    }
    if (!paramListValid_) {
        activated_.store(false);
        processing_.store(false);
        fail(false);
        return;
    }
    bridge_.sizeEventSlots();
    if (!layout_.usable(false)) {
        portsUsable_.store(false);
        activated_.store(false);
        processing_.store(false);
        fail(false);
        return;
    }
    portsUsable_.store(true);
    // Building replaces the storage that the cached pointers below refer to, so no block may be
    // running, and all of them are taken again.
    buffers_.build(layout_, maxBlock);
    // An effect without a main input gets 0 channels here and is fed nothing. The output index is
    // used unchecked because usable() has accepted the layout.
    mainInChannels_ = layout_.mainInput < layout_.inputs.size() ? layout_.inputs[layout_.mainInput] : 0;
    mainOutChannels_ = layout_.outputs[layout_.mainOutput];
    mainInPort_ = buffers_.inChannels.empty() ? nullptr : buffers_.inChannels[layout_.mainInput].data();
    mainInPortChannels_ =
        buffers_.inChannels.empty() ? 0u : static_cast<std::uint32_t>(buffers_.inChannels[layout_.mainInput].size());
    mainOutPort_ = buffers_.outChannels[layout_.mainOutput].data();
    inList_ = buffers_.inBuffers.empty() ? nullptr : buffers_.inBuffers.data();
    inCount_ = static_cast<std::uint32_t>(buffers_.inBuffers.size());
    outList_ = buffers_.outBuffers.data();
    outCount_ = static_cast<std::uint32_t>(buffers_.outBuffers.size());
    sharedPorts_ = inCount_ <= 1 && outCount_ == 1 && mainInPortChannels_ <= PortScratch::kChannels &&
                   mainOutChannels_ <= PortScratch::kChannels && maxBlock <= PortScratch::kFrames;

    bool answer = false;
    bool completed = core_.activate(static_cast<double>(rateHz), maxBlock, answer);
    std::uint32_t latency = 0;
    if (completed && answer) {
        const void* ext = nullptr;
        // Looked up again after each activation, since a CLAP latency is only settled once the
        // plug-in is active.
        completed = core_.getExtension(CLAP_EXT_LATENCY, ext);
        if (completed) {
            core_.latencyExt = static_cast<const clap_plugin_latency*>(ext);
            // Clamped like every other latency read: 2^31 and more would read as a negative total.
            completed = core_.readLatency(latency);
        }
    }
    if (!completed) {
        // A fault in the latency steps comes after a successful activate, and answer is then still
        // true, so activated_ records that the plug-in was left active.
        activated_.store(answer);
        fail(true);
        return;
    }
    if (!answer) {
        activated_.store(false);
        processing_.store(false);
        fail(false);
        return;
    }
    activated_.store(true);
    latency_.store(latency);
    processing_.store(false);
    failed_.store(false);
    steadyTime_ = 0;
    activeChannels_ = chans;
    activeMaxBlock_ = maxBlock;
    activeSampleRate_ = rateHz;
    // A restart requested during activation stays pending, so blocks pass through until it is
    // serviced.
    f.restartPending.store(f.restartRequested.load());
}

// Copies only when the channel counts match, otherwise writes silence. For 480 stereo frames that
// is 960 floats. Input and output may be the same buffer, where memcpy would not be allowed and
// the samples are already in place.
void HostedClapPlugin::passThrough(AudioBlock& out, const AudioBlock& in, std::uint32_t frames) const {
    out.frames = frames;
    const std::size_t samples = static_cast<std::size_t>(frames) * out.channels;
    if (in.data != nullptr && in.channels == out.channels) {
        if (in.data != out.data) std::memcpy(out.data, in.data, samples * sizeof(float));
    } else {
        std::memset(out.data, 0, samples * sizeof(float));
    }
}

// Each stage follows pointers that the stage before it brought into cache, so the stages are meant
// to run in ascending order with time between them.
void HostedClapPlugin::prefetchState(unsigned stage) const {
    switch (stage) {
        case 0: {
            // The object's own lines: its flags, the bridge's list and the port records.
            const auto* self = reinterpret_cast<const char*>(this);
            for (std::size_t line = 0; line < sizeof(*this); line += 64) prefetchLine(self + line);
            break;
        }
        case 1:
            // What those lines point at: the list's record, the port tables the block walks
            // and the plug-in's record, whose process entry is read for the call.
            bridge_.prefetchList();
            prefetchLine(mainInPort_);
            prefetchLine(mainOutPort_);
            prefetchLine(inList_);
            prefetchLine(outList_);
            prefetchLine(core_.plugin);
            prefetchLine(reinterpret_cast<const char*>(core_.plugin) + 63);
            break;
        case 2:
            bridge_.prefetchListEntries();
            break;
        default:
            bridge_.prefetchHostChanges();
            break;
    }
}

void HostedClapPlugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    // Nothing is written without an output buffer; only a block the plug-in takes part in is
    // bounded by maxBlock.
    if (out.data == nullptr) {
        out.frames = 0;
        return;
    }
    auto& f = core_.flags;
    if (f.restartPending.load()) {
        // Stops the plug-in here if it still runs, so that the service call finds it ready to
        // deactivate.
        if (processing_.load()) stopProcessingGuarded();
        // The whole block, as far as the output holds it: the plug-in takes no part in it.
        passThrough(out, in, out.frames != 0 ? std::min(in.frames, out.frames) : in.frames);
        return;
    }
    // The plug-in was activated for at most maxBlock_ frames. An input of 1000 frames against 480
    // is processed as 480, and out.frames then reports 480.
    const std::uint32_t n = std::min(in.frames, maxBlock_);
    if (in.frames == 0) {
        out.frames = 0;
        return;
    }
    if (core_.plugin == nullptr || !activated_.load() || failed_.load() || !portsUsable_.load() || in.data == nullptr) {
        passThrough(out, in, n);
        return;
    }
    // The parameter scan's lines arrive while the input is fed.
    bridge_.prefetchHostChanges();
    // One main port each way takes the thread's shared channels, records made here for them.
    float* sharedIn[PortScratch::kChannels] = {};
    // These tables and records live on the stack and have to stay in scope until core_.process has
    // returned, since proc points at them.
    float* sharedOut[PortScratch::kChannels] = {};
    clap_audio_buffer sharedInPort{};
    clap_audio_buffer sharedOutPort{};
    float* const* inPort = mainInPort_;
    float* const* outPort = mainOutPort_;
    const clap_audio_buffer* inList = inList_;
    clap_audio_buffer* outList = outList_;
    if (sharedPorts_) {
        PortScratch& scratch = threadPortScratch();
        for (std::uint32_t c = 0; c < PortScratch::kChannels; ++c) {
            sharedIn[c] = scratch.in[c];
            sharedOut[c] = scratch.out[c];
        }
        if (inList != nullptr) {
            // Copies the whole record and swaps only the channel pointers, so channel count and
            // other fields stay as built and the record in buffers_ is not modified.
            sharedInPort = inList[0];
            sharedInPort.data32 = sharedIn;
            inList = &sharedInPort;
            inPort = sharedIn;
        }
        sharedOutPort = outList[0];
        sharedOutPort.data32 = sharedOut;
        outList = &sharedOutPort;
        outPort = sharedOut;
    }
    if (float* const* port = inPort; port != nullptr) {
        const std::uint32_t inputs = mainInPortChannels_;
        feedMainInput(in.data, in.channels, n, std::min(mainInChannels_, inputs), [port](std::uint32_t c) { return port[c]; });
        // Channels that the main input does not fill are silenced, because the shared scratch may
        // still hold samples of an earlier block.
        for (std::uint32_t c = std::min(mainInChannels_, inputs); c < inputs; ++c) std::memset(port[c], 0, n * sizeof(float));
    }
    // Activation leaves processing_ false, so the first block that gets here starts the plug-in,
    // on the audio thread as CLAP demands. A refusal counts as a failure just like a fault.
    if (!processing_.load()) {
        bool started = false;
        if (core_.callBool(&clap_plugin::start_processing, started) && started) {
            processing_.store(true);
        } else {
            markFailed();
            passThrough(out, in, n);
            return;
        }
    }
    // Read before written: a store or exchange of a flag that is almost always clear would be
    // a locked instruction in every block.
    if (f.processRequested.load(std::memory_order_relaxed)) f.processRequested.store(false);
    bridge_.clearQueuedEvents();
    bridge_.queueHostChanges();
    if (core_.paramsExt != nullptr && f.flushRequested.load(std::memory_order_relaxed) &&
        f.flushRequested.exchange(false)) {
        if (!core_.flushParams(bridge_.inputEvents(), bridge_.outputEvents())) markFailed();
        // The flush has delivered the queued changes already; left in the queue they would reach
        // the plug-in again in process.
        bridge_.clearQueuedEvents();
    }
    if (failed_.load()) {
        passThrough(out, in, n);
        return;
    }
    clap_process proc{};
    proc.steady_time = steadyTime_;
    proc.frames_count = n;
    proc.transport = nullptr;
    proc.audio_inputs = inList;
    proc.audio_inputs_count = inCount_;
    proc.audio_outputs = outList;
    proc.audio_outputs_count = outCount_;
    // CLAP expects valid event lists, so an empty input list and a dropping output list stand in
    // where there is nothing to exchange.
    proc.in_events = bridge_.queuedEvents() != 0 ? bridge_.inputEvents() : &ch::ClapInstance::kEmptyInput;
    proc.out_events = core_.paramsExt != nullptr ? bridge_.outputEvents() : &ch::ClapInstance::kDroppingOutput;
    clap_process_status status = CLAP_PROCESS_ERROR;
    if (!core_.process(proc, status)) markFailed();
    steadyTime_ += n;
    // The plug-in may ask for a restart from inside process. It is stopped at once, but the output
    // of this block is still used; passing through begins with the next one.
    if (f.restartPending.load()) stopProcessingGuarded();
    // The plug-in has written to its port buffers only, so out.data is untouched here and an
    // in-place block still holds its input.
    if (failed_.load() || status == CLAP_PROCESS_ERROR) {
        markFailed();
        passThrough(out, in, n);
        return;
    }
    float* const* port = outPort;
    spreadMainOutput(out.data, out.channels, n, mainOutChannels_, [port](std::uint32_t c) { return static_cast<const float*>(port[c]); });
    out.frames = n;
}

void HostedClapPlugin::onAudioThreadParked() {
    if (core_.plugin != nullptr && processing_.load()) stopProcessingGuarded();
}

// Deactivates the plug-in unless it is unsafe. One that still processes cannot be deactivated from
// this thread and is marked unsafe, which makes the destructor abandon it.
void HostedClapPlugin::releaseOnMainThread() {
    if (core_.plugin != nullptr && processing_.load()) {
        unsafe_.store(true);
        markFailed();
    }
    if (unsafe_.load()) return;
    if (activated_.load()) {
        if (core_.callVoid(&clap_plugin::deactivate)) {
            activated_.store(false);
        } else {
            unsafe_.store(true);
            markFailed();
        }
    }
}

void HostedClapPlugin::releasePlugin() {
    ch::onMessageThread([&] { releaseOnMainThread(); });
}

HostedClapPlugin::~HostedClapPlugin() {
    // Closed first, so that the teardown below no longer notifies a context its owner may be about
    // to drop.
    core_.closeNotifier();
    try {
        // The hop can throw when the message thread refuses work. The exception must not leave the
        // destructor, and without the hop the deactivate did not happen, so the instance counts as
        // unsafe.
        ch::onMessageThread([&] { releaseOnMainThread(); });
    } catch (...) {
        unsafe_.store(true);
    }
    core_.endAtDestruction(processing_.load() || unsafe_.load(), false,
                           "[CLAP] abandoning unsafe effect instance after failed audio-thread quiesce\n",
                           "[CLAP] effect destroy faulted; retaining module\n");
}

void HostedClapPlugin::setRequestNotifier(void* context, PluginRequestNotify notify) {
    core_.setRequestNotifier(context, notify);
}

// The main port indices are hashed too, so moving the main port within an otherwise equal layout
// gives a new hash.
std::uint64_t HostedClapPlugin::layoutHash() const {
    const std::uint32_t extra[] = {layout_.mainInput, layout_.mainOutput};
    return ch::clapPortLayoutHash(layout_, extra, 2);
}

// Carries out what the plug-in's callbacks only recorded. A failed effect drops these requests
// without a call into the plug-in.
void HostedClapPlugin::serviceMainThread() {
    if (core_.plugin == nullptr) return;
    auto& f = core_.flags;
    if (failed_.load()) {
        f.callbackPending.store(false);
        f.latencyChanged.store(false);
        f.infoRescan.store(false);
        f.valuesRescan.store(false);
        return;
    }
    // The flag is cleared before the call, so a callback requested from within on_main_thread is
    // kept for the next service.
    if (f.callbackPending.exchange(false)) (void)core_.callVoid(&clap_plugin::on_main_thread);
    if (f.latencyChanged.exchange(false) && core_.latencyExt != nullptr) {
        std::uint32_t latency = 0;
        if (core_.readLatency(latency)) latency_.store(latency);
    }
    if (f.infoRescan.exchange(false)) {
        bool changed = false;
        bridge_.rebuildParamList(core_.plugin, core_.paramsExt, true, &changed);
        // A changed list cannot be adopted while the plug-in is active. The rebuild is left to the
        // next prepare, after its deactivate, and blocks pass through until then.
        if (changed) {
            f.rebuildRequested.store(true);
            f.restartRequested.store(true);
            f.restartPending.store(true);
            core_.raise(ch::kRequestRestart);
        }
    }
    if (f.valuesRescan.exchange(false)) bridge_.refreshParamValues(core_.plugin, core_.paramsExt, false);
}

// Answers with bit 1 when latency or layout changed and bit 2 when the plug-in's state did.
// Restart requests that are not allowed now are raised again, which notifies the owner once more.
std::uint32_t HostedClapPlugin::serviceNonRealtimeRequests(bool allowRestart) {
    auto& f = core_.flags;
    // Taken before any work is done, so requests raised during the service stay pending for the
    // next call.
    const std::uint32_t bits = core_.takePendingRequests();
    const bool dirty = f.stateDirty.exchange(false);
    const bool report = f.latencyReport.exchange(false);
    const std::uint32_t serviced = bits & (ch::kRequestService | (allowRestart ? ch::kRequestRestart : 0u));
    if ((bits & ~serviced) != 0) core_.raise(bits & ~serviced);
    if (serviced == 0) {
        // The report was already taken from its flag, so it is put back with a service request or
        // the latency change would be lost.
        if (report) {
            f.latencyReport.store(true);
            core_.raise(ch::kRequestService);
        }
        return dirty ? 2u : 0u;
    }
    std::uint32_t answer = (report ? 1u : 0u) | (dirty ? 2u : 0u);
    const std::uint64_t hash = layoutHash();
    const std::uint32_t latency = latency_.load();
    try {
        ch::onMessageThread([&] {
            serviceMainThread();
            // An earlier prepare may have satisfied the request already. The last active
            // configuration is reused; before a first activation the recorded sizes and 48000 Hz
            // serve.
            if ((serviced & ch::kRequestRestart) != 0 && f.restartRequested.load()) {
                const bool active = activeMaxBlock_ != 0;
                preparePluginOnMainThread(active ? activeMaxBlock_ : maxBlock_, active ? activeChannels_ : channels_,
                                          active ? activeSampleRate_ : 48000);
            }
        });
        // Compared with the values from before the hop, so a latency going from 0 to 64 sets bit 1
        // however the change came about.
        if (layoutHash() != hash || latency_.load() != latency) answer |= 1u;
    } catch (...) {
        failed_.store(true);
        unsafe_.store(true);
        latency_.store(0);
        f.restartRequested.store(false);
        f.restartPending.store(false);
        answer |= 1u;
    }
    return answer;
}

}  // namespace kova
