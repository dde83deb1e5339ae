/*
 * Runs a hosted CLAP instrument through its life cycle: prepareOnMainThread scans the ports,
 * activates the plug-in and sizes the buffers, and render turns a block's MIDI into events,
 * processes it and interleaves the main output port. Control crosses threads through atomics:
 * failed_ silences render until a prepare succeeds, while unsafe_ also bars every later prepare.
 * Deactivation needs processing stopped first, which render does when a restart is pending and
 * onAudioThreadParked does otherwise. Requests the plug-in raises wait as flags in core_ until
 * serviceNonRealtimeRequests or the next prepare takes them up.
 */
#include "engine/hosting/clap/hosted_clap_instrument.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/process/engine_log.h"

namespace kova {

namespace ch = clap;

namespace {

// Masks off the channel, so 0xB3 with data1 123 matches: controllers 120 (all sound off) and 123
// (all notes off) count on any channel.
bool isAllNotesOff(const BlockMidiEvent& e) {
    return (e.event.status & 0xF0) == 0xB0 && (e.event.data1 == 120 || e.event.data1 == 123);
}

}  // namespace

HostedClapInstrument::HostedClapInstrument(platform::HMODULE module, const clap_plugin_entry* entry, std::string typeId,
                                           std::string name)
    : core_(ch::ClapInstance::Kind::Instrument, module, entry), typeId_(std::move(typeId)), name_(std::move(name)) {
    // The plug-in reads events back through ctx, so this object must keep its address while the
    // plug-in can hold the list. The count is read live from queued_, not copied.
    inputEvents_.ctx = this;
    inputEvents_.size = [](const clap_input_events* list) {
        return static_cast<const HostedClapInstrument*>(list->ctx)->queued_;
    };
    inputEvents_.get = [](const clap_input_events* list, std::uint32_t index) {
        return static_cast<const HostedClapInstrument*>(list->ctx)->queuedEvent(index);
    };
}

bool HostedClapInstrument::createInstance(const clap_plugin_factory* factory, const char* pluginId) {
    return core_.createInstance(factory, pluginId);
}

// Answers nullptr past the queued count, so slots left over from earlier blocks are not reachable.
const clap_event_header* HostedClapInstrument::queuedEvent(std::uint32_t index) const {
    return index < queued_ ? &slots_[index].header : nullptr;
}

bool HostedClapInstrument::setState(const std::uint8_t* data, std::size_t size) {
    bool faulted = false;
    if (!core_.loadState(data, size, faulted)) return false;
    // Loaded state can change the latency, so it is read again; if that read fails, the former
    // value stands.
    ch::onMessageThread([&] {
        std::uint32_t latency = 0;
        if (core_.latencyExt != nullptr && core_.readLatency(latency)) latency_.store(latency);
    });
    return true;
}

// Nothing clears unsafe_ again, so prepareOnMainThread returns early from here on, and the
// destructor passes the condition to core_.
void HostedClapInstrument::failUnsafe() {
    failed_.store(true);
    unsafe_.store(true);
    latency_.store(0);
}

void HostedClapInstrument::stopProcessingGuarded() {
    if (!core_.callVoid(&clap_plugin::stop_processing)) failUnsafe();
    // Cleared even when the call faulted; unsafe_ carries the fault on from there.
    processing_.store(false);
}

void HostedClapInstrument::prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) {
    // The arguments are captured by reference, so this relies on the lambda having finished before
    // onMessageThread returns.
    ch::onMessageThread([&] { prepareOnMainThread(sampleRate, channels, maxBlockFrames); });
}

void HostedClapInstrument::prepareOnMainThread(std::uint32_t rate, std::uint32_t channelCount,
                                               std::uint32_t maxFrames) {
    const std::uint32_t sampleRate = rate != 0 ? rate : 48000;
    const std::uint32_t chans = channelCount != 0 ? channelCount : 2;
    const std::uint32_t maxBlock = maxFrames != 0 ? maxFrames : 4096;
    auto& f = core_.flags;
    // Shared exit for every outcome without a usable activation. Withdrawing prepared_ keeps
    // render silent once restartPending no longer does.
    auto stop = [&](bool fail, bool unsafe) {
        prepared_.store(false);
        if (fail) failed_.store(true);
        if (unsafe) unsafe_.store(true);
        latency_.store(0);
        f.restartPending.store(false);
    };
    if (core_.plugin == nullptr || unsafe_.load()) return stop(false, false);
    // Runs before the checks below because the callback may raise a restart request, and a failed
    // latency read may mark the instance unsafe.
    serviceMainThread();
    if (unsafe_.load()) return stop(false, false);
    // Same settings and no restart asked for: the running activation is kept, and clearing
    // restartPending lets render resume.
    if (prepared_.load() && activated_.load() && activeChannels_ == chans && activeMaxBlock_ == maxBlock &&
        activeSampleRate_ == sampleRate && !f.restartRequested.load()) {
        f.restartPending.store(false);
        return;
    }
    // Cleared before the plug-in is touched, so a request raised during deactivation or activation
    // is still seen at the end.
    f.restartRequested.store(false);
    // CLAP wants stop_processing on the audio thread, so it cannot be made up for here; the audio
    // side must have stopped before new settings arrive.
    if (processing_.load()) return stop(true, true);
    channels_.store(chans);
    maxBlock_ = maxBlock;
    sampleRate_ = sampleRate;
    layout_ = ch::ClapPortLayout{};
    notePort_ = 0;
    noteDialectMidi_ = false;
    std::int32_t port = -1;
    bool discovered = true;
    if (activated_.load()) {
        discovered = core_.callVoid(&clap_plugin::deactivate);
        activated_.store(false);
    }
    if (discovered) discovered = core_.discoverAudioPorts(layout_, 0);
    if (discovered) discovered = core_.discoverNotePorts(port, noteDialectMidi_);
    if (!discovered) return stop(true, true);
    // Unusable ports are a failure but not an unsafe one, so a later prepare may scan again.
    if (port < 0 || !layout_.usable(false)) {
        portsUsable_.store(false);
        return stop(true, false);
    }
    notePort_ = static_cast<std::uint16_t>(port);
    portsUsable_.store(true);
    mainOutChannels_ = layout_.outputs[layout_.mainOutput];
    buffers_.build(layout_, maxBlock);
    slots_ = {};
    queued_ = 0;

    // Two results are kept apart: completed says the calls ran without a fault, answer says
    // whether the plug-in agreed to activate. A plain refusal only fails; a fault also marks the
    // instance unsafe.
    bool answer = false;
    bool completed = core_.activate(static_cast<double>(sampleRate), maxBlock, answer);
    std::uint32_t latency = 0;
    if (completed && answer) completed = core_.readLatency(latency);
    if (!completed) {
        // If activation succeeded and only the latency read faulted, answer is true, so the
        // destructor still learns that the plug-in is active.
        activated_.store(answer);
        return stop(true, true);
    }
    if (!answer) return stop(true, false);
    activated_.store(true);
    latency_.store(latency);
    failed_.store(false);
    steadyTime_ = 0;
    activeChannels_ = chans;
    activeMaxBlock_ = maxBlock;
    activeSampleRate_ = sampleRate;
    prepared_.store(true);
    // A restart requested during activation stays pending, and render keeps silent until the next
    // prepare.
    f.restartPending.store(f.restartRequested.load());
}

// Fills slots_ in input order without sorting, so the caller must supply events by ascending
// sampleOffset, as CLAP requires. For example, status 0x92, key 60, velocity 100 becomes a note-on
// on channel 2 with velocity 100 / 127, about 0.787.
std::uint32_t HostedClapInstrument::buildEvents(const BlockMidiEvent* events, std::uint32_t numEvents,
                                                std::uint32_t frames) {
    queued_ = 0;
    // Skipped events use no slot; once all slots are full, the rest of the block's events are
    // dropped.
    for (std::uint32_t i = 0; i < numEvents && queued_ < kClapInstrumentEventSlots; ++i) {
        const BlockMidiEvent& block = events[i];
        const MidiEvent& e = block.event;
        const std::uint32_t time = block.sampleOffset;
        // CLAP times must lie inside the block: with 512 frames, offset 511 is kept and 512 is
        // dropped.
        if (time >= frames) continue;
        EventSlot& slot = slots_[queued_];
        // The MIDI dialect passes the bytes through unchanged, so controllers and pitch bend
        // arrive too; the note dialect below drops them.
        if (noteDialectMidi_) {
            clap_event_midi& m = slot.midi;
            m.header = {sizeof(clap_event_midi), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
            m.port_index = notePort_;
            m.data[0] = e.status;
            m.data[1] = e.data1;
            m.data[2] = e.data2;
            ++queued_;
            continue;
        }
        const std::uint8_t kind = e.status & 0xF0;
        std::uint16_t type = 0;
        std::int16_t key = static_cast<std::int16_t>(e.data1);
        double velocity = 0.0;
        // A note-on with velocity 0 is a note-off in MIDI, so it falls through to the next branch.
        if (kind == 0x90 && e.data2 > 0) {
            type = CLAP_EVENT_NOTE_ON;
            velocity = e.data2 / 127.0;
        } else if (kind == 0x80 || kind == 0x90) {
            type = CLAP_EVENT_NOTE_OFF;
        } else if (isAllNotesOff(block)) {
            type = CLAP_EVENT_NOTE_OFF;
            // Key -1 is CLAP's wildcard, releasing every key on the event's channel.
            key = -1;
        } else {
            continue;
        }
        clap_event_note& n = slot.note;
        n.header = {sizeof(clap_event_note), time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
        // No note ids are tracked, so notes are matched by port, channel and key.
        n.note_id = -1;
        n.port_index = static_cast<std::int16_t>(notePort_);
        n.channel = static_cast<std::int16_t>(e.status & 0x0F);
        n.key = key;
        n.velocity = velocity;
        ++queued_;
    }
    return queued_;
}

void HostedClapInstrument::silence(float* out, std::uint32_t frames) const {
    std::memset(out, 0, static_cast<std::size_t>(frames) * channels_.load() * sizeof(float));
}

void HostedClapInstrument::render(float* out, std::uint32_t frames, const BlockMidiEvent* events,
                                  std::uint32_t numEvents) {
    if (out == nullptr || frames == 0) return;
    auto& f = core_.flags;
    if (f.restartPending.load()) {
        // Events are not delivered while a restart is pending, so an all-notes-off is remembered
        // as a reset for a later block.
        for (std::uint32_t i = 0; i < numEvents; ++i)
            if (isAllNotesOff(events[i])) resetRequested_.store(true);
        if (processing_.load()) stopProcessingGuarded();
        return silence(out, frames);
    }
    if (core_.plugin == nullptr || !activated_.load() || !prepared_.load() || failed_.load())
        return silence(out, frames);
    // The exchange consumes the request, so one request leads to one reset call however many
    // blocks follow.
    if (resetRequested_.exchange(false) && !core_.callVoid(&clap_plugin::reset)) {
        failUnsafe();
        return silence(out, frames);
    }
    // The plug-in was activated, and its buffers built, for at most maxBlock_ frames. With 1000
    // frames asked, a limit of 512 and 2 channels, 512 are rendered and the last 976 samples are
    // zeroed.
    const std::uint32_t n = std::min(frames, maxBlock_);
    // Frames past maxBlock are silent rather than left as they were.
    if (frames > n) std::memset(out + static_cast<std::size_t>(n) * channels_.load(), 0,
                                static_cast<std::size_t>(frames - n) * channels_.load() * sizeof(float));
    buildEvents(events, numEvents, n);
    // Processing starts lazily here, in the first block after an activation or a park, because
    // CLAP wants start_processing on the audio thread.
    if (!processing_.load()) {
        bool started = false;
        if (core_.callBool(&clap_plugin::start_processing, started) && started) {
            processing_.store(true);
        } else {
            failed_.store(true);
            latency_.store(0);
            return silence(out, n);
        }
    }
    f.processRequested.store(false);
    // The flush sends no events and drops the replies. If it faults, process is skipped below.
    if (core_.paramsExt != nullptr && f.flushRequested.exchange(false) &&
        !core_.flushParams(&ch::ClapInstance::kEmptyInput, &ch::ClapInstance::kDroppingOutput))
        failed_.store(true);
    // Starts as an error so that a skipped process call ends in silence.
    clap_process_status status = CLAP_PROCESS_ERROR;
    if (!failed_.load()) {
        clap_process proc{};
        proc.steady_time = steadyTime_;
        proc.frames_count = n;
        proc.audio_inputs = buffers_.inBuffers.empty() ? nullptr : buffers_.inBuffers.data();
        proc.audio_inputs_count = static_cast<std::uint32_t>(buffers_.inBuffers.size());
        proc.audio_outputs = buffers_.outBuffers.data();
        proc.audio_outputs_count = static_cast<std::uint32_t>(buffers_.outBuffers.size());
        proc.in_events = &inputEvents_;
        proc.out_events = &ch::ClapInstance::kDroppingOutput;
        if (!core_.process(proc, status)) failed_.store(true);
        steadyTime_ += n;
        // A restart asked for during process stops processing at once, so the message thread finds
        // it stopped when it prepares.
        if (f.restartPending.load()) stopProcessingGuarded();
    }
    if (failed_.load() || status == CLAP_PROCESS_ERROR) {
        failed_.store(true);
        latency_.store(0);
        return silence(out, n);
    }
    const std::uint32_t chans = channels_.load();
    const std::uint32_t m = mainOutChannels_ != 0 ? mainOutChannels_ : 1;
    const std::vector<float*>& port = buffers_.outChannels[layout_.mainOutput];
    for (std::uint32_t c = 0; c < chans; ++c) {
        // Port channels are planar and the output is interleaved. Missing channels repeat the last
        // one: a mono port feeds both stereo sides, and surplus port channels are ignored.
        const float* src = port[std::min(c, m - 1)];
        for (std::uint32_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i) * chans + c] = src[i];
    }
}

// Does the audio-thread calls ahead of a park: reset first, then stop. resetDoneAtPark_ records
// the reset, even with no active plug-in to call, so the reset() that follows does not ask for
// another.
void HostedClapInstrument::onAudioThreadParked(bool resetState) {
    if (core_.plugin != nullptr && activated_.load()) {
        if (resetState) {
            if (!core_.callVoid(&clap_plugin::reset)) failUnsafe();
            resetRequested_.store(false);
            resetDoneAtPark_.store(true);
        }
        if (processing_.load()) stopProcessingGuarded();
    } else if (resetState) {
        resetRequested_.store(false);
        resetDoneAtPark_.store(true);
    }
}

void HostedClapInstrument::reset() {
    queued_ = 0;
    // One park covers one reset; a second call finds the mark consumed and leaves the work to
    // render.
    if (!resetDoneAtPark_.exchange(false)) resetRequested_.store(true);
}

HostedClapInstrument::~HostedClapInstrument() {
    // Processing still on at this point counts the same as unsafe.
    core_.endAtDestruction(processing_.load() || unsafe_.load(), activated_.load(),
                           "[CLAP] abandoning unsafe instrument instance after failed audio-thread quiesce\n",
                           "[CLAP] instrument deactivate/destroy faulted; retaining module\n");
}

void HostedClapInstrument::setRequestNotifier(void* context, PluginRequestNotify notify) {
    core_.setRequestNotifier(context, notify);
}

std::uint64_t HostedClapInstrument::layoutHash() const {
    // The note port and dialect are hashed too, so a change in either shows up as a layout change.
    // The count passed below must match this array.
    const std::uint32_t extra[] = {layout_.mainInput, layout_.mainOutput, layout_.mainOutput, notePort_,
                                   noteDialectMidi_ ? 1u : 0u};
    return ch::clapPortLayoutHash(layout_, extra, 5);
}

void HostedClapInstrument::serviceMainThread() {
    if (core_.plugin == nullptr) return;
    auto& f = core_.flags;
    // Flags are exchanged before the call, so a request raised inside the callback is kept for the
    // next round.
    if (f.callbackPending.exchange(false)) (void)core_.callVoid(&clap_plugin::on_main_thread);
    if (f.latencyChanged.exchange(false) && core_.latencyExt != nullptr) {
        std::uint32_t latency = 0;
        if (core_.readLatency(latency)) {
            latency_.store(latency);
        } else {
            failUnsafe();
        }
    }
}

// Answers a bit set: 1 when layout or latency changed or servicing threw, 2 when the plug-in
// marked its state dirty.
std::uint32_t HostedClapInstrument::serviceNonRealtimeRequests(bool allowRestart) {
    auto& f = core_.flags;
    const std::uint32_t bits = core_.takePendingRequests();
    const bool dirty = f.stateDirty.exchange(false);
    const std::uint32_t serviced = bits & (ch::kRequestService | (allowRestart ? ch::kRequestRestart : 0u));
    // Bits not handled now are raised again: with allowRestart false, a restart request survives
    // for a later call.
    if ((bits & ~serviced) != 0) core_.raise(bits & ~serviced);
    if (serviced == 0) return dirty ? 2u : 0u;
    std::uint32_t answer = dirty ? 2u : 0u;
    const std::uint64_t hash = layoutHash();
    const std::uint32_t latency = latency_.load();
    try {
        ch::onMessageThread([&] {
            serviceMainThread();
            if ((serviced & ch::kRequestRestart) != 0 && f.restartRequested.load()) {
                // Reuses the settings of the last successful activation; a zero activeMaxBlock_
                // means there was none, so the last requested ones serve.
                const bool active = activeMaxBlock_ != 0;
                prepareOnMainThread(active ? activeSampleRate_ : sampleRate_, active ? activeChannels_ : channels_.load(),
                                    active ? activeMaxBlock_ : maxBlock_);
            }
        });
        if (layoutHash() != hash || latency_.load() != latency) answer |= 1u;
    } catch (...) {
        failUnsafe();
        // Both restart flags are dropped because an unsafe instance will not be prepared again.
        f.restartRequested.store(false);
        f.restartPending.store(false);
        answer |= 1u;
    }
    return answer;
}

}  // namespace kova
