/*
 * Adapts a JUCE plug-in instance to the engine, once as an effect and once as an instrument.
 * Preparation, release, reset, destruction and state calls hop to the message thread under a fault
 * guard, while audio calls the plug-in directly on the caller's thread, using buffers sized at
 * preparation. Preparation must therefore succeed before a block reaches the plug-in. When it
 * faults, failed_ is set for good: the effect then passes its input through or gives silence, the
 * instrument gives silence, and the instance is never called again, not even to destroy it.
 */
#include "engine/hosting/hosted_vst3.h"

#include <algorithm>
#include <cstring>

#include "engine/hosting/fault_guard.h"
#include "engine/hosting/juce_host.h"

namespace kova {

namespace {

// Runs a call into the plug-in on the message thread under a fault guard; false on a fault
// or an exception leaving plug-in code.
bool guardedOnMessageThread(const std::function<void()>& call) {
    // Written by the lambda through a reference, so the hop has to finish before this function
    // returns.
    bool ok = false;
    try {
        JuceHost::instance().callOnMessageThread([&] { ok = runGuarded(call).completed; });
    } catch (...) {
        // Catches a failure of the hop itself; exceptions from the plug-in already end inside
        // runGuarded.
        ok = false;
    }
    return ok;
}

// Main buses of `channels` channels where the plug-in takes them; its own layout otherwise.
void chooseLayout(juce::AudioPluginInstance& instance, std::uint32_t inputs, std::uint32_t outputs) {
    auto layout = instance.getBusesLayout();
    const auto set = [](std::uint32_t n) { return juce::AudioChannelSet::canonicalChannelSet(static_cast<int>(n)); };
    // Only the first bus in each direction is changed; side buses keep the plug-in's own layout.
    // An instrument passes 0 inputs and so leaves the input buses alone.
    if (inputs > 0 && !layout.inputBuses.isEmpty()) layout.inputBuses.getReference(0) = set(inputs);
    if (outputs > 0 && !layout.outputBuses.isEmpty()) layout.outputBuses.getReference(0) = set(outputs);
    // The layout is taken whole or not at all: if the plug-in refuses the combination, its present
    // buses stay and run() adapts to their channel counts.
    if (instance.checkBusesLayoutSupported(layout)) instance.setBusesLayout(layout);
}

// Destroys the instance on the message thread; an instance whose plug-in faulted is left
// alone, since its destruction would call into it again.
void releaseInstance(std::unique_ptr<juce::AudioPluginInstance>& instance, bool faulted) {
    if (!instance) return;
    if (faulted) {
        (void)instance.release();
        return;
    }
    // Ownership is given up before the hop, so a fault inside the destructor cannot lead to a
    // second delete by the unique_ptr.
    juce::AudioPluginInstance* raw = instance.release();
    guardedOnMessageThread([raw] { delete raw; });
}

// Destroys the adapter's instance: released first when prepared, on the message thread.
void endInstance(std::unique_ptr<juce::AudioPluginInstance>& instance, bool prepared, bool faulted) {
    if (instance && prepared && !faulted) {
        guardedOnMessageThread([&instance] { instance->releaseResources(); });
    }
    releaseInstance(instance, faulted);
}

// Prepares the plug-in for `inputs`/`outputs` channels (0 inputs: an instrument); false
// when the plug-in faulted.
bool prepareInstance(juce::AudioPluginInstance& instance, HostedAudioBuffers& buffers, bool wasPrepared,
                     std::uint32_t inputs, std::uint32_t outputs, std::uint32_t rate, std::uint32_t maxFrames,
                     std::atomic<std::int32_t>& latency) {
    const double sampleRate = rate > 0 ? static_cast<double>(rate) : 48000.0;
    const std::uint32_t frames = maxFrames > 0 ? maxFrames : 4096;
    return guardedOnMessageThread([&] {
        // A VST3 plug-in accepts a new bus arrangement only while inactive, so a repeated
        // preparation releases first and chooses the layout before prepareToPlay.
        if (wasPrepared) instance.releaseResources();
        chooseLayout(instance, inputs, outputs);
        instance.setRateAndBufferSizeDetails(sampleRate, static_cast<int>(frames));
        instance.prepareToPlay(sampleRate, static_cast<int>(frames));
        // Comes after the layout choice, because the buffer's channel count is read from the buses
        // the instance ended up with. The latency is read last, since prepareToPlay may change it.
        buffers.prepare(instance, frames);
        latency.store(instance.getLatencySamples());
    });
}

// The plug-in's state blob, read on the message thread; false when it faulted.
bool readState(juce::AudioPluginInstance* instance, std::vector<std::uint8_t>& out) {
    if (instance == nullptr) return false;
    juce::MemoryBlock block;
    if (!guardedOnMessageThread([&] { instance->getStateInformation(block); })) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(block.getData());
    // `out` is replaced only after a successful read. A plug-in with no state gives an empty
    // vector and still returns true.
    out.assign(bytes, bytes + block.getSize());
    return true;
}

bool writeState(juce::AudioPluginInstance* instance, const std::uint8_t* data, std::size_t size) {
    // JUCE takes the size as an int, hence the upper limit. Null data is accepted only with size
    // 0.
    if (instance == nullptr || (data == nullptr && size != 0) || size > 0x7FFFFFFFu) return false;
    return guardedOnMessageThread([&] { instance->setStateInformation(data, static_cast<int>(size)); });
}

}  // namespace

void HostedParamList::build(juce::AudioPluginInstance& instance) {
    const auto& params = instance.getParameters();
    texts_.clear();
    params_.clear();
    // Two texts per parameter. All texts are stored before the second loop takes c_str() pointers,
    // because growth of the vector could move short strings and leave those pointers dangling.
    texts_.reserve(static_cast<std::size_t>(params.size()) * 2);
    for (auto* p : params) {
        if (p == nullptr) continue;
        texts_.push_back(std::to_string(p->getParameterIndex()));
        texts_.push_back(p->getName(1024).toStdString());
    }
    std::size_t next = 0;
    for (auto* p : params) {
        if (p == nullptr) continue;
        // Null parameters are skipped in both loops, so the pairs stay aligned: the third one kept
        // uses texts 4 and 5. Its position in the list can differ from its JUCE index, which the
        // first text preserves. Values use JUCE's normalised 0 to 1 range.
        PluginParam param(texts_[next].c_str(), texts_[next + 1].c_str(), 0.0f, 1.0f, p->getDefaultValue());
        param.value = p->getValue();
        params_.push_back(param);
        next += 2;
    }
}

const PluginParam* HostedParamList::at(std::uint32_t index) const {
    return index < params_.size() ? &params_[index] : nullptr;
}

PluginParam* HostedParamList::at(std::uint32_t index) { return index < params_.size() ? &params_[index] : nullptr; }

void HostedAudioBuffers::prepare(juce::AudioPluginInstance& instance, std::uint32_t maxFrames) {
    // JUCE plug-ins process in place, so one buffer must hold the larger side: 2 inputs and 6
    // outputs need 6 channels. At least one channel is kept for a plug-in without buses.
    const int channels = std::max({instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels(), 1});
    buffer_.setSize(channels, static_cast<int>(maxFrames), false, true, false);
    midi_.ensureSize(4096);
    maxFrames_ = maxFrames;
}

void HostedAudioBuffers::run(juce::AudioPluginInstance& instance, const float* in, std::uint32_t inChannels,
                             float* out, std::uint32_t outChannels, std::uint32_t frames,
                             const juce::MidiBuffer* midiIn) {
    // The buffer holds maxFrames_ per channel; a longer block is cut here rather than written past
    // its end.
    frames = std::min(frames, maxFrames_);
    const auto bufferChannels = static_cast<std::uint32_t>(buffer_.getNumChannels());
    // Clears the previous block's output, so plug-in channels without an input start silent.
    buffer_.clear();
    if (in != nullptr) {
        for (std::uint32_t c = 0; c < std::min(inChannels, bufferChannels); ++c) {
            float* dst = buffer_.getWritePointer(static_cast<int>(c));
            // Splits interleaved samples by channel: with 2 channels, frame 3 of channel 1 is
            // in[7].
            for (std::uint32_t f = 0; f < frames; ++f) dst[f] = in[static_cast<std::size_t>(f) * inChannels + c];
        }
    }
    midi_.clear();
    // Copies only events at positions 0 to frames - 1; later ones are dropped for this block.
    if (midiIn != nullptr) midi_.addEvents(*midiIn, 0, static_cast<int>(frames), 0);
    // Refers to buffer_'s memory without copying, so the plug-in sees exactly `frames` samples
    // although the buffer may be longer.
    juce::AudioBuffer<float> block(buffer_.getArrayOfWritePointers(), buffer_.getNumChannels(),
                                   static_cast<int>(frames));
    instance.processBlock(block, midi_);
    // Channels of `out` beyond the plug-in's outputs are not written. The input was copied out
    // before this point, so `in` and `out` may be the same memory.
    const auto produced = std::min(outChannels, static_cast<std::uint32_t>(instance.getTotalNumOutputChannels()));
    for (std::uint32_t c = 0; c < produced; ++c) {
        const float* src = buffer_.getReadPointer(static_cast<int>(c));
        for (std::uint32_t f = 0; f < frames; ++f) out[static_cast<std::size_t>(f) * outChannels + c] = src[f];
    }
}

// ---- effect

HostedVst3Plugin::HostedVst3Plugin(std::unique_ptr<juce::AudioPluginInstance> instance, HostedPluginDesc desc)
    : instance_(std::move(instance)), desc_(std::move(desc)) {
    displayName_ = desc_.name.empty() ? "VST3 Plugin" : desc_.name;
    category_ = desc_.category.empty() ? "External" : desc_.category;
    if (instance_) {
        // Without an instance the parameter list stays empty and preparation returns false.
        JuceHost::instance().callOnMessageThread([this] { params_.build(*instance_); });
    }
}

HostedVst3Plugin::~HostedVst3Plugin() { endInstance(instance_, prepared_, failed_.load()); }

bool HostedVst3Plugin::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    if (!instance_ || failed_.load()) return false;
    // The effect asks for equal input and output widths, stereo when the caller gives 0 channels.
    const std::uint32_t busChannels = channelCount > 0 ? channelCount : 2;
    if (!prepareInstance(*instance_, buffers_, prepared_, busChannels, busChannels, rate, maxFrames, latency_)) {
        failed_.store(true);
        return false;
    }
    prepared_ = true;
    return true;
}

bool HostedVst3Plugin::getState(std::vector<std::uint8_t>& out) const {
    return !failed_.load() && readState(instance_.get(), out);
}

bool HostedVst3Plugin::setState(const std::uint8_t* data, std::size_t size) {
    if (failed_.load()) return false;
    return writeState(instance_.get(), data, size);
}

void HostedVst3Plugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    if (out.data == nullptr) return;
    if (!prepared_ || failed_.load()) {
        const std::size_t count = static_cast<std::size_t>(out.frames) * out.channels;
        // Passes the input through when the channel counts match, otherwise gives silence. Both
        // copies use out.frames, so `in` must hold at least that many frames. In-place blocks need
        // no copy.
        if (in.data == nullptr || in.channels != out.channels) std::fill(out.data, out.data + count, 0.0f);
        else if (out.data != in.data) std::memcpy(out.data, in.data, count * sizeof(float));
        return;
    }
    buffers_.run(*instance_, in.data, in.channels, out.data, out.channels, out.frames, nullptr);
}

void HostedVst3Plugin::releasePlugin() {
    if (!instance_ || !prepared_ || failed_.load()) return;
    // Cleared before the call, so later blocks bypass the plug-in and a second release does
    // nothing, even if this one faults.
    prepared_ = false;
    if (!guardedOnMessageThread([this] { instance_->releaseResources(); })) failed_.store(true);
}

// ---- instrument

HostedVst3Instrument::HostedVst3Instrument(std::unique_ptr<juce::AudioPluginInstance> instance,
                                           HostedPluginDesc desc)
    : instance_(std::move(instance)), desc_(std::move(desc)) {
    name_ = desc_.name.empty() ? "VST3 Instrument" : desc_.name;
    // Reserved here so that filling the list in render() normally needs no allocation.
    events_.ensureSize(4096);
    if (instance_) {
        JuceHost::instance().callOnMessageThread([this] { params_.build(*instance_); });
    }
}

HostedVst3Instrument::~HostedVst3Instrument() { endInstance(instance_, prepared_, failed_.load()); }

void HostedVst3Instrument::prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) {
    if (!instance_ || failed_.load()) return;
    // Stored before the preparation is tried, since render() uses it to size the silence even when
    // that fails.
    channels_ = channels > 0 ? channels : 2;
    if (!prepareInstance(*instance_, buffers_, prepared_, 0, channels_, sampleRate, maxBlockFrames, latency_)) {
        failed_.store(true);
        return;
    }
    prepared_ = true;
}

bool HostedVst3Instrument::getState(std::vector<std::uint8_t>& out) const {
    return !failed_.load() && readState(instance_.get(), out);
}

bool HostedVst3Instrument::setState(const std::uint8_t* data, std::size_t size) {
    if (failed_.load()) return false;
    return writeState(instance_.get(), data, size);
}

void HostedVst3Instrument::reset() {
    if (!instance_ || failed_.load()) return;
    guardedOnMessageThread([this] { instance_->reset(); });
}

void HostedVst3Instrument::render(float* out, std::uint32_t frames, const BlockMidiEvent* events,
                                  std::uint32_t numEvents) {
    if (out == nullptr) return;
    const std::size_t count = static_cast<std::size_t>(frames) * channels_;
    // Silence comes first because run() leaves some samples unwritten: channels the plug-in lacks
    // and frames beyond the prepared size.
    std::fill(out, out + count, 0.0f);
    if (!prepared_ || failed_.load()) return;
    events_.clear();
    for (std::uint32_t i = 0; events != nullptr && i < numEvents; ++i) {
        const MidiEvent& e = events[i].event;
        const juce::uint8 bytes[3] = {e.status, e.data1, e.data2};
        // The status byte decides how many bytes count: 0x90 (note on) takes 3, 0xC0 (program
        // change) takes 2. The clamp keeps the length within the three bytes available.
        const int length = juce::MidiMessage::getMessageLengthFromFirstByte(e.status);
        events_.addEvent(bytes, std::clamp(length, 1, 3), static_cast<int>(events[i].sampleOffset));
    }
    // There is no audio input; the plug-in's input channels receive the zeros run() puts there.
    buffers_.run(*instance_, nullptr, 0, out, channels_, frames, &events_);
}

}  // namespace kova
