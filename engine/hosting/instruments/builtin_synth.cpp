/*
 * Renders a synthesiser block by cutting it at its MIDI events: render clears the output, applies
 * each event once the frames before it are done, and renders the stretches between in sub-blocks.
 * Each sub-block first re-reads the parameters and enforces the voice limit, then mixes the active
 * voices and applies gain and soft clipping. The note and controller handlers change voices,
 * controllers and the list of held notes, which the next sub-block turns into sound. Voice state
 * is plain data without a lock, so prepare, reset and render must not overlap.
 */
#include "engine/hosting/instruments/builtin_synth.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/param_value.h"
#include "engine/hosting/instruments/synth_tables.h"

namespace kova::instruments {

namespace {

// The nearest integer (halves away from zero), clamped.
int nearest(float value, int lo, int hi) {
    const float r = std::round(value);
    // The negated test also catches NaN, which would pass both plain comparisons and reach the
    // cast; it gives `lo`. In range, 2.5 becomes 3.
    if (!(r >= static_cast<float>(lo))) return lo;
    if (r > static_cast<float>(hi)) return hi;
    return static_cast<int>(r);
}

// Modes 1 and 2 both play on voice 0 alone and differ in when they retrigger it.
bool isPoly(const SynthBlockState& s) { return s.voiceMode == 0; }

}  // namespace


BuiltinSynth::BuiltinSynth() {
    synthTables();  // filled here, never first on the audio thread
    fillSynthParameters(params_);
    // Applied to the held peak once per sub-block, whatever its length; at 48000 Hz the factor is
    // about 0.9973.
    peakDecay_ = std::exp(-128.0f / static_cast<float>(sampleRate_));
    resetState();
}

void BuiltinSynth::prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) {
    (void)maxBlockFrames;
    sampleRate_ = sampleRate == 0 ? 48000 : sampleRate;
    channels_ = channels == 0 ? 2 : channels;
    peakDecay_ = std::exp(-128.0f / static_cast<float>(sampleRate_));
    // The block state holds values derived from the sample rate, so it must be rebuilt even when
    // no parameter has moved.
    blockStateValid_ = false;
    cookParameters();
    reset();
}

void BuiltinSynth::reset() { resetState(); }

// Parameters, the block state and the `stolen` meter survive a reset. Clearing
// `currentGainInitialised_` makes the next sub-block start at the target gain instead of ramping
// from the old one.
void BuiltinSynth::resetState() {
    for (SynthVoice& v : voices_) v = SynthVoice{};
    for (ChannelControllers& c : controllers_) c = ChannelControllers{};
    heldCount_ = 0;
    noteCounter_ = 0;
    lastNote_ = 60.0f;
    peak_ = 0.0f;
    currentGainInitialised_ = false;
    activeVoicesMeter_.store(0.0f, std::memory_order_relaxed);
    outPeakMeter_.store(0.0f, std::memory_order_relaxed);
}

void BuiltinSynth::cookParameters() {
    bool changed = !blockStateValid_;
    for (std::uint32_t i = 0; i < kParameterCount; ++i) {
        float value = loadParamValue(params_[i]);
        // A NaN differs from itself, so caching one would force a rebuild on every call.
        if (!std::isfinite(value)) value = params_[i].defaultValue;
        if (value != cachedValues_[i]) {
            cachedValues_[i] = value;
            changed = true;
        }
    }
    if (changed) rebuildBlockState();
}

// Turns the cached parameter values into what the voices read: percentages become fractions,
// milliseconds become samples, and choices become clamped integers. At 48000 Hz, 10 ms is 480
// samples.
void BuiltinSynth::rebuildBlockState() {
    const float* v = cachedValues_;
    const float sr = static_cast<float>(sampleRate_);
    const float msToSamples = sr / 1000.0f;
    SynthBlockState& s = state_;
    s.osc1Wave = nearest(v[kOsc1Wave], 0, 5);
    s.osc2Wave = nearest(v[kOsc2Wave], 0, 5);
    s.osc2Semitones = v[kOsc2Semi];
    s.osc2Cents = v[kOsc2Fine];
    s.oscMix = v[kOscMix] * 0.01f;
    s.pulseWidth = v[kPulseWidth] * 0.01f;
    s.subLevel = v[kSubLevel] * 0.01f;
    s.noiseLevel = v[kNoiseLevel] * 0.01f;
    s.unison = nearest(v[kUnison], 1, 7);
    // Keeps the power of the stacked oscillators roughly level: four of them are scaled by 0.5.
    s.unisonGain = 1.0f / std::sqrt(static_cast<float>(s.unison));
    s.detuneCents = v[kDetune];
    s.spread = v[kSpread] * 0.01f;
    s.filterType = nearest(v[kFilterType], 0, 5);
    s.cutoff = v[kCutoff];
    s.resonance = clampSynth(v[kResonance], 0.0f, 1.0f);
    s.drive = v[kDrive] * 0.01f;
    s.filterEnvAmount = v[kFilterEnv] * 0.01f;
    s.keyTrack = v[kKeyTrack] * 0.01f;
    s.velocityToCutoff = v[kVelToCutoff] * 0.01f;
    s.amp = envelopeCoefficients(v[kAmpA] * msToSamples, v[kAmpD] * msToSamples, v[kAmpS] * 0.01f,
                                 v[kAmpR] * msToSamples);
    s.filter = envelopeCoefficients(v[kFltA] * msToSamples, v[kFltD] * msToSamples, v[kFltS] * 0.01f,
                                    v[kFltR] * msToSamples);
    for (int l = 0; l < 2; ++l) {
        // The offsets 1 to 3 below rely on each LFO's shape, retrigger and fade parameters
        // following its rate in the parameter order.
        const std::uint32_t base = l == 0 ? kLfo1Rate : kLfo2Rate;
        s.lfo[l].increment = v[base] / sr;
        s.lfo[l].shape = nearest(v[base + 1], 0, 6);
        s.lfo[l].retrigger = v[base + 2] >= 0.5f;
        const float fade = v[base + 3] * msToSamples;
        // A fade of one sample or less is complete at once, which also avoids dividing by zero.
        // 100 ms at 48000 Hz gives 1/4800 per sample.
        s.lfo[l].fadeIncrement = fade > 1.0f ? 1.0f / fade : 1.0f;
    }
    s.modulationActive = false;
    // Slots lie three parameters apart: source, target, depth. A slot counts as modulation when
    // source and target are both nonzero and its depth is not 0.
    for (std::uint32_t k = 0; k < kSynthSlots; ++k) {
        SynthBlockState::Slot& slot = s.slots[k];
        slot.source = nearest(v[kMod1Src + 3 * k], 0, 8);
        slot.target = nearest(v[kMod1Src + 3 * k + 1], 0, 9);
        slot.depth = v[kMod1Src + 3 * k + 2] * 0.01f;
        if (slot.source >= 1 && slot.target >= 1 && slot.depth != 0.0f) s.modulationActive = true;
    }
    s.voiceMode = nearest(v[kVoiceMode], 0, 2);
    s.bendRange = v[kBendRange];
    s.velocityToAmp = clampSynth(v[kVelToAmp] * 0.01f, 0.0f, 1.0f);
    const float glide = v[kGlide] * msToSamples;
    s.glideActive = glide > 32.0f;
    // Zero glide gets a fixed steep rate instead of a division by zero; 100 ms at 48000 Hz gives
    // about -0.0003 per sample.
    s.glideRate = glide > 0.0f ? -1.442695f / glide : -126.0f;
    s.sampleRate = sr;
    s.inverseSampleRate = 1.0f / sr;
    s.maxFrequency = 0.45f * sr;
    // A full fade takes 0.004 s, 192 samples at 48000 Hz. The cap at 1 matters at very low sample
    // rates, where the fade would be shorter than one sample.
    s.killStep = std::fmin(1.0f, 1.0f / (0.004f * sr));
    s.minNoteLength = static_cast<std::uint32_t>(0.01 * sampleRate_);
    const std::uint32_t polyphony = static_cast<std::uint32_t>(nearest(v[kPolyphony], 1, 32));
    // Wide unison lowers the polyphony: with 7 unison voices 128 / 14 gives 9, so a setting of 32
    // still yields 9 voices. With 1 or 2 the quotient is at least 32 and the setting decides.
    const std::uint32_t unisonLimit = std::max(1u, 128u / (2u * static_cast<std::uint32_t>(s.unison)));
    s.voiceLimit = std::min(polyphony, unisonLimit);
    // 0.1660964 is log2(10) / 20, which turns decibels into a power of two: -6 gives about 0.5.
    s.outputGain = fastExp2(v[kOutputGain] * 0.1660964f);
    voiceLimitMeter_.store(static_cast<float>(s.voiceLimit), std::memory_order_relaxed);
    blockStateValid_ = true;
}

std::uint32_t BuiltinSynth::countActive(bool includeKilling) const {
    std::uint32_t count = 0;
    for (const SynthVoice& v : voices_) {
        if (v.active && (includeKilling || !v.killing)) ++count;
    }
    return count;
}

void BuiltinSynth::enforceVoiceLimit() {
    if (!isPoly(state_)) {
        // Outside poly mode voice 0 alone may sound. The others fade out and lose their pending
        // notes, which clears up after a switch from poly mode.
        for (std::uint32_t i = 1; i < kVoiceCount; ++i) {
            SynthVoice& v = voices_[i];
            if (v.active && !v.killing && !v.startPendingNow) startKilling(v);
            v.pending = false;
        }
        return;
    }
    // Voices already fading are left out of the count, or one lowered limit would kill more voices
    // than needed. Going from 8 sounding voices to a limit of 5 takes three passes, the quietest
    // voice first. Each pass must remove a voice from this count for the loop to end.
    while (countActive(false) > state_.voiceLimit) {
        SynthVoice* quietest = nullptr;
        for (SynthVoice& v : voices_) {
            if (v.active && !v.killing && (quietest == nullptr || v.ampLevel < quietest->ampLevel)) quietest = &v;
        }
        if (quietest == nullptr) break;
        quietest->pending = false;
        // A voice waiting for its pending note has nothing left to play.
        if (quietest->startPendingNow) startPendingNote(*quietest, state_);
        else startKilling(*quietest);
    }
}

void BuiltinSynth::render(float* out, std::uint32_t frames, const BlockMidiEvent* events, std::uint32_t numEvents) {
    if (out == nullptr || frames == 0) return;
    cookParameters();
    // Clears all channels, since renderSubBlock writes nothing when no voice is active.
    for (std::size_t i = 0, n = static_cast<std::size_t>(frames) * channels_; i < n; ++i) out[i] = 0.0f;
    std::uint32_t pos = 0;
    for (std::uint32_t i = 0; events != nullptr && i < numEvents; ++i) {
        // Events are expected in order of offset; one that lies before `pos` is applied at `pos`.
        // With 256 frames and offsets 64, 64 and 300, frames 0 to 63 are rendered, two events
        // applied, frames 64 to 255 rendered, and the third event then acts on the next block.
        const std::uint32_t at = events[i].sampleOffset < frames ? events[i].sampleOffset : frames;
        if (at > pos) {
            renderRange(out, pos, at);
            pos = at;
        }
        applyEvent(events[i].event);
    }
    renderRange(out, pos, frames);
    activeVoicesMeter_.store(static_cast<float>(countActive(true)), std::memory_order_relaxed);
    outPeakMeter_.store(peak_, std::memory_order_relaxed);
}

void BuiltinSynth::renderRange(float* out, std::uint32_t begin, std::uint32_t end) {
    while (begin < end) {
        const std::uint32_t n = std::min(kSynthSubBlock, end - begin);
        // Read again for each sub-block, so a parameter change takes effect within a long block.
        // It must come before the voice limit check, because it may lower that limit.
        cookParameters();
        enforceVoiceLimit();
        renderSubBlock(out, begin, n);
        begin += n;
    }
}

void BuiltinSynth::renderSubBlock(float* out, std::uint32_t start, std::uint32_t n) {
    for (std::uint32_t i = 0; i < 2 * n; ++i) mix_[i] = 0.0f;
    bool anyVoice = false;
    for (SynthVoice& v : voices_) {
        if (!v.active) continue;
        renderVoice(v, mix_, n, state_, controllers_);
        anyVoice = true;
    }
    const float target = state_.outputGain;
    if (!currentGainInitialised_) {
        currentGain_ = target;
        currentGainInitialised_ = true;
    }
    // Gain moves linearly across the sub-block to avoid a step in the signal: from 0.5 to 1.0 over
    // 64 frames it rises by 0.0078125 a frame.
    const float step = (target - currentGain_) / static_cast<float>(n);
    float gain = currentGain_;
    float blockPeak = 0.0f;
    const std::uint32_t channels = channels_;
    // Without voices the mix is silent and the block already holds zeros.
    for (std::uint32_t i = 0; anyVoice && i < n; ++i) {
        float left = gain * mix_[2 * i];
        float right = gain * mix_[2 * i + 1];
        gain += step;
        // A voice that produced NaN or infinity is silenced here, before it can reach the output
        // or the peak.
        if (!std::isfinite(left)) left = 0.0f;
        if (!std::isfinite(right)) right = 0.0f;
        float* frame = out + static_cast<std::size_t>(start + i) * channels;
        if (channels == 1) {
            const float mono = synthSoftClip((left + right) * 0.5f);
            frame[0] = mono;
            const float magnitude = std::fabs(mono);
            if (magnitude > blockPeak) blockPeak = magnitude;
            continue;
        }
        left = synthSoftClip(left);
        right = synthSoftClip(right);
        frame[0] = left;
        frame[1] = right;
        // Channels beyond the second repeat the pair: even indices carry left, odd ones right.
        for (std::uint32_t c = 2; c < channels; ++c) frame[c] = (c % 2 == 0) ? left : right;
        const float magnitude = std::fabs(left) > std::fabs(right) ? std::fabs(left) : std::fabs(right);
        if (magnitude > blockPeak) blockPeak = magnitude;
    }
    // The meter jumps up to a new peak at once and falls by one decay step per sub-block.
    const float decayed = peak_ * peakDecay_;
    peak_ = blockPeak > decayed ? blockPeak : decayed;
    // Set exactly, so the ramp's rounding does not add up; it also moves the gain on when no voice
    // ran the loop.
    currentGain_ = target;
}

void BuiltinSynth::applyEvent(const MidiEvent& event) {
    const std::uint8_t channel = event.status & 0x0Fu;
    ChannelControllers& cc = controllers_[channel];
    switch (event.status & 0xF0u) {
        case 0x80: noteOff(event.data1, channel); break;
        case 0x90:
            // MIDI allows a note-on with velocity 0 in place of a note-off.
            if (event.data2 == 0) noteOff(event.data1, channel);
            else noteOn(event.data1, event.data2, channel);
            break;
        // Pressure for a single key is stored for the whole channel; its note number is not used.
        case 0xA0: cc.aftertouch = static_cast<float>(event.data2) / 127.0f; break;
        case 0xB0: controlChange(event.data1, event.data2, channel); break;
        case 0xD0: cc.aftertouch = static_cast<float>(event.data1) / 127.0f; break;
        case 0xE0: {
            // Two 7-bit halves make 0 to 16383 with the centre at 8192: data2 = 64 and data1 = 0
            // give 0.0, both 127 give about 0.9999, and both 0 give -1.0.
            const int raw = (static_cast<int>(event.data2) << 7) | event.data1;
            cc.pitchBend = static_cast<float>(raw - 8192) / 8192.0f;
            break;
        }
        default: break;
    }
}

// Called before note handling, so that a note whose turn has come is a playing voice by the time
// events look for it by number.
void BuiltinSynth::startPendingVoices() {
    for (SynthVoice& v : voices_) {
        if (v.startPendingNow) startPendingNote(v, state_);
    }
}

void BuiltinSynth::noteOn(std::uint8_t note, std::uint8_t velocityByte, std::uint8_t channel) {
    if (note > 127) return;
    startPendingVoices();
    const float velocity = static_cast<float>(velocityByte) / 127.0f;
    pushHeldNote(note, channel, velocityByte);
    const std::uint64_t age = ++noteCounter_;

    if (!isPoly(state_)) {
        SynthVoice& v = voices_[0];
        // A voice that still sounds is retuned in place, with `targetPitch` moved to the new note,
        // instead of being started afresh.
        if (v.active && !v.killing && v.ampStage != 0) {
            v.note = note;
            v.channel = channel;
            v.held = false;
            v.targetPitch = static_cast<float>(note);
            v.velocity = velocity;
            v.age = age;
            // Mode 2 leaves the envelope running unless the voice is in stage 4; mode 1 retriggers
            // on each note.
            if (!(state_.voiceMode == 2 && v.ampStage != 4)) {
                v.deferredRelease = false;
                retriggerVoice(v);
            }
        } else {
            startVoice(v, note, channel, velocity, age, lastNote_, state_);
        }
        lastNote_ = static_cast<float>(note);
        return;
    }

    for (SynthVoice& v : voices_) {
        // A repeated note takes over the voice that already plays it, so it uses up no second
        // voice.
        if (v.active && !v.killing && v.channel == channel && v.note == note && v.ampStage != 0 && v.ampStage != 4) {
            v.velocity = velocity;
            v.age = age;
            v.held = false;
            v.deferredRelease = false;
            retriggerVoice(v);
            lastNote_ = static_cast<float>(note);
            return;
        }
    }
    // Fading voices count here, because they still occupy a place until they end.
    if (countActive(true) < state_.voiceLimit) {
        for (SynthVoice& v : voices_) {
            if (!v.active) {
                startVoice(v, note, channel, velocity, age, lastNote_, state_);
                break;
            }
        }
        lastNote_ = static_cast<float>(note);
        return;
    }

    // First choice is the quietest voice in stage 4; failing that, the active voice with the
    // lowest age number, the one used longest ago, even if it is already fading.
    SynthVoice* victim = nullptr;
    for (SynthVoice& v : voices_) {
        if (v.active && !v.killing && v.ampStage == 4 && (victim == nullptr || v.ampLevel < victim->ampLevel)) victim = &v;
    }
    if (victim == nullptr) {
        for (SynthVoice& v : voices_) {
            if (v.active && (victim == nullptr || v.age < victim->age)) victim = &v;
        }
    }
    if (victim == nullptr) victim = &voices_[0];
    if (!victim->killing && !victim->startPendingNow) startKilling(*victim);
    // The new note waits on the stolen voice while the old sound fades. A note that was already
    // waiting there is replaced.
    victim->pending = true;
    victim->pendingNote = note;
    victim->pendingChannel = channel;
    victim->pendingVelocity = velocity;
    victim->pendingAge = age;
    victim->pendingReleased = false;
    victim->pendingHeld = false;
    // The fresh age sends the next theft by age to another voice, so a fast chord does not keep
    // overwriting one pending note.
    victim->age = age;
    // A separate load and store, so the count relies on a single writing thread.
    stolenMeter_.store(stolenMeter_.load(std::memory_order_relaxed) + 1.0f, std::memory_order_relaxed);
    lastNote_ = static_cast<float>(note);
}

void BuiltinSynth::releaseOrDefer(SynthVoice& v) const {
    // A note released in stage 1 before `minNoteLength`, 480 samples at 48000 Hz, is marked
    // instead of released, so very short notes are not cut off at once.
    if (v.samplesSinceStart >= state_.minNoteLength || v.ampStage != 1) releaseVoice(v);
    else v.deferredRelease = true;
}

void BuiltinSynth::noteOff(std::uint8_t note, std::uint8_t channel) {
    startPendingVoices();
    // Must come before the fallback below, or the released note could be found again as the top of
    // the list.
    removeHeldNote(note, channel);
    const bool pedal = controllers_[channel].sustainDown;

    if (!isPoly(state_)) {
        SynthVoice& v = voices_[0];
        if (!v.active || v.killing || v.note != note || v.channel != channel) return;
        if (heldCount_ > 0) {
            // The latest note still held takes over with its own velocity. Holding 60, then 64,
            // and releasing 64 returns to 60; mode 1 retriggers the envelope, mode 2 changes the
            // pitch alone.
            const HeldNote& top = heldNotes_[heldCount_ - 1];
            v.note = top.note;
            v.channel = top.channel;
            v.targetPitch = static_cast<float>(top.note);
            v.velocity = static_cast<float>(top.velocity) / 127.0f;
            v.held = false;
            if (state_.voiceMode == 1) {
                v.age = ++noteCounter_;
                v.deferredRelease = false;
                retriggerVoice(v);
            }
            return;
        }
        if (pedal) {
            v.held = true;
        } else {
            v.held = false;
            releaseOrDefer(v);
        }
        return;
    }

    for (SynthVoice& v : voices_) {
        if (!v.active) continue;
        // The waiting note has not started, so its release is recorded with it. The same voice may
        // still be playing this note as well, so both checks run.
        if (v.pending && v.pendingNote == note && v.pendingChannel == channel) {
            if (pedal) v.pendingHeld = true;
            else v.pendingReleased = true;
        }
        if (!v.killing && v.note == note && v.channel == channel && v.ampStage != 0 && v.ampStage != 4) {
            if (pedal) {
                v.held = true;
            } else {
                v.held = false;
                releaseOrDefer(v);
            }
        }
    }
}

void BuiltinSynth::controlChange(std::uint8_t controller, std::uint8_t value, std::uint8_t channel) {
    ChannelControllers& cc = controllers_[channel];
    switch (controller) {
        case 1: cc.modWheel = static_cast<float>(value) / 127.0f; break;
        case 64:
            // Values from 64 up press the pedal. Held voices are released on the change from down
            // to up, so repeated low values do nothing.
            if (value >= 64) {
                cc.sustainDown = true;
            } else if (cc.sustainDown) {
                cc.sustainDown = false;
                releaseHeldVoices(channel);
            }
            break;
        case 120:
            startPendingVoices();
            for (SynthVoice& v : voices_) {
                if (!v.active || v.channel != channel) continue;
                // Fades the voice instead of releasing it, and drops the note waiting on it.
                if (!v.killing && !v.startPendingNow) startKilling(v);
                v.pending = false;
                v.pendingReleased = false;
                v.pendingHeld = false;
            }
            removeHeldNotesOf(channel);
            break;
        case 121:
            cc.pitchBend = 0.0f;
            cc.modWheel = 0.0f;
            cc.aftertouch = 0.0f;
            if (cc.sustainDown) {
                cc.sustainDown = false;
                releaseHeldVoices(channel);
            }
            break;
        case 123:
            startPendingVoices();
            for (SynthVoice& v : voices_) {
                // Calls releaseVoice directly, so neither the pedal nor `minNoteLength` delays the
                // release.
                if (v.active && !v.killing && v.channel == channel && v.ampStage != 0 && v.ampStage != 4) releaseVoice(v);
                if (v.pending && v.pendingChannel == channel) v.pendingReleased = true;
            }
            removeHeldNotesOf(channel);
            break;
        default: break;
    }
}

// Ends what the pedal alone kept sounding: a waiting note is marked released for its later start,
// and a voice is released if its key went up while the pedal was down.
void BuiltinSynth::releaseHeldVoices(std::uint8_t channel) {
    for (SynthVoice& v : voices_) {
        if (v.pending && v.pendingChannel == channel && v.pendingHeld) {
            v.pendingReleased = true;
            v.pendingHeld = false;
        }
        if (v.active && !v.killing && v.channel == channel && v.held) releaseVoice(v);
    }
}

void BuiltinSynth::pushHeldNote(std::uint8_t note, std::uint8_t channel, std::uint8_t velocity) {
    // Keeps each note and channel pair unique and moves a repeated note to the end, where the
    // newest note belongs.
    removeHeldNote(note, channel);
    if (heldCount_ == kHeldNoteCapacity) {
        // When the list is full the oldest note is forgotten, so the newest can still be stored.
        for (std::uint32_t i = 1; i < heldCount_; ++i) heldNotes_[i - 1] = heldNotes_[i];
        --heldCount_;
    }
    heldNotes_[heldCount_++] = HeldNote{note, channel, velocity};
}

void BuiltinSynth::removeHeldNote(std::uint8_t note, std::uint8_t channel) {
    for (std::uint32_t i = 0; i < heldCount_; ++i) {
        if (heldNotes_[i].note == note && heldNotes_[i].channel == channel) {
            // Shifts instead of swapping, because noteOff reads the order as the order of playing.
            for (std::uint32_t j = i + 1; j < heldCount_; ++j) heldNotes_[j - 1] = heldNotes_[j];
            --heldCount_;
            return;
        }
    }
}

void BuiltinSynth::removeHeldNotesOf(std::uint8_t channel) {
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < heldCount_; ++i) {
        // Compacts in place and keeps the order; `kept` is never ahead of `i`, so no unread entry
        // is overwritten.
        if (heldNotes_[i].channel != channel) heldNotes_[kept++] = heldNotes_[i];
    }
    heldCount_ = kept;
}

const PluginParam* BuiltinSynth::parameter(std::uint32_t index) const {
    return index < kParameterCount ? &params_[index] : nullptr;
}

PluginParam* BuiltinSynth::parameter(std::uint32_t index) {
    return index < kParameterCount ? &params_[index] : nullptr;
}

const char* BuiltinSynth::presetName(std::uint32_t index) const {
    return index < kSynthPresetCount ? synthPreset(index).name : "";
}

// Parameters the preset does not name return to their defaults, and a later entry for the same
// index wins. Voices are not touched; the new values take effect at the next cookParameters. An
// index out of range changes nothing.
bool BuiltinSynth::loadPreset(std::uint32_t index) {
    if (index >= kSynthPresetCount) return false;
    const SynthPreset& preset = synthPreset(index);
    for (std::uint32_t i = 0; i < kParameterCount; ++i) {
        PluginParam& p = params_[i];
        float value = p.defaultValue;
        for (std::uint32_t k = 0; k < preset.count; ++k) {
            if (preset.values[k].index == i) value = preset.values[k].value;
        }
        if (!std::isfinite(value)) continue;
        // Stored atomically because rendering may read the parameter at the same time. Each value
        // is atomic by itself, so a sub-block may see part of a preset.
        std::atomic_ref<float>(p.value).store(clampSynth(value, p.min, p.max), std::memory_order_relaxed);
    }
    return true;
}

const char* BuiltinSynth::meterName(std::uint32_t index) const {
    // The order must match the cases in meterValue.
    static const char* const kNames[] = {"activeVoices", "voiceLimit", "outPeak", "stolen"};
    return index < 4 ? kNames[index] : "";
}

float BuiltinSynth::meterValue(std::uint32_t index) const {
    switch (index) {
        case 0: return activeVoicesMeter_.load(std::memory_order_relaxed);
        case 1: return voiceLimitMeter_.load(std::memory_order_relaxed);
        case 2: return outPeakMeter_.load(std::memory_order_relaxed);
        case 3: return stolenMeter_.load(std::memory_order_relaxed);
        default: return 0.0f;
    }
}

}  // namespace kova::instruments
