/*
 * Drives one JUCE-loaded VST3 instance as an effect in a chain. A prepare detaches the latency
 * listener, configures the plug-in, sizes the buffers and attaches the listener again; each block
 * is then split into channels, run through the plug-in under a guard and interleaved back. Changes
 * noticed on other threads gather as bits in the listener's pending mask until a service call
 * takes them and acts on the message thread. Faults end in failed_, which turns processing into a
 * pass-through, and renderFaulted_ also bars later calls that would need the plug-in's processing
 * lock.
 */
#include "engine/hosting/vst3/hosted_vst3_plugin.h"

#include "kova/platform/processes/memory.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/core/graph/prefetch_line.h"
#include "engine/hosting/hosts/cable_channel_map.h"
#include "engine/hosting/hosts/fault_guard.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/hosts/port_scratch.h"
#include "engine/hosting/vst3/vst3_guarded_calls.h"
#include "engine/hosting/vst3/vst3_state.h"

namespace kova {

namespace {

// A chain that processed no block for this long is taken as not being processed.
constexpr std::int64_t kSilentAfterMs = 50;

// Used both to stamp a block and to measure its age, so a change of the wall clock cannot make a
// running chain look silent.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A null instance is accepted: the bridge stays unbuilt, blocks yield zero frames, and the first
// prepare marks the effect failed.
HostedVst3Plugin::HostedVst3Plugin(std::unique_ptr<juce::AudioPluginInstance>&& instance, HostedPluginDesc&& desc)
    : instance_(std::move(instance)),
      listener_(std::make_unique<HostedVst3LatencyListener>()),
      typeId_(std::move(desc.id)),
      path_(std::move(desc.path)),
      displayName_(std::move(desc.name)),
      category_(std::move(desc.category)) {
    if (displayName_.empty()) displayName_ = "VST3 Plugin";
    if (category_.empty()) category_ = "External";
    if (instance_) JuceHost::instance().callOnMessageThread([this] { bridge_.build(*instance_); });
}

// The notifier closes first, then the listener is detached, then the plug-in is released and
// deleted. Whenever a step abandons the instance, instance_ is empty afterwards and the steps
// below it are skipped.
HostedVst3Plugin::~HostedVst3Plugin() {
    preparedForHandOver_.store(false, std::memory_order_release);
    if (listener_) listener_->closeNotifier();
    if (!detachLatencyListener() || renderFaulted_.load(std::memory_order_acquire)) abandonInstance();
    // A plug-in that was not prepared, or was already released, goes straight to its deletion.
    if (instance_ && pluginPrepared_) {
        pluginPrepared_ = false;
        if (!guardedOnMessageThread([this] {
                injectVst3FaultAt(Vst3CallSite::Release);
                instance_->releaseResources();
            })) {
            abandonInstance();
        }
    }
    if (instance_) {
        // Ownership leaves the unique_ptr before the guarded delete, so a fault halfway through
        // cannot lead to a second delete of the same object.
        juce::AudioPluginInstance* raw = instance_.release();
        const bool destroyed = guardedOnMessageThread([raw] {
            injectVst3FaultAt(Vst3CallSite::Destroy);
            delete raw;
        });
        // A listener the faulting plug-in may still call stays alive.
        if (!destroyed) {
            platform::KeepAbandoned(raw);
            platform::KeepAbandoned(listener_.get());
            (void)listener_.release();
        }
    }
    // Reached after the instance is gone, so a listener destroyed here has outlived the plug-in
    // that reported to it. After a faulting delete the pointer is already empty and this does
    // nothing.
    listener_.reset();
}

void HostedVst3Plugin::setRequestNotifier(void* context, PluginRequestNotify notify) {
    if (listener_) listener_->installNotifier(context, notify);
}

// Only looks at the bits; serviceNonRealtimeRequests is what takes them.
std::uint32_t HostedVst3Plugin::pendingRequests() const {
    return listener_ ? listener_->pending.load(std::memory_order_acquire) : 0u;
}

// The result is a mask of its own: 1 for a changed latency, 2 for a changed plug-in state. A
// latency going from 0 to 40 gives 1, and together with a state change 3.
std::uint32_t HostedVst3Plugin::serviceNonRealtimeRequests(bool audioThreadParked) {
    (void)audioThreadParked;
    if (!listener_) return 0;
    // Reading and clearing in one exchange keeps a bit raised during this call for the next one.
    const std::uint32_t bits = listener_->pending.exchange(0, std::memory_order_acq_rel);
    if (bits == 0) return 0;
    std::uint32_t result = (bits & kVst3StateChanged) != 0 ? 2u : 0u;
    // Cleared before the push, so the render thread looks for unsynced values again and a value
    // written meanwhile can raise its own request.
    parameterPushPending_.store(false, std::memory_order_release);
    if ((bits & (kVst3ParameterPull | kVst3ParameterPush)) != 0 && !bridge_.empty() && instance_ && !isFailed()) {
        try {
            JuceHost::instance().callOnMessageThread([&] {
                if ((bits & kVst3ParameterPull) != 0) bridge_.pullParameterValues();
                if ((bits & kVst3ParameterPush) != 0) bridge_.pushParameterValues();
            });
        } catch (...) {
        }
    }
    if (isFailed()) {
        // A faulting block has usually zeroed the latency itself, so the old value alone would not
        // show the loss. With 40 samples before the fault, this exchange returns 0 and
        // kVst3LatencyLostToFault is what reports the change.
        const std::uint32_t old = latencySamples_.exchange(0, std::memory_order_acq_rel);
        if ((bits & kVst3LatencyLostToFault) != 0 || old != 0) result |= 1u;
        return result;
    }
    if ((bits & kVst3LatencyChanged) != 0 && instance_) {
        int latency = 0;
        if (guardedOnMessageThread([&] {
                injectVst3FaultAt(Vst3CallSite::ReadLatency);
                latency = instance_->getLatencySamples();
            })) {
            const auto now = static_cast<std::uint32_t>(std::max(latency, 0));
            // Reported only if the number differs: a plug-in that announces 40 while 40 is stored
            // adds nothing to the result. A negative answer counts as 0.
            if (latencySamples_.exchange(now, std::memory_order_acq_rel) != now) result |= 1u;
        } else {
            // Marks the effect failed but keeps the instance, unlike the faults that abandon it.
            failed_.store(true, std::memory_order_release);
            latencySamples_.store(0, std::memory_order_release);
            result |= 1u;
        }
    }
    return result;
}

// With the last block stamped at 1000 ms, 1049 still counts as lately and 1050 no longer does.
bool HostedVst3Plugin::processedLately() const {
    return steadyMs() - lastBlockMs_.load(std::memory_order_acquire) < kSilentAfterMs;
}

// Does nothing while blocks are running, because processPlugin then finds the unsynced values
// itself and raises the push request.
void HostedVst3Plugin::onParametersWritten() {
    if (!instance_ || isFailed() || bridge_.empty() || !bridge_.hasUnsyncedValue() || processedLately()) return;
    try {
        JuceHost::instance().callOnMessageThread([this] { handOverWhileSilent(); });
    } catch (...) {
    }
}

void HostedVst3Plugin::handOverWhileSilent() {
    // Tested again here, since the effect may have failed between the caller's check and this run
    // on the message thread.
    if (!instance_ || isFailed() || renderFaulted_.load(std::memory_order_acquire)) return;
    bridge_.pushParameterValues();
    // JUCE hands parameter values to a VST3 processor only inside a processed block; a block
    // of one silent frame delivers them (and whatever the plug-in reports back, such as a
    // new latency) while the cable carries nothing. The render thread, should it start
    // meanwhile, waits on JUCE's own processing lock.
    if (!preparedForHandOver_.load(std::memory_order_acquire) || processedLately()) return;
    juce::AudioPluginInstance* plugin = instance_.get();
    // The plug-in writes its output into the same buffer and may leave MIDI events, so both are
    // emptied before each hand-over.
    silentBuffer_.clear();
    silentMidi_.clear();
    if (!guardedOnMessageThread([&] { plugin->processBlock(silentBuffer_, silentMidi_); })) {
        // As a fault in the render thread's block: JUCE's processing lock stays taken.
        renderFaulted_.store(true, std::memory_order_release);
        failed_.store(true, std::memory_order_release);
        if (latencySamples_.exchange(0, std::memory_order_acq_rel) != 0 && listener_) {
            listener_->raise(kVst3LatencyLostToFault);
        }
    }
}

// Answers true on every path; callers learn of a failure from isFailed(). Zero channels or frames
// become 1 and a zero rate becomes 48000, so the remembered configuration of a completed prepare
// holds no zero.
bool HostedVst3Plugin::preparePlugin(std::uint32_t blockFrames, std::uint32_t channelCount, std::uint32_t rateHz) {
    if (!instance_) {
        pluginPrepared_ = false;
        failed_.store(true, std::memory_order_release);
        latencySamples_.store(0, std::memory_order_release);
        return true;
    }
    if (renderFaulted_.load(std::memory_order_acquire)) return true;  // stays failed
    const std::uint32_t ch = std::max(channelCount, 1u);
    const std::uint32_t block = std::max(blockFrames, 1u);
    const double rate = rateHz == 0 ? 48000.0 : static_cast<double>(rateHz);
    // An unchanged configuration leaves the plug-in untouched. setState zeroes the remembered
    // values to get past this test.
    if (pluginPrepared_ && preparedRate_ == rate && preparedChannels_ == ch && preparedBlock_ == block) return true;
    // Keeps handOverWhileSilent from starting a silent block while the plug-in is being
    // reconfigured.
    preparedForHandOver_.store(false, std::memory_order_release);
    if (!detachLatencyListener()) {
        abandonInstance();
        return true;
    }
    // The guarded call fills locals, and the members are written only after it succeeds, so a
    // fault halfway leaves no mixture of old and new channel counts.
    int ins = 0;
    int outs = 0;
    int mainIns = 0;
    int mainOuts = 0;
    int latency = 0;
    juce::AudioPluginInstance* plugin = instance_.get();
    const bool ok = guardedOnMessageThread([&] {
        injectVst3FaultAt(Vst3CallSite::Prepare);
        plugin->setPlayConfigDetails(static_cast<int>(ch), static_cast<int>(ch), rate, static_cast<int>(block));
        plugin->prepareToPlay(rate, static_cast<int>(block));
        // Channel counts and latency are read after prepareToPlay, since a plug-in may settle them
        // there.
        ins = plugin->getTotalNumInputChannels();
        outs = plugin->getTotalNumOutputChannels();
        mainIns = plugin->getMainBusNumInputChannels();
        mainOuts = plugin->getMainBusNumOutputChannels();
        latency = plugin->getLatencySamples();
    });
    if (!ok) {
        abandonInstance();
        return true;
    }
    channels_ = ch;
    pluginInputs_ = static_cast<std::uint32_t>(std::max(ins, 0));
    // The main bus is held within the total: 4 main inputs out of 2 in all become 2, and a
    // negative count becomes 0.
    mainInputs_ = static_cast<std::uint32_t>(std::clamp(mainIns, 0, std::max(ins, 0)));
    mainOutputs_ = static_cast<std::uint32_t>(std::clamp(mainOuts, 0, std::max(outs, 0)));
    // JUCE processes in place, so one buffer must hold the larger of inputs and outputs. A stereo
    // cable into a plug-in with 4 inputs and 2 outputs needs 4 channels.
    const std::uint32_t bufferChannels =
        std::max({ch, static_cast<std::uint32_t>(std::max(ins, 0)), static_cast<std::uint32_t>(std::max(outs, 0)), 1u});
    // The buffer's real size is compared as well, because processPlugin may have shortened it to a
    // smaller block since the last prepare.
    if (bufferChannels != bufferChannels_ || block != maxBlock_ ||
        workBuffer_.getNumChannels() != static_cast<int>(bufferChannels) ||
        workBuffer_.getNumSamples() != static_cast<int>(block)) {
        workBuffer_.setSize(static_cast<int>(bufferChannels), static_cast<int>(block), false, true, false);
    }
    bufferChannels_ = bufferChannels;
    maxBlock_ = block;
    // Resized on the message thread, where handOverWhileSilent uses it, so the two cannot overlap.
    JuceHost::instance().callOnMessageThread(
        [this, bufferChannels] { silentBuffer_.setSize(static_cast<int>(bufferChannels), 1, false, true, false); });
    midi_.ensureSize(12296);  // a no-op once it holds that much
    latencySamples_.store(static_cast<std::uint32_t>(std::max(latency, 0)), std::memory_order_release);
    preparedRate_ = rate;
    preparedChannels_ = ch;
    preparedBlock_ = block;
    // Ends a failure that kept the instance, such as a fault while reading the latency.
    failed_.store(false, std::memory_order_release);
    parameterPushPending_.store(false, std::memory_order_release);
    pluginPrepared_ = true;
    // Only what this prepare resolves: a state change or a plug-in parameter change still
    // waits for its service.
    if (listener_) {
        listener_->pending.fetch_and(~(kVst3LatencyChanged | kVst3LatencyLostToFault | kVst3ParameterPush),
                                     std::memory_order_acq_rel);
    }
    // Attached after the bits are cleared, so a change the plug-in reports from here on is not
    // wiped by this prepare.
    attachLatencyListener();
    // Copies the flag instead of storing true, because attaching the listener may just have
    // abandoned the instance.
    preparedForHandOver_.store(pluginPrepared_, std::memory_order_release);
    return true;
}

void HostedVst3Plugin::attachLatencyListener() {
    if (!Vst3ListenerLink{listenerUsable_, listenerAttached_}.attach(instance_.get(), listener_.get())) {
        (void)detachLatencyListener();
        abandonInstance();
        return;
    }
    // A prepared plug-in always has its listener registered.
    if (instance_ && !listenerAttached_) abandonInstance();
}

bool HostedVst3Plugin::detachLatencyListener() {
    return Vst3ListenerLink{listenerUsable_, listenerAttached_}.detach(instance_.get(), listener_.get());
}

// The flags change before the instance is given up. failed_ is what makes later blocks pass audio
// through, as processPlugin tests it ahead of the instance pointer.
void HostedVst3Plugin::abandonInstance() {
    pluginPrepared_ = false;
    preparedForHandOver_.store(false, std::memory_order_release);
    failed_.store(true, std::memory_order_release);
    latencySamples_.store(0, std::memory_order_release);
    Vst3ListenerLink{listenerUsable_, listenerAttached_}.abandon(instance_, listener_);
}

void HostedVst3Plugin::raiseParameterPushRequest() {
    // The flag stops processPlugin from checking and raising again on each block until a service
    // or a prepare clears it.
    parameterPushPending_.store(true, std::memory_order_release);
    if (listener_) listener_->raise(kVst3ParameterPush);
}

// Stages are meant to run in rising order: stage 1 reads pointers held in the lines that stage 0
// fetched, and stage 2 goes on from the bridge's table.
void HostedVst3Plugin::prefetchState(unsigned stage) const {
    switch (stage) {
        case 0: {
            // The object's own lines: its flags, the bridge's table and the work buffer's record.
            const auto* self = reinterpret_cast<const char*>(this);
            for (std::size_t line = 0; line < sizeof(*this); line += 64) prefetchLine(self + line);
            break;
        }
        case 1: {
            // What those lines point at: the parameter table, the work buffer's channel table
            // and the first lines of the plug-in's instance.
            bridge_.prefetchEntryTable();
            prefetchLine(workBuffer_.getArrayOfReadPointers());
            const auto* plugin = reinterpret_cast<const char*>(instance_.get());
            if (plugin != nullptr) {
                // Three lines, at offsets 0, 64 and 128.
                for (std::size_t line = 0; line < 192; line += 64) prefetchLine(plugin + line);
            }
            break;
        }
        case 2:
            // Relaxed is enough here: a stale flag costs at most a useless or a missing prefetch.
            if (!bridge_.empty() && !parameterPushPending_.load(std::memory_order_relaxed)) bridge_.prefetchSyncState();
            break;
        default:
            break;
    }
}

// On entry out.frames is the room the pass-through path may fill; on return it is the number of
// frames delivered.
void HostedVst3Plugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    if (out.data == nullptr || in.data == nullptr) {
        out.frames = 0;
        return;
    }
    if (isFailed()) {
        const std::uint32_t frames = std::min(in.frames, out.frames);
        if (out.data != in.data) {
            // For 64 frames of 2 channels this moves 64 x 2 x 4 = 512 bytes. memmove allows the
            // two blocks to overlap.
            std::memmove(out.data, in.data, sizeof(float) * static_cast<std::size_t>(frames) * out.channels);
        }
        out.frames = frames;
        return;
    }
    // Comes after the failure test, so an abandoned effect still passes audio, while one merely
    // not prepared delivers no frames.
    if (!instance_ || !pluginPrepared_) {
        out.frames = 0;
        return;
    }
    // A block longer than the prepared one is cut: 512 frames against a prepared 128 deliver 128.
    const std::uint32_t frames = std::min(in.frames, maxBlock_);
    lastBlockMs_.store(steadyMs(), std::memory_order_release);
    // The records' lines arrive while the input is fed; they are checked before the block.
    const bool checkValues = !bridge_.empty() && !parameterPushPending_.load(std::memory_order_acquire);
    if (checkValues) bridge_.prefetchSyncState();
    // A buffer of at most the shared channels and block runs on the thread's shared channels
    // (see port_scratch.h), through a view made here; a larger one on the effect's own.
    const bool shared = bufferChannels_ <= PortScratch::kChannels && frames <= PortScratch::kFrames;
    float* sharedChannels[PortScratch::kChannels] = {};
    if (shared) {
        PortScratch& scratch = threadPortScratch();
        for (std::uint32_t c = 0; c < PortScratch::kChannels; ++c) sharedChannels[c] = scratch.in[c];
    } else {
        // Keeps the existing allocation: frames is at most maxBlock_, which the prepare already
        // made room for, so the render thread does not allocate here.
        workBuffer_.setSize(static_cast<int>(bufferChannels_), static_cast<int>(frames), false, false, true);
    }
    juce::AudioBuffer<float> sharedView(sharedChannels, shared ? static_cast<int>(bufferChannels_) : 0,
                                        shared ? static_cast<int>(frames) : 0);
    juce::AudioBuffer<float>& buffer = shared ? sharedView : workBuffer_;
    // The main input bus comes first in the buffer; side-chain and other buses stay silent.
    const std::uint32_t mainInputs = std::min(mainInputs_, bufferChannels_);
    auto channel = [&buffer](std::uint32_t c) { return buffer.getWritePointer(static_cast<int>(c)); };
    feedMainInput(in.data, in.channels, frames, mainInputs, channel);
    // Channels past the plug-in's inputs are no input of it: nothing reads them before it writes.
    const std::uint32_t inputs = std::min(pluginInputs_, bufferChannels_);
    // The buffer still holds samples of earlier use. With 2 main inputs out of 4, channels 2 and 3
    // are zeroed, or the side-chain would hear them.
    for (std::uint32_t c = mainInputs; c < inputs; ++c) std::fill(channel(c), channel(c) + frames, 0.0f);
    if (checkValues && bridge_.hasUnsyncedValue()) raiseParameterPushRequest();
    // Drops whatever events the plug-in left in the buffer during the previous block.
    midi_.clear();
    juce::AudioPluginInstance* plugin = instance_.get();
    // Runs directly on the render thread; zero means that the call returned normally.
    const std::uint32_t code = renderGuarded([&] { plugin->processBlock(buffer, midi_); });
    if (code == 0) {
        spreadMainOutput(out.data, out.channels, frames, std::min(mainOutputs_, bufferChannels_),
                         [&buffer](std::uint32_t c) { return buffer.getReadPointer(static_cast<int>(c)); });
        out.frames = frames;
        return;
    }
    renderFaulted_.store(true, std::memory_order_release);
    failed_.store(true, std::memory_order_release);
    // Raised only if there was a latency to lose, so a fault in a plug-in without latency causes
    // no needless request.
    if (latencySamples_.exchange(0, std::memory_order_acq_rel) != 0 && listener_) {
        listener_->raise(kVst3LatencyLostToFault);
    }
    // Output is written only after a successful call, so when both blocks share memory the input
    // is still intact and already is the pass-through result.
    if (out.data != in.data) {
        std::memmove(out.data, in.data, sizeof(float) * static_cast<std::size_t>(frames) * out.channels);
    }
    out.frames = frames;
}

void HostedVst3Plugin::releasePlugin() {
    if (!instance_ || !pluginPrepared_) return;
    // Cleared before the calls below, so a second release returns at once and the next prepare
    // configures the plug-in again, even with equal values.
    pluginPrepared_ = false;
    preparedForHandOver_.store(false, std::memory_order_release);
    // No call is made into a plug-in whose block faulted; the destructor abandons it later.
    if (renderFaulted_.load(std::memory_order_acquire)) return;
    if (!detachLatencyListener()) {
        abandonInstance();
        return;
    }
    juce::AudioPluginInstance* plugin = instance_.get();
    if (!guardedOnMessageThread([plugin] {
            injectVst3FaultAt(Vst3CallSite::Release);
            plugin->releaseResources();
        })) {
        abandonInstance();
    }
}

// A failed read returns false without marking the effect failed, so audio processing goes on.
bool HostedVst3Plugin::getState(std::vector<std::uint8_t>& out) const {
    out.clear();
    if (!instance_) return false;
    return readVst3State(*instance_, out);
}

bool HostedVst3Plugin::setState(const std::uint8_t* data, std::size_t size) {
    // JUCE takes the size as an int, hence the limit at the largest positive 32-bit value.
    if (!instance_ || data == nullptr || size < 1 || size > 0x7FFFFFFFu) return false;
    juce::AudioPluginInstance* plugin = instance_.get();
    bool applied = false;
    // -1 stands for an unread latency: if that read faults, the state still counts as applied and
    // the stored latency stays.
    int latency = -1;
    try {
        JuceHost::instance().callOnMessageThread([&] {
            applied = guardedHere([&] { plugin->setStateInformation(data, static_cast<int>(size)); });
            if (!applied) return;
            if (!guardedHere([&] { latency = plugin->getLatencySamples(); })) latency = -1;
            // Brings the bridge's values in line with the state just loaded.
            bridge_.pullParameterValues();
        });
    } catch (...) {
        applied = false;
    }
    if (!applied) {
        abandonInstance();
        return false;
    }
    if (latency >= 0) latencySamples_.store(static_cast<std::uint32_t>(latency), std::memory_order_release);
    // No prepare asks for these zeros, so the next one goes through to the plug-in even with the
    // same rate, channels and block.
    preparedRate_ = 0.0;
    preparedChannels_ = 0;
    preparedBlock_ = 0;
    return true;
}

}  // namespace kova
