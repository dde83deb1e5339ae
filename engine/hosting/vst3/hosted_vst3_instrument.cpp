/*
 * Plays a JUCE plug-in instance as an instrument while containing its faults. Preparing,
 * resetting, setting state and teardown run on the message thread under a fault guard; render
 * calls processBlock under its own guard on the caller's thread. prepare must succeed before
 * render gives sound, and it also registers the listener whose pending bits
 * serviceNonRealtimeRequests turns into results. A fault in processing sets failed_, which makes
 * render write silence; some other faults abandon the instance, leaving instance_ null so that
 * later calls stop at their null checks.
 */
#include "engine/hosting/vst3/hosted_vst3_instrument.h"

#include <algorithm>

#include "engine/hosting/hosts/fault_guard.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/vst3/vst3_guarded_calls.h"
#include "engine/hosting/vst3/vst3_state.h"
#include "kova/platform/processes/memory.h"

namespace kova {

// Decides how many of an event's three bytes render passes on. For example 0x90 gives 3, 0xC5
// gives 2, 0xF2 gives 3 and 0xF8 gives 1; a value below 0x80 also falls through to 1.
std::uint32_t midiMessageLength(std::uint8_t status) {
    if ((status >= 0x80 && status <= 0xBF) || (status >= 0xE0 && status <= 0xEF)) return 3;
    if (status >= 0xC0 && status <= 0xDF) return 2;
    if (status == 0xF1 || status == 0xF3) return 2;
    if (status == 0xF2) return 3;
    return 1;
}

HostedVst3Instrument::HostedVst3Instrument(std::unique_ptr<juce::AudioPluginInstance>&& instance,
                                           HostedPluginDesc&& desc)
    : instance_(std::move(instance)),
      listener_(std::make_unique<HostedVst3InstrumentLatencyListener>()),
      typeId_(std::move(desc.id)),
      name_(std::move(desc.name)) {
    if (name_.empty()) name_ = "VST3 Instrument";
}

// Closes the notifier first so that teardown no longer calls into the engine. When unregistering
// faults or rendering had faulted, the instance is abandoned and instance_ is null, which skips
// the release and delete below.
HostedVst3Instrument::~HostedVst3Instrument() {
    if (listener_) listener_->closeNotifier();
    if (!detachLatencyListener() || renderFaulted_.load(std::memory_order_acquire)) abandonInstance();
    const bool wasPrepared = prepared_;
    prepared_ = false;
    if (instance_) {
        juce::AudioPluginInstance* raw = instance_.release();
        bool destroyed = false;
        // A never-prepared instance is destroyed too; only a faulted one is left alone.
        const bool faultedBefore = anyCallFaulted_;
        (void)guardedOnMessageThread([&] {
            if (faultedBefore) return;
            if (wasPrepared && !guardedHere([raw] {
                    injectVst3FaultAt(Vst3CallSite::Release);
                    raw->releaseResources();
                })) {
                return;
            }
            // Release and delete have separate guards. destroyed turns true only when the delete
            // went through, so a fault in either, an earlier fault or a closure that never ran all
            // lead to keeping the instance alive.
            destroyed = guardedHere([raw] {
                injectVst3FaultAt(Vst3CallSite::Destroy);
                delete raw;
            });
        });
        if (!destroyed) {
            platform::KeepAbandoned(raw);
            platform::KeepAbandoned(listener_.get());
            (void)listener_.release();
        }
    }
    listener_.reset();
}

void HostedVst3Instrument::setRequestNotifier(void* context, PluginRequestNotify notify) {
    if (listener_) listener_->installNotifier(context, notify);
}

std::uint32_t HostedVst3Instrument::pendingRequests() const {
    return listener_ ? listener_->pending.load(std::memory_order_acquire) : 0u;
}

// In the result, 1 marks a changed latency, a changed output count or a fault, and 2 marks changed
// state. The exchange takes the pending bits in one step, so a bit raised during the call waits
// for the next one.
std::uint32_t HostedVst3Instrument::serviceNonRealtimeRequests(bool audioThreadParked) {
    (void)audioThreadParked;
    if (!listener_) return 0;
    const std::uint32_t bits = listener_->pending.exchange(0, std::memory_order_acq_rel);
    if (bits == 0) return 0;
    std::uint32_t result = (bits & kVst3StateChanged) != 0 ? 2u : 0u;
    if (!instance_) return result;
    int outs = 0;
    int latency = 0;
    juce::AudioPluginInstance* plugin = instance_.get();
    if (!guardedOnMessageThread([&] {
            injectVst3FaultAt(Vst3CallSite::ReadLatency);
            outs = plugin->getTotalNumOutputChannels();
            latency = plugin->getLatencySamples();
        })) {
        anyCallFaulted_ = true;
        failed_.store(true, std::memory_order_release);
        latencySamples_.store(0, std::memory_order_release);
        return result | 1u;
    }
    const auto now = static_cast<std::uint32_t>(std::max(latency, 0));
    if (latencySamples_.exchange(now, std::memory_order_acq_rel) != now) result |= 1u;
    const auto outputs = static_cast<std::uint32_t>(std::max(outs, 1));
    // The work buffer and channel mapping were sized for the old output count. Zeroing these
    // values defeats the early return in prepare and, through preparedChannels_ being 0, makes
    // needsReprepare true.
    if (prepared_ && outputs != pluginOutputs_) {
        preparedRate_ = 0.0;
        preparedChannels_ = 0;
        preparedBlock_ = 0;
        result |= 1u;
    }
    return result;
}

void HostedVst3Instrument::prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) {
    if (!instance_) {
        prepared_ = false;
        return;
    }
    if (renderFaulted_.load(std::memory_order_acquire)) return;  // stays failed and silent
    const double rate = sampleRate == 0 ? 48000.0 : static_cast<double>(sampleRate);
    const std::uint32_t ch = std::max(channels, 1u);
    const std::uint32_t block = std::max(maxBlockFrames, 1u);
    if (prepared_ && preparedRate_ == rate && preparedChannels_ == ch && preparedBlock_ == block) return;
    if (!detachLatencyListener()) {
        abandonInstance();
        return;
    }
    int ins = 0;
    int outs = 0;
    int latency = 0;
    juce::AudioPluginInstance* plugin = instance_.get();
    if (!guardedOnMessageThread([&] {
            injectVst3FaultAt(Vst3CallSite::Prepare);
            plugin->setPlayConfigDetails(0, static_cast<int>(ch), rate, static_cast<int>(block));
            plugin->prepareToPlay(rate, static_cast<int>(block));
            ins = plugin->getTotalNumInputChannels();
            outs = plugin->getTotalNumOutputChannels();
            latency = plugin->getLatencySamples();
        })) {
        abandonInstance();
        return;
    }
    channels_ = ch;
    pluginOutputs_ = static_cast<std::uint32_t>(std::max(outs, 1));
    // The plug-in works in place, so the buffer must hold its inputs as well as its outputs: 2
    // requested channels with 0 inputs and 6 outputs need 6.
    const std::uint32_t bufferChannels =
        std::max({ch, static_cast<std::uint32_t>(std::max(ins, 0)), pluginOutputs_, 1u});
    // render shrinks the buffer to its own block, so the buffer's real size is compared as well as
    // the remembered one.
    if (bufferChannels != bufferChannels_ || block != maxBlock_ ||
        workBuffer_.getNumChannels() != static_cast<int>(bufferChannels) ||
        workBuffer_.getNumSamples() != static_cast<int>(block)) {
        workBuffer_.setSize(static_cast<int>(bufferChannels), static_cast<int>(block), false, true, false);
    }
    bufferChannels_ = bufferChannels;
    maxBlock_ = block;
    midi_.ensureSize(12296);  // a no-op once it holds that much
    latencySamples_.store(static_cast<std::uint32_t>(std::max(latency, 0)), std::memory_order_release);
    preparedRate_ = rate;
    preparedChannels_ = ch;
    preparedBlock_ = block;
    // A full prepare lifts a failure left by reset or by the latency read; anyCallFaulted_ stays
    // set for the destructor.
    failed_.store(false, std::memory_order_release);
    prepared_ = true;
    // Only what this prepare resolves: a state change still waits for its service.
    if (listener_) {
        listener_->pending.fetch_and(~(kVst3LatencyChanged | kVst3LatencyLostToFault | kVst3ParameterPush),
                                     std::memory_order_acq_rel);
    }
    attachLatencyListener();
}

void HostedVst3Instrument::attachLatencyListener() {
    // A faulted registration may have gone through in part, so removal is tried before the
    // instance is given up.
    if (!Vst3ListenerLink{listenerUsable_, listenerAttached_}.attach(instance_.get(), listener_.get())) {
        (void)detachLatencyListener();
        abandonInstance();
        return;
    }
    // attach also returns true when the listener is unusable and nothing was registered; the
    // attached flag tells that case apart.
    if (instance_ && !listenerAttached_) abandonInstance();
}

bool HostedVst3Instrument::detachLatencyListener() {
    return Vst3ListenerLink{listenerUsable_, listenerAttached_}.detach(instance_.get(), listener_.get());
}

void HostedVst3Instrument::abandonInstance() {
    prepared_ = false;
    anyCallFaulted_ = true;
    failed_.store(true, std::memory_order_release);
    latencySamples_.store(0, std::memory_order_release);
    Vst3ListenerLink{listenerUsable_, listenerAttached_}.abandon(instance_, listener_);
}

void HostedVst3Instrument::reset() {
    midi_.clear();
    if (!instance_ || renderFaulted_.load(std::memory_order_acquire)) return;
    juce::AudioPluginInstance* plugin = instance_.get();
    if (!guardedOnMessageThread([plugin] {
            injectVst3FaultAt(Vst3CallSite::Reset);
            plugin->reset();
        })) {
        anyCallFaulted_ = true;
        failed_.store(true, std::memory_order_release);
    }
}

void HostedVst3Instrument::render(float* out, std::uint32_t frames, const BlockMidiEvent* events,
                                  std::uint32_t numEvents) {
    if (out == nullptr || frames == 0) return;
    if (!instance_ || !prepared_ || isFailed()) {
        std::fill(out, out + static_cast<std::size_t>(frames) * channels_, 0.0f);
        return;
    }
    const std::uint32_t n = std::min(frames, maxBlock_);
    // The last argument keeps the allocation made by prepare, so shrinking to n frames costs no
    // heap call. Old samples may remain in the buffer, hence the clear.
    workBuffer_.setSize(static_cast<int>(bufferChannels_), static_cast<int>(n), false, false, true);
    workBuffer_.clear();
    midi_.clear();
    for (std::uint32_t i = 0; events != nullptr && i < numEvents; ++i) {
        // A negative offset plays at frame 0 and one past the block is dropped: with n = 256, -3
        // becomes 0, 255 is kept and 256 is skipped.
        const auto signedOffset = static_cast<std::int32_t>(events[i].sampleOffset);
        const std::uint32_t offset = signedOffset < 0 ? 0u : static_cast<std::uint32_t>(signedOffset);
        if (offset >= n) continue;
        const MidiEvent& e = events[i].event;
        const juce::uint8 bytes[3] = {e.status, e.data1, e.data2};
        midi_.addEvent(bytes, static_cast<int>(midiMessageLength(e.status)), static_cast<int>(offset));
    }
    juce::AudioPluginInstance* plugin = instance_.get();
    if (renderGuarded([&] { plugin->processBlock(workBuffer_, midi_); }) != 0) {
        renderFaulted_.store(true, std::memory_order_release);
        failed_.store(true, std::memory_order_release);
        std::fill(out, out + static_cast<std::size_t>(n) * channels_, 0.0f);
        return;
    }
    for (std::uint32_t c = 0; c < channels_; ++c) {
        // Channels beyond the plug-in's outputs repeat its last one, so a mono plug-in feeds both
        // sides of stereo. The output is interleaved: with 2 channels, frame 3 of channel 1 lands
        // at index 7.
        const float* src = workBuffer_.getReadPointer(static_cast<int>(std::min(c, pluginOutputs_ - 1)));
        for (std::uint32_t f = 0; f < n; ++f) out[static_cast<std::size_t>(f) * channels_ + c] = src[f];
    }
}

bool HostedVst3Instrument::getState(std::vector<std::uint8_t>& out) const {
    out.clear();
    if (!instance_) return false;
    return readVst3State(*instance_, out);
}

bool HostedVst3Instrument::setState(const std::uint8_t* data, std::size_t size) {
    // setStateInformation takes an int, hence the upper limit on size.
    if (!instance_ || data == nullptr || size < 1 || size > 0x7FFFFFFFu) return false;
    juce::AudioPluginInstance* plugin = instance_.get();
    bool applied = false;
    int latency = -1;
    try {
        JuceHost::instance().callOnMessageThread([&] {
            applied = guardedHere([&] { plugin->setStateInformation(data, static_cast<int>(size)); });
            // A fault in this read does not undo the applied state; -1 just keeps the earlier
            // latency.
            if (applied && !guardedHere([&] { latency = plugin->getLatencySamples(); })) latency = -1;
        });
    } catch (...) {
        applied = false;
    }
    if (!applied) {
        abandonInstance();
        return false;
    }
    if (latency >= 0) latencySamples_.store(static_cast<std::uint32_t>(latency), std::memory_order_release);
    // New state can change how the plug-in must be prepared, so the next prepare has to run in
    // full.
    preparedRate_ = 0.0;
    preparedChannels_ = 0;
    preparedBlock_ = 0;
    return true;
}

}  // namespace kova
