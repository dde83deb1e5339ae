/*
 * Turns one note into stereo audio, a sub-block at a time, and adds it to a shared mix. Pitch,
 * filter coefficients, levels and gains are worked out once per call from the block state and the
 * channel's controllers, then most of them ramp linearly across the frames. Sources are written to
 * two local buffers, filtered in place, and finally shaped by the envelopes and gains. All running
 * state lives in the voice, so its sub-blocks must be rendered in order. A voice being replaced
 * fades out first; the call after the fade starts the note waiting in its pending fields.
 */
#include "engine/hosting/instruments/synth_voice.h"

#include <cmath>

#include "engine/hosting/instruments/synth_tables.h"

namespace kova::instruments {

namespace {

// Decaying filter and envelope states are zeroed below this size, long before they reach the
// denormal range, where arithmetic is slow on many processors.
constexpr float kFlushBelow = 1e-20f;
constexpr float kLevelAudible = 0.00001f;

// Advances an envelope by one frame. Stage 0 is idle, 1 attack, 2 decay, 3 sustain and 4 release;
// only release leads back to 0, so a held note stays in stage 3.
[[gnu::always_inline]] inline void stepEnvelope(int& stage, float& level, const EnvelopeCoefficients& c) {
    switch (stage) {
        case 1:
            level = level * c.attackMul + c.attackAdd;
            if (level >= 1.0f) {
                level = 1.0f;
                stage = 2;
            }
            break;
        case 2:
            // A level already at or below sustain, as with a sustain of 1, skips the decay instead
            // of being pulled past it.
            if (level > c.sustain) {
                level = level * c.decayMul + c.decayAdd;
                if (!(level > c.sustain)) {
                    level = c.sustain;
                    stage = 3;
                }
            } else {
                stage = 3;
            }
            break;
        // Closes a thousandth of the gap per frame, so a sustain level changed during a held note
        // is followed without a click.
        case 3: level += (c.sustain - level) * 0.001f; break;
        case 4:
            level = level * c.releaseMul + c.releaseAdd;
            if (!(level > 0.0f)) {
                level = 0.0f;
                stage = 0;
            }
            break;
        default: break;
    }
}

// Smooths a step of height 2 at the phase wrap, over one increment on either side. Just before the
// wrap the result rises from 0 to 1, just after it runs from -1 back to 0. A saw subtracts it: at
// p = 0 the raw -1 becomes 0, the middle of the jump.
[[gnu::always_inline]] inline float polyBlep(float t, float dt, float inv) {
    if (t < dt) {
        const float x = t * inv;
        return 2.0f * x - x * x - 1.0f;
    }
    if (t > 1.0f - dt) {
        const float x = (t - 1.0f) * inv;
        return x * x + 2.0f * x + 1.0f;
    }
    return 0.0f;
}

// The counterpart for corners, where the slope jumps but the value does not. It peaks at 1/3 on
// the corner and falls to 0 one increment away; the caller scales it by slope change and
// increment.
[[gnu::always_inline]] inline float polyBlamp(float t, float dt, float inv) {
    if (t < dt) {
        const float x = t * inv - 1.0f;
        return -x * x * x * (1.0f / 3.0f);
    }
    if (t > 1.0f - dt) {
        const float x = (t - 1.0f) * inv + 1.0f;
        return x * x * x * (1.0f / 3.0f);
    }
    return 0.0f;
}

// inv is 1/dt (0 when dt is 0, where no correction applies).
[[gnu::always_inline]] inline float waveform(const SynthTables& tables, int wave, float p, float dt, float inv, float width,
                                             std::uint32_t& seed) {
    switch (wave) {
        case 0: return sineAt(tables, 1024.0f * p);
        case 1: {
            const bool rising = p < 0.5f;
            const float t0 = rising ? 4.0f * p - 1.0f : 3.0f - 4.0f * p;
            // q is the phase measured from the upper corner at p = 0.5, so the second correction
            // rounds the peak as the first rounds the trough at p = 0.
            const float q = rising ? p + 0.5f : p - 0.5f;
            return t0 + 4.0f * dt * (polyBlamp(p, dt, inv) - polyBlamp(q, dt, inv));
        }
        case 2: return 2.0f * p - 1.0f - polyBlep(p, dt, inv);
        case 3:
            if (p < 0.5f) return 1.0f + polyBlep(p, dt, inv) - polyBlep(p + 0.5f, dt, inv);
            return -1.0f + polyBlep(p, dt, inv) - polyBlep(p - 0.5f, dt, inv);
        case 4: {
            const float base = p >= width ? -1.0f : 1.0f;
            float q = 1.0f - width + p;
            if (q >= 1.0f) q -= 1.0f;
            // q is the phase since the falling edge at width. Subtracting 2 * width - 1 removes
            // the pulse's mean: at width 0.25 the levels are 1.5 and -0.5, which average to 0 over
            // the period.
            return polyBlep(p, dt, inv) + base - (2.0f * width - 1.0f) - polyBlep(q, dt, inv);
        }
        default: return randomBipolar(seed);
    }
}

// Takes off at most one period, so the increment must stay below 1; renderVoice ensures this by
// limiting frequencies to maxFrequency, by default 0.45 of the sample rate.
[[gnu::always_inline]] inline float advancePhase(float phase, float inc) {
    phase += inc;
    if (phase >= 1.0f) phase -= 1.0f;
    return phase;
}

// Shape 5 holds one random value per period, and the default glides from prev to next. Since
// renderVoice moves next into prev at each wrap, the gliding shape has no jump there.
float lfoShape(const SynthTables& tables, int shape, float p, float prev, float next) {
    switch (shape) {
        case 0: return sineAt(tables, 1024.0f * p);
        case 1: return p < 0.5f ? 4.0f * p - 1.0f : 3.0f - 4.0f * p;
        case 2: return 2.0f * p - 1.0f;
        case 3: return 1.0f - 2.0f * p;
        case 4: return p < 0.5f ? 1.0f : -1.0f;
        case 5: return next;
        default: return prev + (next - prev) * p;
    }
}

// A rational approximation of tanh. Its quotient grows like x / 9 for large inputs, so beyond 3 in
// either direction the result is held at tanh(3).
[[gnu::always_inline]] inline float saturate(float x) {
    if (x < -3.0f) return -0.9950547f;
    if (x > 3.0f) return 0.9950547f;
    return x * (x * x + 27.0f) / (9.0f * x * x + 27.0f);
}

// One state-variable stage: returns lp and bp, updating the two integrators.
[[gnu::always_inline]] inline void svfStage(float x, float& s1, float& s2, float c1, float c2, float c3, float& lp, float& bp) {
    // Both outputs need the integrators' old values, so s1 and s2 are updated last. The 2 * output
    // - state form is the trapezoidal integration step.
    const float t = x - s2;
    bp = c1 * s1 + c2 * t;
    lp = s2 + c2 * s1 + c3 * t;
    s1 = 2.0f * bp - s1;
    s2 = 2.0f * lp - s2;
}

struct FilterCoefficients {
    float a1, a2, a3, k, b1, b2, b3, k2;
};

// Filter states of one channel: stage 1 and stage 2 integrators.
struct ChannelState {
    // References, so that passing this struct by value still updates the caller's integrators.
    float& s1a;
    float& s2a;
    float& s1b;
    float& s2b;
};

// Type is a template parameter so that the choice is made once per sub-block and not per frame.
// Types 0 and 1 are low-pass with one and two stages, 2 and 3 high-pass likewise, 4 is band-pass
// and the rest a notch.
template <int Type>
[[gnu::always_inline]] inline float filterFrame(float in, ChannelState st, const FilterCoefficients& c) {
    float lp, bp;
    svfStage(in, st.s1a, st.s2a, c.a1, c.a2, c.a3, lp, bp);
    if constexpr (Type == 0) {
        return lp;
    } else if constexpr (Type == 1) {
        float lp2, bp2;
        svfStage(lp, st.s1b, st.s2b, c.b1, c.b2, c.b3, lp2, bp2);
        return lp2;
    } else if constexpr (Type == 2) {
        // The input equals hp + k * bp + lp in this filter, so the high-pass is what remains after
        // taking off the other two; the notch below removes only the band-pass part.
        return in - c.k * bp - lp;
    } else if constexpr (Type == 3) {
        const float hp = in - c.k * bp - lp;
        float lp2, bp2;
        svfStage(hp, st.s1b, st.s2b, c.b1, c.b2, c.b3, lp2, bp2);
        return hp - c.k2 * bp2 - lp2;
    } else if constexpr (Type == 4) {
        return bp;
    } else {
        return in - c.k * bp;
    }
}

// Both channels through the filter of the given type, side by side so that their two
// recurrences overlap, coefficients ramping per frame; returns the coefficients after the
// last frame.
template <int Type>
FilterCoefficients filterRun(float* left, float* right, std::uint32_t n, ChannelState l, ChannelState r,
                             FilterCoefficients c, const FilterCoefficients& step) {
    constexpr bool kSteep = Type == 1 || Type == 3;
    for (std::uint32_t i = 0; i < n; ++i) {
        left[i] = filterFrame<Type>(left[i], l, c);
        right[i] = filterFrame<Type>(right[i], r, c);
        // Stepped after both channels, so left and right use the same coefficients within a frame
        // and the first frame uses the starting ones.
        c.a1 += step.a1, c.a2 += step.a2, c.a3 += step.a3, c.k += step.k;
        if constexpr (kSteep) c.b1 += step.b1, c.b2 += step.b2, c.b3 += step.b3, c.k2 += step.k2;
    }
    return c;
}

// Maps the run-time type to its compiled loop; an unknown type becomes the notch.
FilterCoefficients filterChannels(int type, float* left, float* right, std::uint32_t n, ChannelState l,
                                  ChannelState r, const FilterCoefficients& start, const FilterCoefficients& step) {
    switch (type) {
        case 0: return filterRun<0>(left, right, n, l, r, start, step);
        case 1: return filterRun<1>(left, right, n, l, r, start, step);
        case 2: return filterRun<2>(left, right, n, l, r, start, step);
        case 3: return filterRun<3>(left, right, n, l, r, start, step);
        case 4: return filterRun<4>(left, right, n, l, r, start, step);
        default: return filterRun<5>(left, right, n, l, r, start, step);
    }
}

float flush(float x) { return std::fabs(x) < kFlushBelow ? 0.0f : x; }

}  // namespace

// Each segment is a one-pole curve, level = level * mul + add, aimed slightly past its goal so
// that it arrives in finite time. A time of one sample or less gives a multiplier of 0, which
// finishes the segment in a single step.
EnvelopeCoefficients envelopeCoefficients(float attack, float decay, float sustain, float release) {
    EnvelopeCoefficients c;
    c.sustain = clampSynth(sustain, 0.0f, 1.0f);
    c.attackMul = attack > 1.0f ? static_cast<float>(std::exp(-1.466337 / static_cast<double>(attack))) : 0.0f;
    // The attack aims at 1.3 and is cut at 1. From 0 that takes exactly attack samples, because
    // exp(-1.466337) is 0.3 / 1.3.
    c.attackAdd = (1.0f - c.attackMul) * 1.3f;
    c.decayMul = decay > 1.0f ? static_cast<float>(std::exp(-9.210441 / static_cast<double>(decay))) : 0.0f;
    // Aims 0.0001 below sustain. A fall from 1 to 0 takes the full decay time, as exp(-9.210441)
    // is 1 / 10001; a higher sustain is reached sooner, 0.5 after about 92 percent of it.
    c.decayAdd = (c.sustain - 0.0001f) * (1.0f - c.decayMul);
    c.releaseMul = release > 1.0f ? static_cast<float>(std::exp(-9.210441 / static_cast<double>(release))) : 0.0f;
    // Aims at -0.0001, so the level crosses zero and stepEnvelope can end the voice.
    c.releaseAdd = (1.0f - c.releaseMul) * -0.0001f;
    return c;
}

// Resets what belongs to a single note. The pending fields stay untouched, and so do the output
// gains, which then ramp from the previous note's values over the first sub-block. glideFrom
// matters only while glide is on.
void startVoice(SynthVoice& v, std::uint8_t note, std::uint8_t channel, float velocity, std::uint64_t age,
                float glideFrom, const SynthBlockState& state) {
    v.active = true;
    v.killing = false;
    v.held = false;
    v.note = note;
    v.channel = channel;
    v.velocity = velocity;
    v.age = age;
    v.targetPitch = static_cast<float>(note);
    v.currentPitch = state.glideActive ? glideFrom : static_cast<float>(note);
    v.ampStage = 1;
    v.ampLevel = 0.0f;
    v.filterStage = 1;
    v.filterLevel = 0.0f;
    v.killLevel = 0.0f;
    v.samplesSinceStart = 0;
    v.deferredRelease = false;

    // Mixing in the age gives repeated notes different phases, while the same note, channel and
    // age reproduce the same sound.
    std::uint32_t seed = ((static_cast<std::uint32_t>(note) << 8) ^ channel) << 8;
    seed ^= static_cast<std::uint32_t>(age * 0x9E3779B1ull);
    seed ^= 0x9E3779B9u;
    if (seed == 0) seed = 1;
    for (std::uint32_t u = 0; u < kSynthMaxUnison; ++u) {
        // Both oscillators of a copy share a starting phase, but the copies differ from each
        // other, so a unison does not begin as one loud, aligned peak.
        const float phase = randomUnit(seed);
        v.osc1Phase[u] = phase;
        v.osc2Phase[u] = phase;
    }
    // The sub runs at half the frequency, so half the phase lines it up with the first copy: 0.6
    // there is 0.3 here.
    v.subPhase = 0.5f * v.osc1Phase[0];
    for (int l = 0; l < 2; ++l) {
        // Without retrigger the LFO goes on from where this voice's previous note left it.
        if (state.lfo[l].retrigger) v.lfoPhase[l] = 0.0f;
        v.lfoFade[l] = state.lfo[l].fadeIncrement < 1.0f ? 0.0f : 1.0f;
    }
    v.lfoPrev[0] = randomBipolar(seed);
    v.lfoNext[0] = randomBipolar(seed);
    v.lfoPrev[1] = randomBipolar(seed);
    v.lfoNext[1] = randomBipolar(seed);
    v.noiseSeed = seed;

    for (int s = 0; s < 2; ++s) {
        for (int c = 0; c < 2; ++c) {
            v.ic1[s][c] = 0.0f;
            v.ic2[s][c] = 0.0f;
        }
    }
    // Makes the next renderVoice adopt its computed targets at once, where it would otherwise ramp
    // from the old note's filter, levels and pan.
    v.coefficientsInitialised = false;
    v.levelsInitialised = false;
}

void retireVoice(SynthVoice& v) {
    v.active = false;
    v.killing = false;
    v.ampStage = 0;
    v.ampLevel = 0.0f;
    v.filterStage = 0;
    v.filterLevel = 0.0f;
}

void releaseVoice(SynthVoice& v) {
    v.ampStage = 4;
    v.filterStage = 4;
    v.deferredRelease = false;
    v.held = false;
}

void retriggerVoice(SynthVoice& v) {
    v.ampStage = 1;
    v.filterStage = 1;
}

// renderVoice takes killStep off this level each frame; at the default 1/192 the fade lasts 192
// frames, or six full sub-blocks.
void startKilling(SynthVoice& v) {
    v.killing = true;
    v.killLevel = 1.0f;
}

void startPendingNote(SynthVoice& v, const SynthBlockState& state) {
    v.startPendingNow = false;
    if (!v.pending) {
        retireVoice(v);
        return;
    }
    // The voice's last pitch is passed as the glide's origin, so a glide continues from the note
    // just faded out.
    startVoice(v, v.pendingNote, v.pendingChannel, v.pendingVelocity, v.pendingAge, v.currentPitch, state);
    v.pending = false;
    if (v.pendingReleased) {
        v.pendingReleased = false;
        releaseVoice(v);
    } else if (v.pendingHeld) {
        // Must follow startVoice, which clears held.
        v.held = true;
    }
    v.pendingHeld = false;
}

// n must not exceed kSynthSubBlock, the size of the local buffers, and unison must not exceed
// kSynthMaxUnison. The mix is added to, never overwritten, so voices can share it.
void renderVoice(SynthVoice& v, float* mix, std::uint32_t n, const SynthBlockState& s,
                 const ChannelControllers* controllers) {
    // A fade can end in the middle of a sub-block; the waiting note then starts here, at the
    // beginning of the next one.
    if (v.startPendingNow) startPendingNote(v, s);
    if (!v.active || n == 0) return;
    const SynthTables& tables = synthTables();
    const ChannelControllers& cc = controllers[v.channel & 15u];
    const float frames = static_cast<float>(n);

    // Checked before this sub-block is counted, so the minimum length rounds up to whole
    // sub-blocks: with 32 frames each, 480 releases after 480 and 490 after 512.
    if (v.deferredRelease && v.samplesSinceStart >= s.minNoteLength) releaseVoice(v);
    v.samplesSinceStart += n;
    // Sustain never leaves its stage by itself, so a voice sustaining at silence is ended here. A
    // voice being killed is exempt, because the end of its fade decides about the waiting note.
    if (!v.killing && v.ampStage == 3 && s.amp.sustain <= 0.0001f && v.ampLevel <= 0.001f) {
        retireVoice(v);
        return;
    }

    // Modulation, once per sub-block.
    float target[10] = {};
    if (s.modulationActive) {
        for (int l = 0; l < 2; ++l) {
            float phase = v.lfoPhase[l] + frames * s.lfo[l].increment;
            if (phase >= 1.0f) {
                phase -= 1.0f;
                // A fast LFO can pass several periods in one sub-block; the whole ones are
                // dropped, and only one new random value is drawn.
                if (phase >= 1.0f) phase -= std::floor(phase);
                v.lfoPrev[l] = v.lfoNext[l];
                v.lfoNext[l] = randomBipolar(v.noiseSeed);
            }
            v.lfoPhase[l] = phase;
            if (v.lfoFade[l] < 1.0f) v.lfoFade[l] = std::fmin(1.0f, v.lfoFade[l] + frames * s.lfo[l].fadeIncrement);
            v.lfoOut[l] = lfoShape(tables, s.lfo[l].shape, phase, v.lfoPrev[l], v.lfoNext[l]) * v.lfoFade[l];
        }
        // Index 0 means no source. The filter envelope and pitch are those left by the previous
        // sub-block, and the key source is 0 at note 60 and 0.2 at note 72.
        const float sources[9] = {0.0f,          v.lfoOut[0], v.lfoOut[1],  v.filterLevel, v.velocity,
                                  (v.currentPitch - 60.0f) / 60.0f, cc.modWheel, cc.aftertouch, cc.pitchBend};
        for (const SynthBlockState::Slot& slot : s.slots) {
            // The range check keeps both array indices valid; slots that share a target add up.
            if (slot.source >= 1 && slot.source <= 8 && slot.target >= 1 && slot.target <= 9) {
                target[slot.target] += sources[slot.source] * slot.depth;
            }
        }
    }

    // Pitch.
    if (s.glideActive) {
        // The remaining distance shrinks by 2^(frames * glideRate), so a product of -1 halves it.
        // The result does not depend on how the frames are split into sub-blocks.
        v.currentPitch += (v.targetPitch - v.currentPitch) * (1.0f - fastExp2(frames * s.glideRate));
    } else {
        v.currentPitch = v.targetPitch;
    }
    // The clamp also turns a NaN into -1000, so the conversion to int below is always defined.
    const float pitch = clampSynth(s.bendRange * cc.pitchBend + v.currentPitch + 24.0f * target[kTargetPitch], -1000.0f, 1000.0f);
    const int whole = static_cast<int>(pitch);
    float f1;
    if (whole < 0) {
        f1 = tables.noteFrequency[0] * fastExp2(pitch / 12.0f);
    } else {
        const int j = whole < 127 ? whole : 127;
        // The table gives the whole note and fastExp2 the rest: pitch 69.5 is 440 * 2^(0.5 / 12),
        // about 452.9 Hz. Above note 127 the whole excess goes through the exponent.
        f1 = tables.noteFrequency[j] * fastExp2((pitch - static_cast<float>(j)) / 12.0f);
    }
    const float f2 = f1 * fastExp2((24.0f * target[kTargetOsc2Pitch] + s.osc2Semitones) / 12.0f + s.osc2Cents / 1200.0f);
    const float detune = std::fmax(0.0f, 50.0f * target[kTargetDetune] + s.detuneCents);

    // Unison copies: pitch spread and equal-power pan.
    const int copies = s.unison;
    for (int u = 0; u < copies; ++u) {
        // Spreads the copies evenly over -1..1, so three sit at -1, 0 and 1; a single copy stays
        // in the centre, which also avoids dividing by zero.
        const float position = copies > 1 ? 2.0f * static_cast<float>(u) / static_cast<float>(copies - 1) - 1.0f : 0.0f;
        const float factor = fastExp2(position * detune / 1200.0f);
        v.osc1Inc[u] = clampSynth(factor * f1, 0.0f, s.maxFrequency) * s.inverseSampleRate;
        v.osc2Inc[u] = clampSynth(factor * f2, 0.0f, s.maxFrequency) * s.inverseSampleRate;
        // 128 table units are an eighth of a period. The two arguments add up to a quarter period,
        // so the squared gains sum to 1: the centre gives 0.707 on each side, and position 1 at
        // full spread gives 0 and 1.
        const float x = position * s.spread * 128.0f;
        const float newLeft = sineAt(tables, 128.0f - x);
        const float newRight = sineAt(tables, 128.0f + x);
        if (v.levelsInitialised) {
            v.panLeft[u] += (newLeft - v.panLeft[u]) * 0.35f;
            v.panRight[u] += (newRight - v.panRight[u]) * 0.35f;
        } else {
            v.panLeft[u] = newLeft;
            v.panRight[u] = newRight;
        }
    }
    v.subInc = clampSynth(0.5f * f1, 0.0f, s.maxFrequency) * s.inverseSampleRate;

    // Filter coefficients.
    const float octaves = ((v.currentPitch - 60.0f) * s.keyTrack + 72.0f * target[kTargetCutoff]) / 12.0f +
                          6.0f * s.filterEnvAmount * v.filterLevel + 3.0f * s.velocityToCutoff * v.velocity;
    float fc = fastExp2(octaves) * s.cutoff;
    // Written as a negated comparison so that a NaN also ends up at 20 Hz.
    if (!(fc >= 20.0f)) fc = 20.0f;
    else if (fc > s.maxFrequency) fc = s.maxFrequency;
    const float r = clampSynth(target[kTargetResonance] + s.resonance, 0.0f, 1.0f);
    const float w = 0.5f * fc * s.inverseSampleRate;
    // g is tan(pi * fc / sampleRate), as sine over cosine from the table, a quarter period apart.
    // At 12 kHz and 48 kHz, w is 0.125, t is 128 and g is 1. The cap on w keeps the cosine above
    // zero.
    const float t = w > 0.00001f ? std::fmin(w, 0.2249f) * 1024.0f : 0.01024f;
    const float g = sineAt(tables, t) / sineAt(tables, t + 256.0f);
    const bool steep = s.filterType == 1 || s.filterType == 3;
    // Without resonance these are Butterworth dampings, the square root of 2 for one stage, or
    // 0.765 paired with 1.848 for two. Resonance lowers only the first stage's, down to 0.02 and
    // never to 0.
    const float k0 = steep ? 0.76536685f : 1.4142135f;
    const float newK = k0 - (k0 - 0.02f) * r;
    const float newA1 = 1.0f / (1.0f + g * (g + newK));
    const float newA2 = g * newA1;
    const float newA3 = g * newA2;
    const float newK2 = 1.8477591f;
    const float newB1 = 1.0f / (1.0f + g * (g + newK2));
    const float newB2 = g * newB1;
    const float newB3 = g * newB2;
    if (!v.coefficientsInitialised) {
        v.a1 = newA1, v.a2 = newA2, v.a3 = newA3, v.k = newK;
        v.b1 = newB1, v.b2 = newB2, v.b3 = newB3, v.k2 = newK2;
        v.coefficientsInitialised = true;
    }
    // Each ramp covers exactly this sub-block, starting from the value actually reached, so
    // rounding errors do not build up from one call to the next.
    v.a1Inc = (newA1 - v.a1) / frames;
    v.a2Inc = (newA2 - v.a2) / frames;
    v.a3Inc = (newA3 - v.a3) / frames;
    v.kInc = (newK - v.k) / frames;
    if (steep) {
        v.b1Inc = (newB1 - v.b1) / frames;
        v.b2Inc = (newB2 - v.b2) / frames;
        v.b3Inc = (newB3 - v.b3) / frames;
        v.k2Inc = (newK2 - v.k2) / frames;
    } else {
        // The second stage is idle for these types. Its coefficients stay current and its
        // integrators empty, so a switch to a steep type does not start from stale state.
        v.b1 = newB1, v.b2 = newB2, v.b3 = newB3, v.k2 = newK2;
        v.b1Inc = v.b2Inc = v.b3Inc = v.k2Inc = 0.0f;
        for (int c = 0; c < 2; ++c) v.ic1[1][c] = v.ic2[1][c] = 0.0f;
    }

    // Mixer levels and pulse width.
    const float mixShare = clampSynth(s.oscMix + target[kTargetOscMix], 0.0f, 1.0f);
    const float osc1Target = 1.0f - mixShare;
    const float osc2Target = mixShare;
    const float widthTarget = clampSynth(s.pulseWidth + 0.45f * target[kTargetPulseWidth], 0.05f, 0.95f);
    const float subTarget = clampSynth(s.subLevel, 0.0f, 1.0f);
    const float noiseTarget = clampSynth(s.noiseLevel, 0.0f, 1.0f);
    if (!v.levelsInitialised) {
        v.osc1Level = osc1Target, v.osc2Level = osc2Target, v.pulseWidth = widthTarget;
        v.subLevel = subTarget, v.noiseLevel = noiseTarget;
        v.levelsInitialised = true;
    }
    v.osc1LevelInc = (osc1Target - v.osc1Level) / frames;
    v.osc2LevelInc = (osc2Target - v.osc2Level) / frames;
    v.pulseWidthInc = (widthTarget - v.pulseWidth) / frames;
    v.subLevelInc = (subTarget - v.subLevel) / frames;
    v.noiseLevelInc = (noiseTarget - v.noiseLevel) / frames;

    // Output gains.
    const float velocityGain = 1.0f + s.velocityToAmp * (v.velocity * v.velocity - 1.0f);
    const float gain = velocityGain * 0.35355338f * clampSynth(1.0f + target[kTargetAmp], 0.0f, 2.0f);
    const float pan = target[kTargetPan];
    float newLeft = gain;
    float newRight = 0.0f;
    // Below -1 the values set above stand, hard left; otherwise the same equal-power law as for
    // the unison copies applies.
    if (pan >= -1.0f) {
        const float x = std::fmin(pan, 1.0f) * 128.0f;
        newLeft = sineAt(tables, 128.0f - x) * gain;
        newRight = sineAt(tables, 128.0f + x) * gain;
    }
    if (!v.outputGainsInitialised) {
        v.gainLeft = newLeft;
        v.gainRight = newRight;
        v.outputGainsInitialised = true;
    }
    v.gainLeftInc = (newLeft - v.gainLeft) / frames;
    v.gainRightInc = (newRight - v.gainRight) / frames;

    // A source counts as on if either end of its ramp is audible, so one that is being turned down
    // is still rendered to the end of the ramp.
    const bool osc2On = v.osc2Level > kLevelAudible || osc2Target > kLevelAudible;
    const bool subOn = v.subLevel > kLevelAudible || subTarget > kLevelAudible;
    const bool noiseOn = v.noiseLevel > kLevelAudible || noiseTarget > kLevelAudible;
    const bool driveOn = s.drive > 0.0001f;
    const float preGain = 1.0f + 7.0f * s.drive;
    // Partly undoes the gain before saturation: at full drive 8 goes in and 0.325 comes out, so
    // quiet signals rise 2.6 times while loud ones are squashed.
    const float postGain = (1.0f + 1.6f * s.drive) / preGain;
    const int type = s.filterType;

    // The frame loop works on locals: the mix buffer could alias the voice's fields, which
    // would otherwise be reloaded after every store.
    int ampStage = v.ampStage, filterStage = v.filterStage;
    float ampLevel = v.ampLevel, filterLevel = v.filterLevel, killLevel = v.killLevel;
    const bool killing = v.killing;
    float phase1[kSynthMaxUnison], phase2[kSynthMaxUnison], inc1[kSynthMaxUnison], inc2[kSynthMaxUnison];
    float inv1[kSynthMaxUnison], inv2[kSynthMaxUnison], panL[kSynthMaxUnison], panR[kSynthMaxUnison];
    for (int u = 0; u < copies; ++u) {
        phase1[u] = v.osc1Phase[u], phase2[u] = v.osc2Phase[u];
        inc1[u] = v.osc1Inc[u], inc2[u] = v.osc2Inc[u];
        inv1[u] = inc1[u] > 1e-30f ? 1.0f / inc1[u] : 0.0f;
        inv2[u] = inc2[u] > 1e-30f ? 1.0f / inc2[u] : 0.0f;
        panL[u] = v.panLeft[u], panR[u] = v.panRight[u];
    }
    float subPhase = v.subPhase;
    const float subInc = v.subInc;
    std::uint32_t seed = v.noiseSeed;
    float s1[2][2] = {{v.ic1[0][0], v.ic1[0][1]}, {v.ic1[1][0], v.ic1[1][1]}};
    float s2[2][2] = {{v.ic2[0][0], v.ic2[0][1]}, {v.ic2[1][0], v.ic2[1][1]}};
    float a1 = v.a1, a2 = v.a2, a3 = v.a3, k = v.k, b1 = v.b1, b2 = v.b2, b3 = v.b3, k2 = v.k2;
    const float a1Inc = v.a1Inc, a2Inc = v.a2Inc, a3Inc = v.a3Inc, kInc = v.kInc;
    const float b1Inc = v.b1Inc, b2Inc = v.b2Inc, b3Inc = v.b3Inc, k2Inc = v.k2Inc;
    float gainL = v.gainLeft, gainR = v.gainRight;
    const float gainLInc = v.gainLeftInc, gainRInc = v.gainRightInc;
    float level1 = v.osc1Level, level2 = v.osc2Level, levelSub = v.subLevel, levelNoise = v.noiseLevel, width = v.pulseWidth;
    const float level1Inc = v.osc1LevelInc, level2Inc = v.osc2LevelInc, levelSubInc = v.subLevelInc;
    const float levelNoiseInc = v.noiseLevelInc, widthInc = v.pulseWidthInc;
    const int wave1 = s.osc1Wave, wave2 = s.osc2Wave;
    bool fadeEnded = false;
    bool envelopeEnded = false;

    // Three passes over the sub-block: the sources, each channel through its filter, then the
    // envelopes and gains into the mix. A voice that ends stops the last pass at its frame.
    float bufLeft[kSynthSubBlock];
    float bufRight[kSynthSubBlock];
    for (std::uint32_t i = 0; i < n; ++i) {
        float left = 0.0f;
        float right = 0.0f;
        for (int u = 0; u < copies; ++u) {
            float value = waveform(tables, wave1, phase1[u], inc1[u], inv1[u], width, seed) * level1;
            phase1[u] = advancePhase(phase1[u], inc1[u]);
            if (osc2On) {
                value += waveform(tables, wave2, phase2[u], inc2[u], inv2[u], width, seed) * level2;
                phase2[u] = advancePhase(phase2[u], inc2[u]);
            }
            left += value * panL[u];
            right += value * panR[u];
        }
        if (subOn) {
            const float sub = sineAt(tables, 1024.0f * subPhase) * levelSub * 0.70710677f;
            subPhase = advancePhase(subPhase, subInc);
            left += sub;
            right += sub;
        }
        if (noiseOn) {
            // Scales the top 24 bits to about -0.707..0.707, the level a centred source has on
            // each side.
            const float noise = (static_cast<float>(nextRandom(seed) >> 8) * 8.4293696e-8f - 0.70710677f) * levelNoise;
            left += noise;
            right += noise;
        }
        left *= s.unisonGain;
        right *= s.unisonGain;
        if (driveOn) {
            left = saturate(left * preGain) * postGain;
            right = saturate(right * preGain) * postGain;
        }
        bufLeft[i] = left;
        bufRight[i] = right;
        level1 += level1Inc;
        level2 += level2Inc;
        levelSub += levelSubInc;
        levelNoise += levelNoiseInc;
        width += widthInc;
    }

    const FilterCoefficients start{a1, a2, a3, k, b1, b2, b3, k2};
    const FilterCoefficients step{a1Inc, a2Inc, a3Inc, kInc, b1Inc, b2Inc, b3Inc, k2Inc};
    // The channel states refer to s1 and s2, indexed by stage and then channel, so the final
    // integrator values are left there for the write-back below.
    const FilterCoefficients end =
        filterChannels(type, bufLeft, bufRight, n, ChannelState{s1[0][0], s2[0][0], s1[1][0], s2[1][0]},
                       ChannelState{s1[0][1], s2[0][1], s1[1][1], s2[1][1]}, start, step);
    a1 = end.a1, a2 = end.a2, a3 = end.a3, k = end.k;
    b1 = end.b1, b2 = end.b2, b3 = end.b3, k2 = end.k2;

    for (std::uint32_t i = 0; i < n; ++i) {
        stepEnvelope(ampStage, ampLevel, s.amp);
        // Stepped per frame here, but the level reaches the cutoff only when the next sub-block
        // computes its coefficients.
        stepEnvelope(filterStage, filterLevel, s.filter);
        float outLeft = bufLeft[i] * ampLevel * gainL;
        float outRight = bufRight[i] * ampLevel * gainR;
        if (killing) {
            outLeft *= killLevel;
            outRight *= killLevel;
            killLevel -= s.killStep;
        }
        mix[2 * i] += outLeft;
        mix[2 * i + 1] += outRight;
        gainL += gainLInc;
        gainR += gainRInc;
        // Less than half a step left counts as the end, so rounding never adds a frame.
        if (killing && killLevel <= 0.5f * s.killStep) {
            fadeEnded = true;
            break;
        }
        if (ampStage == 0) {
            envelopeEnded = true;
            break;
        }
    }

    v.ampStage = ampStage, v.filterStage = filterStage;
    v.ampLevel = ampLevel, v.filterLevel = filterLevel, v.killLevel = killLevel;
    for (int u = 0; u < copies; ++u) v.osc1Phase[u] = phase1[u], v.osc2Phase[u] = phase2[u];
    v.subPhase = subPhase;
    v.noiseSeed = seed;
    for (int st = 0; st < 2; ++st) {
        for (int c = 0; c < 2; ++c) v.ic1[st][c] = s1[st][c], v.ic2[st][c] = s2[st][c];
    }
    v.a1 = a1, v.a2 = a2, v.a3 = a3, v.k = k, v.b1 = b1, v.b2 = b2, v.b3 = b3, v.k2 = k2;
    v.gainLeft = gainL, v.gainRight = gainR;
    v.osc1Level = level1, v.osc2Level = level2, v.subLevel = levelSub, v.noiseLevel = levelNoise, v.pulseWidth = width;
    // With a note waiting the voice stays active, since the check at the top of the next call must
    // still find it.
    if (fadeEnded) {
        v.killing = false;
        v.killLevel = 0.0f;
        if (v.pending) v.startPendingNow = true;
        else retireVoice(v);
    } else if (envelopeEnded) {
        v.active = false;
        v.filterStage = 0;
        v.filterLevel = 0.0f;
    }

    for (int st = 0; st < 2; ++st) {
        for (int c = 0; c < 2; ++c) {
            v.ic1[st][c] = flush(v.ic1[st][c]);
            v.ic2[st][c] = flush(v.ic2[st][c]);
        }
    }
    v.ampLevel = flush(v.ampLevel);
    v.filterLevel = flush(v.filterLevel);
}

}  // namespace kova::instruments
