// The graph-mutation gate: parks the render thread so a control thread may change the
// graph, the nodes, the devices and every per-cable structure, then releases it.
//
// The handshake (fields of Engine::Impl): the control side resets parkAckEvent, bumps
// parkRequestSeq and sets parkRequested; the render thread, at the top of every cycle
// while parkRequested is set, runs stopAudioThreadProcessing once per new number, stores
// it in parkAckSeq, signals parkAckEvent, refreshes renderHeartbeat, sets renderPhase 2 and
// sleeps 1 ms. On exit it acknowledges the latest number, sets renderPhase 0 and signals
// parkAckEvent. Callers of the gate hold engineMutex for the whole park.
#pragma once

#include <cstdint>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"

namespace kova {

// Parks the render thread; true when parked (or when there is no render thread yet), false
// when the park was cancelled because the thread exited or the wait failed. Waits as long
// as the render thread takes, logging every 2 s.
bool EnterGraphMutation(Engine::Impl* impl, bool resetInstruments);
// Releases a park after orderly work: realigns the cable readers, trims the capture
// backlogs and lets the render thread go on.
void LeaveGraphMutation(Engine::Impl* impl);
// Releases a park after interrupted work: no graph stays published and a build failure
// is recorded, so the coordinator rebuilds.
void AbortGraphMutation(Engine::Impl* impl);

// Made after a successful EnterGraphMutation. Destroyed while active it leaves orderly,
// unless more exceptions are in flight than when it was made: then it aborts.
class GraphMutationScope {
public:
    explicit GraphMutationScope(Engine::Impl* impl);
    ~GraphMutationScope();
    GraphMutationScope(const GraphMutationScope&) = delete;
    GraphMutationScope& operator=(const GraphMutationScope&) = delete;

    // Leaves the park now (when still active); always true.
    bool release();

private:
    Engine::Impl* impl_;
    int uncaughtAtEntry_;
    bool active_;
};

// Age of the render heartbeat and the liveness code the stall line reports: 3 stalled
// (1000 ms or more), 2 parked, 1 running; both 0 when the phase, heartbeat or frequency
// is unknown. The age is capped at 4294967295 ms.
struct RenderLiveness {
    std::uint32_t ageMs = 0;
    std::uint32_t liveness = 0;
};
RenderLiveness renderLivenessAt(std::uint32_t phase, std::int64_t heartbeat, std::int64_t frequency, std::int64_t now);

// One cable's reader realignment on release: the render ring's reader is placed at most
// one monitor-output buffer of the stream (never more than the ring) behind the writer, in
// whole frames, and the stream's generation is acknowledged. Without a started output the
// reader joins the writer. Nothing changes when the stream is inactive or changes meanwhile,
// nor, with keepReader, while the stream's generation is already acknowledged. A reader
// of an acknowledged stream that moves ahead is recorded in `jump`, for its source to cross
// the gap.
void resyncCableReader(CableSharedHeader* header, bool outputStarted, std::uint32_t graphRate,
                       std::uint32_t monitorBufferFrames, bool keepReader = false, ReaderJump* jump = nullptr);
// One capture ring's trim on release: drops whole frames beyond half a device period plus
// one engine block of device frames. The render thread, the ring's reader, must be parked.
// With `fade`, the channel's source crosses the cut (stream `generation`) instead of stepping.
void trimCaptureRing(ByteRing& ring, std::uint32_t channels, std::uint32_t captureRate, std::uint32_t graphRate,
                     std::uint32_t doublePeriodBytes, CaptureTrimFade* fade = nullptr, std::uint32_t generation = 0);

}  // namespace kova
