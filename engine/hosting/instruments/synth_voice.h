// One voice of the built-in synthesiser: how it starts, renders one sub-block of at most
// 32 frames into the instrument's stereo mix buffer, and ends. Audio thread only.
#pragma once

#include <cstdint>

namespace kova::instruments {

constexpr std::uint32_t kSynthMaxUnison = 7;
constexpr std::uint32_t kSynthSubBlock = 32;
constexpr std::uint32_t kSynthSlots = 8;

struct EnvelopeCoefficients {
    float attackMul = 0.0f;
    float attackAdd = 0.0f;
    float decayMul = 0.0f;
    float decayAdd = 0.0f;
    float releaseMul = 0.0f;
    float releaseAdd = 0.0f;
    float sustain = 0.0f;
};

// Envelope coefficients from times in samples and a sustain level.
EnvelopeCoefficients envelopeCoefficients(float attack, float decay, float sustain, float release);

// Modulation targets (index into the per-sub-block sums).
enum SynthTarget : int {
    kTargetPitch = 1,
    kTargetOsc2Pitch = 2,
    kTargetPulseWidth = 3,
    kTargetOscMix = 4,
    kTargetCutoff = 5,
    kTargetResonance = 6,
    kTargetAmp = 7,
    kTargetPan = 8,
    kTargetDetune = 9,
};

// The parameters as the voices use them, rebuilt when a value changes.
struct SynthBlockState {
    int osc1Wave = 2;
    int osc2Wave = 2;
    float osc2Semitones = 0.0f;
    float osc2Cents = 0.0f;
    float oscMix = 0.0f;
    float pulseWidth = 0.5f;
    float subLevel = 0.0f;
    float noiseLevel = 0.0f;
    int unison = 1;
    float unisonGain = 1.0f;
    float detuneCents = 0.0f;
    float spread = 0.0f;
    int filterType = 1;
    float cutoff = 20000.0f;
    float resonance = 0.0f;
    float drive = 0.0f;
    float filterEnvAmount = 0.0f;
    float keyTrack = 0.0f;
    float velocityToCutoff = 0.0f;
    EnvelopeCoefficients amp;
    EnvelopeCoefficients filter;
    struct Lfo {
        float increment = 0.0f;
        int shape = 0;
        bool retrigger = false;
        float fadeIncrement = 1.0f;
    } lfo[2];
    struct Slot {
        int source = 0;
        int target = 0;
        float depth = 0.0f;
    } slots[kSynthSlots];
    bool modulationActive = false;
    bool glideActive = false;
    float glideRate = -126.0f;
    int voiceMode = 0;
    float bendRange = 2.0f;
    float velocityToAmp = 0.7f;
    float sampleRate = 48000.0f;
    float inverseSampleRate = 1.0f / 48000.0f;
    float maxFrequency = 0.45f * 48000.0f;
    float killStep = 1.0f / 192.0f;
    std::uint32_t minNoteLength = 480;
    std::uint32_t voiceLimit = 16;
    float outputGain = 1.0f;
};

struct ChannelControllers {
    float pitchBend = 0.0f;   // -1..1
    float modWheel = 0.0f;    // 0..1
    float aftertouch = 0.0f;  // 0..1
    bool sustainDown = false;
};

struct SynthVoice {
    bool active = false;
    bool killing = false;
    bool held = false;
    std::uint8_t note = 0;
    std::uint8_t channel = 0;
    float velocity = 0.0f;
    std::uint64_t age = 0;

    bool pending = false;
    bool pendingReleased = false;
    bool pendingHeld = false;
    bool startPendingNow = false;
    std::uint8_t pendingNote = 0;
    std::uint8_t pendingChannel = 0;
    float pendingVelocity = 0.0f;
    std::uint64_t pendingAge = 0;

    float targetPitch = 60.0f;
    float currentPitch = 60.0f;
    int ampStage = 0;
    float ampLevel = 0.0f;
    int filterStage = 0;
    float filterLevel = 0.0f;
    float killLevel = 0.0f;
    std::uint32_t samplesSinceStart = 0;
    bool deferredRelease = false;

    float osc1Phase[kSynthMaxUnison] = {};
    float osc2Phase[kSynthMaxUnison] = {};
    float osc1Inc[kSynthMaxUnison] = {};
    float osc2Inc[kSynthMaxUnison] = {};
    float panLeft[kSynthMaxUnison] = {};
    float panRight[kSynthMaxUnison] = {};
    float subPhase = 0.0f;
    float subInc = 0.0f;
    std::uint32_t noiseSeed = 1;

    float lfoPhase[2] = {};
    float lfoFade[2] = {1.0f, 1.0f};
    float lfoOut[2] = {};
    float lfoPrev[2] = {};
    float lfoNext[2] = {};

    // State-variable filter integrators: [stage][channel].
    float ic1[2][2] = {};
    float ic2[2][2] = {};
    float a1 = 0.0f, a2 = 0.0f, a3 = 0.0f, k = 0.0f;
    float a1Inc = 0.0f, a2Inc = 0.0f, a3Inc = 0.0f, kInc = 0.0f;
    float b1 = 0.0f, b2 = 0.0f, b3 = 0.0f, k2 = 0.0f;
    float b1Inc = 0.0f, b2Inc = 0.0f, b3Inc = 0.0f, k2Inc = 0.0f;

    float gainLeft = 0.0f, gainRight = 0.0f, gainLeftInc = 0.0f, gainRightInc = 0.0f;
    float osc1Level = 0.0f, osc2Level = 0.0f, subLevel = 0.0f, noiseLevel = 0.0f, pulseWidth = 0.5f;
    float osc1LevelInc = 0.0f, osc2LevelInc = 0.0f, subLevelInc = 0.0f, noiseLevelInc = 0.0f, pulseWidthInc = 0.0f;

    bool coefficientsInitialised = false;
    bool levelsInitialised = false;
    bool outputGainsInitialised = false;
};

void startVoice(SynthVoice& voice, std::uint8_t note, std::uint8_t channel, float velocity, std::uint64_t age,
                float glideFrom, const SynthBlockState& state);
// Starts the note that waited for the fade-out, or retires the voice.
void startPendingNote(SynthVoice& voice, const SynthBlockState& state);
// Both envelopes to release.
void releaseVoice(SynthVoice& voice);
// Both envelopes back to attack from their current levels.
void retriggerVoice(SynthVoice& voice);
void retireVoice(SynthVoice& voice);
void startKilling(SynthVoice& voice);
// Adds n (1..32) stereo frames to mix; controllers holds the 16 channels' records.
void renderVoice(SynthVoice& voice, float* mix, std::uint32_t n, const SynthBlockState& state,
                 const ChannelControllers* controllers);

}  // namespace kova::instruments
