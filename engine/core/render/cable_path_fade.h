// A cable whose own path changes in a rebuild (its chain, its latency) moves from the old
// chain's output to the new one without a gap, a comb or a step. The crossing goes through a
// bridge: the cable's source signal delayed by the running chain's latency (so it lines up
// with the chain's output) and held at the level the chain gave it. Before the park the old
// chain crosses to the bridge; the park changes the chain while the bridge is all the cable
// plays (its reader stays in place, so the bridge runs on without a gap); the bridge plays on
// until the new chain's own latency has filled, and the new chain crosses in. The timing moves
// once, never by a glide (which bends the pitch): a chain that is later than the old one lets
// the bridge fade out where the new chain will carry on, so the listener hears the difference
// once as silence and nothing twice; a chain that is earlier crosses in over
// kCablePathRealignMs, and the difference is skipped under that crossfade. Every other cross
// is linear over kCablePathFadeMs.
// The fade sits in the graph at the end of the cable's path, ahead of every reader of it
// (the monitor mix, the buses and their devices, the recording side).
// The speaker alone is silent across the park (the monitor fades out ahead of it and in after
// it): it needs no bridge, which would play the old chain's level under its fade-in. Its tap
// of the cable takes the new chain straight after such a park, the chain's latency waited out
// in silence and its first frames of signal faded in, while the others cross over the bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/core/graph/audio_node.h"

namespace kova {

inline constexpr std::uint32_t kCablePathFadeMs = 10;
// A source that goes away (its voices still sounding) fades as a release does: evenly in dB,
// kCableSilenceFadeDb over kCableSilenceFadeMs, so that it is all but gone well before it stops.
inline constexpr std::uint32_t kCableSilenceFadeMs = 24;
inline constexpr float kCableSilenceFadeDb = 66.0f;
// The longest chain latency the bridge lines up with (1.4 s at 48 kHz): a voice preset's
// chain is 28800 frames late, and a bridge shorter than its chain skips and then repeats.
inline constexpr std::uint32_t kCablePathHistoryFrames = 65536;
// A crossing from one alignment to another (a chain earlier than the bridge) lasts this long.
inline constexpr std::uint32_t kCablePathRealignMs = 20;
// A bridge whose two alignments are in opposite phase (they would cancel under a crossfade)
// slides to the earlier one over the crossing's length instead, when they are this close.
inline constexpr std::uint32_t kCablePathSlideMaxMs = 10;
// The longest the bridge would play before the new chain's signal that the speaker waits out in
// silence instead; a longer one it hears over the bridge, as the other readers do.
inline constexpr std::uint32_t kMonitorTapMaxWaitMs = 10;

// The words the control side and the render thread share, one bit per cable.
struct CablePathFadeWords {
    std::atomic<std::uint32_t> fadeOut{0};  // control: these cables cross to their bridge and stay there
    std::atomic<std::uint32_t> faded{0};    // render: these cables play their bridge while asked to
    // control: of those, the cables whose source goes away (an instrument removed or swapped):
    // their bridge is silence, so sounding voices fade out rather than stop.
    std::atomic<std::uint32_t> toSilence{0};
};

// One cable's fade. prepare and setPath run on the control side while the render thread is
// parked or not started; process on the render thread (no allocation, lock or log).
class CablePathFader {
public:
    static constexpr std::uint32_t kMaxChannels = 16;

    // Sizes the source history for a chain `latency` frames late: a cable whose chain has
    // none holds no history unless its bridge still reads one. A fader of the same format
    // keeps what it holds.
    void prepare(std::uint32_t channels, std::uint32_t maxBlockFrames, std::uint32_t sampleRate,
                 std::uint32_t latency = kCablePathHistoryFrames);
    // The latency of the chain the new graph runs; `changed` when the build changed the path:
    // a bridged cable then waits for that latency before the chain crosses back in.
    void setPath(std::uint32_t latency, bool changed);
    // out = bridge + weight x (chain - bridge). `chain` is the chain's output, `dry` its input.
    // With `passChain`, a block that is the chain's alone is handed on (out.data = chain.data)
    // instead of copied.
    void process(AudioBlock& out, const AudioBlock& chain, const AudioBlock& dry, bool toBridge,
                 bool silentBridge = false, bool passChain = false);

    // Control side, in the park after setPath: whether the speaker was silent across it. A
    // cable whose path changed then has its monitor take the new chain (see above): true.
    bool resumeMonitor(bool speakerSilent);
    // Render thread, after process: the monitor's block, from the path's output and the
    // chain's (the new chain while the tap lasts, the path's output otherwise: handed on
    // instead of copied when `passPath`).
    void processMonitor(AudioBlock& out, const AudioBlock& path, const AudioBlock& chain, bool passPath);
    bool monitorTapped() const { return tapping_; }

    bool atBridge() const { return weight_ == 0.0f; }
    float weight() const { return weight_; }
    double bridgeDelay() const { return delay_; }
    bool holdsHistory() const { return !history_.empty(); }
    // The cable's stream stopped while its bridge still holds what the old chain had yet to
    // play: the fade plays that out before the new chain crosses in.
    bool holdsTail() const { return weight_ != 1.0f && !history_.empty() && delay_ != 0 && quietFrames_ < delay_; }
    void appendResidentRegions(std::vector<ResidentRegion>& regions) const;

private:
    void measureLevels(const AudioBlock& chain, const AudioBlock& dry, std::uint32_t frames);
    void freezeBridgeGains(bool silent);
    void writeHistory(const AudioBlock& dry, std::uint32_t frames, std::uint32_t dryFrames);
    void settle();
    void beginRealign(std::uint32_t now);
    float historyAt(std::uint32_t now, std::uint32_t channel, double delay) const;

    enum class Realign : std::uint8_t { None, Crossfade, Slide };

    std::vector<float> history_;
    std::uint32_t historyFrames_ = 0;
    std::uint32_t channels_ = 0;
    std::uint32_t writePos_ = 0;
    std::uint32_t rate_ = 48000;
    std::uint32_t maxBlockFrames_ = 0;
    float weight_ = 1.0f;         // the chain's share of the output
    float bridgeLevel_ = 1.0f;    // the bridge's own level: 0 while the timing moves in silence
    std::uint32_t targetDelay_ = 0;
    std::uint32_t delay_ = 0;     // the bridge's alignment: the one the listener hears
    std::uint32_t holdFrames_ = 0;
    std::uint32_t muteFrames_ = 0;  // frames the bridge at its alignment has already played
    std::uint32_t quietFrames_ = 0;  // frames since the source last gave any (its stream stopped)
    bool levelsFollowed_ = false;   // the levels follow a chain (a plain cable's bridge is its source)
    Realign realign_ = Realign::None;
    std::uint32_t slidePos_ = 0;
    double correlation_[kMaxChannels] = {};
    float bridgeGain_[kMaxChannels] = {};
    bool silentCurve_ = false;  // crossing to a silent bridge: the release curve, until back at the chain
    double chainEnergy_[kMaxChannels] = {};
    double dryEnergy_[kMaxChannels] = {};
    bool streamed_ = false;    // the last pass had source frames: the cable sounds on the speaker
    bool tapArmed_ = false;    // the path changed while bridged: the next resumeMonitor decides
    bool tapping_ = false;     // the monitor takes the chain rather than the path's output
    std::uint32_t tapHold_ = 0;  // chain frames still ahead of its first frame of signal
    float tapWeight_ = 1.0f;     // the chain's fade-in on the monitor after its latency
};

// The graph node of one cable's fade: input 0 the chain's output, input 1 its source (absent
// for a cable without a chain: its output is its source). The fader and words stay the
// engine's across builds.
class CablePathFadeNode final : public AudioNode {
public:
    CablePathFadeNode(CablePathFader* fader, CablePathFadeWords* words, std::uint32_t cable)
        : fader_(fader), words_(words), bit_(1u << cable) {}
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override;
    const char* name() const override { return "CablePathFade"; }
    std::uint32_t numInputs() const override { return 2; }
    bool writesEveryOutputSample() const override { return true; }
    // A cable with nothing to fade hands its chain's block on as it is.
    bool mayPassInputThrough() const override { return true; }
    void appendResidentRegions(std::vector<ResidentRegion>& regions) const override {
        fader_->appendResidentRegions(regions);
    }
    bool holdsTail() const override { return fader_->holdsTail(); }

private:
    CablePathFader* fader_;
    CablePathFadeWords* words_;
    std::uint32_t bit_;
};

// The monitor mix's input of one cable: input 0 the cable's path fade, input 1 its chain's
// output (its source for a cable without a chain).
class CableMonitorTapNode final : public AudioNode {
public:
    explicit CableMonitorTapNode(CablePathFader* fader) : fader_(fader) {}
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override;
    const char* name() const override { return "CableMonitorTap"; }
    std::uint32_t numInputs() const override { return 2; }
    bool writesEveryOutputSample() const override { return true; }
    bool mayPassInputThrough() const override { return true; }

private:
    CablePathFader* fader_;
};

}  // namespace kova
