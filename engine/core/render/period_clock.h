// How many frames a period holds. The engine has no fixed period: it follows whatever
// produces audio. Playing applications: the slowest cable's render ring that still
// delivers. Only instruments or input devices: the monitor output's free space. No output
// device but a consumer (a recording application or a bus output): a free-running
// 48000 Hz budget. A pacing budget keeps the engine from running more than a quarter
// faster than real time. The same pass estimates each input device's clock drift for its
// channel's rate converter. Render thread only; no allocation, lock or log.
#pragma once

#include <array>
#include <cstdint>

#include "engine/core/render/render_stats.h"
#include "engine/driver/cable_shared_header.h"

namespace kova {

inline constexpr std::uint32_t kMaxPeriodFrames = 1024;
inline constexpr double kMaxPeriodBudgetFrames = 2048.0;
inline constexpr std::uint32_t kFreeRunningRate = 48000;
inline constexpr double kStaleWriterUs = 50000.0;
inline constexpr float kMaxInputDriftAdjust = 0.025f;

// An output device's queue as the clock needs it. The render thread adapts its monitor
// output and bus outputs; `writableFrames` is the device's own free-space query, with
// whatever failure counting it does.
class OutputQueueProbe {
public:
    virtual std::uint32_t writableFrames() = 0;
    virtual std::uint32_t queuedFrames() = 0;
    virtual std::uint32_t bufferFrames() = 0;
    virtual std::uint32_t sampleRate() = 0;

protected:
    ~OutputQueueProbe() = default;
};

// An input channel's capture device: its state and its byte ring's two counters.
struct InputCaptureView {
    bool present = false;
    bool running = false;
    bool recovering = false;
    std::uint32_t generation = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t doublePeriodBytes = 0;
    std::uint32_t writeCount = 0;
    std::uint32_t readCount = 0;
};

struct PeriodCable {
    CableSharedHeader* header = nullptr;  // the driver's mapping of the cable; null when unmapped
    bool readsRenderRing = false;         // an application cable whose playback ring the graph reads
    std::uint32_t cableRate = 0;          // the render stream's rate as last seen; 0 = none yet
    bool hasInstrument = false;           // a MIDI channel with an instrument
    bool isInputChannel = false;
    bool hasCaptureNode = false;          // an input channel with a capture node
    InputCaptureView capture;             // the input channel's device
};

struct PeriodInputs {
    double elapsedUs = 0.0;  // since the previous pass
    // Since the writers were last looked at (the previous call), when the caller knows it:
    // `elapsedUs` runs from the start of the previous pass, before its wait, so a write seen
    // at the end of a long wait would look that much older at the next look. Negative: the
    // same as elapsedUs.
    double sinceLookUs = -1.0;
    bool parkedLastPass = false;
    // The cable whose own wake event ended the wait before this pass (a wait for it alone); -1
    // otherwise. Every other writer seen moving in this pass moved before it.
    std::int32_t wokenByCable = -1;
    std::uint32_t graphRate = 0;
    std::array<PeriodCable, kCableCount> cables{};
    bool outputActive = false;
    OutputQueueProbe* monitorOutput = nullptr;
    std::uint32_t latencyTargetMs = 0;                       // the monitor stream's target in force
    std::array<OutputQueueProbe*, kCableCount> busOutputs{};  // the active bus outputs; null otherwise
    bool monitorSinkExists = false;
    std::uint32_t monitorSinkFill = 0;  // graph frames queued in the monitor sink
    bool graphHoldsTail = false;        // an effect still holds sound whose input has stopped
};

struct PeriodResult {
    std::uint32_t frames = 0;
    bool appAudioFresh = false;  // some application cable delivered within the last 50 ms
    std::uint32_t streamingCables = 0;  // bit c: cable c's writer runs and was not quiet past kStaleWriterUs
    // Nothing makes sound any more: no stream delivers, no instrument or input device plays and
    // no effect holds a tail. What the master path still holds of the last sound may play out.
    bool soundEnded = false;
    // When fresh cables decide the period and this one leaves the slowest of them with no
    // frames: the one of those whose writer moved last (the others deliver before it), and
    // how long its writer has been quiet (of writers that moved together, the one whose wake
    // ended the wait, else the last in cable order). No period can render more before it
    // delivers.
    std::int32_t awaitedCable = -1;
    double awaitedQuietUs = 0.0;
};

// The smallest chunk worth rendering for the device while it still holds more than that.
std::uint32_t minimumChunkFrames(std::uint32_t latencyTargetMs);
// The histogram bucket of a writer pause; kShmGapBuckets when it fits none.
std::uint32_t shmGapBucket(double pauseUs);

class PeriodClock {
public:
    PeriodClock() { resetWindow(); }

    // One pass. Writes each input channel's drift correction into inputDriftAdjust[c] and
    // the writer-pause statistics into `stats`.
    PeriodResult next(const PeriodInputs& in, float* inputDriftAdjust, RenderStatsWords& stats);

    // The statistics window: per cable the smallest converted backlog of fresh cables
    // (kNoBacklogFloor = none), and the largest capped backlog of any cable.
    std::uint32_t windowMinBacklog(std::uint32_t cable) const {
        return cable < kCableCount ? windowMin_[cable] : kNoBacklogFloor;
    }
    std::uint32_t windowMaxBacklog() const { return windowMax_; }
    void resetWindow();

    // The cable's render write position as the last pass read it (0 = none yet).
    std::int64_t writerPosition(std::uint32_t cable) const {
        return cable < kCableCount ? writers_[cable].lastWritePos : 0;
    }
    // The speaker's queue (graph frames the device and the monitor sink hold) as a period of
    // application audio began: how full the streams keep it, which a tail after them does not
    // go beyond.
    void noteStreamQueued(std::uint32_t graphFrames) { streamQueued_ = graphFrames; }
    double pacingBudget() const { return pacing_; }
    double freeRunningBudget() const { return freeRunning_; }
    bool inputFilled(std::uint32_t cable) const { return cable < kCableCount && inputs_[cable].filled; }
    double inputLevel(std::uint32_t cable) const { return cable < kCableCount ? inputs_[cable].level : 0.0; }

private:
    struct WriterTrack {
        std::int64_t lastWritePos = 0;  // 0 = none yet
        double quietUs = 0.0;
    };
    struct InputTrack {
        bool filled = false;
        double level = 0.0;
        std::uint32_t generation = 0;
    };

    std::array<WriterTrack, kCableCount> writers_{};
    std::array<InputTrack, kCableCount> inputs_{};
    std::array<std::uint32_t, kCableCount> windowMin_{};
    std::uint32_t windowMax_ = 0;
    double pacing_ = 0.0;
    double freeRunning_ = 0.0;
    static constexpr std::uint32_t kNoStreamQueued = 0xFFFFFFFFu;
    // The speaker's queue as the last stream period began (none known yet); forgotten while
    // no device plays.
    std::uint32_t streamQueued_ = kNoStreamQueued;
};

}  // namespace kova
