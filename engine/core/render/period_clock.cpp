#include "engine/core/render/period_clock.h"

#include <algorithm>
#include <cmath>

#include "engine/driver/shared_fields.h"

namespace kova {

namespace {

// Upper limits of the writer-pause buckets, in microseconds.
constexpr double kGapLimitsUs[kShmGapBuckets] = {6000.0, 10000.0, 15000.0, 20000.0,
                                                  30000.0, 50000.0, 100000.0, 1.0e12};

void raise(std::atomic<double>& maximum, double value) {
    if (value > maximum.load(std::memory_order_relaxed)) maximum.store(value, std::memory_order_relaxed);
}

std::uint64_t toGraphFrames(std::uint64_t frames, std::uint32_t fromRate, std::uint32_t graphRate) {
    if (fromRate == 0 || graphRate == 0 || fromRate == graphRate) return frames;
    return frames * graphRate / fromRate;
}

}  // namespace

std::uint32_t minimumChunkFrames(std::uint32_t latencyTargetMs) {
    if (latencyTargetMs == 0) return 128;
    if (latencyTargetMs <= 3) return 64;
    if (latencyTargetMs <= 5) return 128;
    if (latencyTargetMs <= 10) return 256;
    return 512;
}

std::uint32_t shmGapBucket(double pauseUs) {
    for (std::uint32_t i = 0; i < kShmGapBuckets; ++i) {
        if (kGapLimitsUs[i] > pauseUs) return i;
    }
    return kShmGapBuckets;
}

void PeriodClock::resetWindow() {
    windowMin_.fill(kNoBacklogFloor);
    windowMax_ = 0;
}

PeriodResult PeriodClock::next(const PeriodInputs& in, float* inputDriftAdjust, RenderStatsWords& stats) {
    PeriodResult result;
    const double elapsed = in.elapsedUs;
    const double sinceLook = in.sinceLookUs >= 0.0 ? in.sinceLookUs : elapsed;
    const std::uint32_t graphRate = in.graphRate;

    // 1. Application cables: follow the smallest backlog of the cables still delivering.
    bool haveCandidate = false;
    bool firstBlockDue = false;  // a stream runs that has not delivered its first block yet
    std::uint64_t candidate = 0;
    std::array<std::uint64_t, kCableCount> freshBacklog{};
    std::array<bool, kCableCount> fresh{};
    for (std::uint32_t c = 0; c < kCableCount; ++c) {
        const PeriodCable& cable = in.cables[c];
        CableSharedHeader* header = cable.header;
        if (!cable.readsRenderRing || header == nullptr || SharedFields::load(header->renderActive) == 0) continue;
        const std::int64_t w = SharedFields::load(header->renderWritePos);
        const std::int64_t r = SharedFields::load(header->renderReadPos);
        WriterTrack& track = writers_[c];
        if (w != track.lastWritePos) {
            if (track.lastWritePos != 0 && !in.parkedLastPass) {
                const double pause = track.quietUs + sinceLook;
                const std::uint32_t bucket = shmGapBucket(pause);
                if (bucket < kShmGapBuckets) stats.shmGapHistogram[bucket].fetch_add(1, std::memory_order_relaxed);
                raise(stats.shmGapMaxUs, pause);
            }
            track.lastWritePos = w;
            track.quietUs = 0.0;
        } else if (!in.parkedLastPass) {
            track.quietUs += sinceLook;
        }
        // A stream that has not delivered its first block holds no one back: until it does,
        // periods would stop on every other cable, and each recording that goes on meanwhile
        // would lose that time from its cushion for good.
        const bool stale = track.quietUs > kStaleWriterUs || w == 0;
        // A stream about to deliver its first block is no ended one either.
        if (track.quietUs <= kStaleWriterUs) result.streamingCables |= 1u << c;
        if (w == 0 && track.quietUs <= kStaleWriterUs) firstBlockDue = true;

        const std::uint32_t frameBytes = effectiveRenderFormat(header).frameBytes();
        if (frameBytes == 0) continue;
        // A generation the reader has not taken over yet is read from its start: its reader
        // position still belongs to the old stream (or was never placed), and counting from it
        // would hold the backlog at 0, so that without an output device no period would ever
        // run the source that takes the stream over.
        const bool takenOver =
            SharedFields::load(header->renderAckGeneration) == SharedFields::load(header->renderGeneration);
        const std::int64_t queuedBytes = std::max<std::int64_t>(takenOver ? w - r : w, 0);
        const auto backlog = static_cast<std::uint64_t>(queuedBytes) / frameBytes;
        const std::uint64_t converted = toGraphFrames(backlog, cable.cableRate, graphRate);
        std::uint64_t capped = converted;
        if (graphRate != 0 && cable.cableRate > graphRate) {
            capped = std::min<std::uint64_t>(capped, 4096ull * graphRate / cable.cableRate);
        }
        const auto capped32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(capped, 0xFFFFFFFEull));
        windowMax_ = std::max(windowMax_, capped32);
        if (!stale) {
            candidate = haveCandidate ? std::min(candidate, capped) : capped;
            haveCandidate = true;
            fresh[c] = true;
            freshBacklog[c] = capped;
            const auto converted32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(converted, 0xFFFFFFFEull));
            windowMin_[c] = std::min(windowMin_[c], converted32);
        }
    }

    // 2. A fresh cable decides; otherwise the devices or the free-running clock below.
    result.appAudioFresh = haveCandidate;
    bool sounding = result.streamingCables != 0 || in.graphHoldsTail;
    for (const PeriodCable& cable : in.cables) sounding = sounding || cable.hasInstrument || cable.hasCaptureNode;
    result.soundEnded = !sounding;
    if (haveCandidate) freeRunning_ = 0.0;

    // 3. Input channels: each device's drift against the engine, from its ring's fill.
    std::uint32_t largestInputRate = 0;
    for (std::uint32_t c = 0; c < kCableCount; ++c) {
        const PeriodCable& cable = in.cables[c];
        if (!cable.isInputChannel) continue;
        InputTrack& track = inputs_[c];
        const InputCaptureView& device = cable.capture;
        if (!device.present || !device.running || device.recovering) {
            track.filled = false;
            inputDriftAdjust[c] = 0.0f;
            continue;
        }
        if (device.generation != track.generation) {
            track.generation = device.generation;
            track.filled = false;
            inputDriftAdjust[c] = 0.0f;
        }
        if (device.sampleRate == 0 || device.channels == 0) continue;
        const std::uint64_t frameBytes = static_cast<std::uint64_t>(device.channels) * 4u;
        const std::uint64_t block = (graphRate == 0 || device.sampleRate == graphRate)
                                        ? 4096u
                                        : 4096ull * device.sampleRate / graphRate + 1u;
        const auto target = static_cast<double>((device.doublePeriodBytes / 2u) / frameBytes + block);
        const auto fill = static_cast<double>(static_cast<std::uint32_t>(device.writeCount - device.readCount) / frameBytes);
        if (!track.filled) {
            if (fill >= target) {
                track.filled = true;
                track.level = fill;
            }
        } else {
            track.level += (fill - track.level) * 0.02;
        }
        if (track.filled) {
            const double adjust = (target - track.level) * 0.000001;
            inputDriftAdjust[c] = static_cast<float>(std::clamp(adjust, -static_cast<double>(kMaxInputDriftAdjust),
                                                                static_cast<double>(kMaxInputDriftAdjust)));
        }
        largestInputRate = std::max(largestInputRate, device.sampleRate);
    }

    // 4. No fresh application cable: instruments and input channels follow the devices.
    bool fromFreeRunning = false;
    if (!haveCandidate) {
        bool sources = false;
        for (const PeriodCable& cable : in.cables) sources = sources || cable.hasInstrument || cable.hasCaptureNode;
        const bool producers = sources || in.graphHoldsTail;
        if (!sources && firstBlockDue) {
            // Only a tail would play, and a stream's first block is due: its chain gives
            // nothing in its place, so a period now would put silence in the middle of the
            // tail everywhere it is heard. The block comes within its own period; a stream
            // that stays quiet past kStaleWriterUs lets the tail play on.
            candidate = 0;
        } else if (!producers) {
            freeRunning_ = 0.0;
        } else if (in.outputActive) {
            freeRunning_ = 0.0;
            OutputQueueProbe* monitor = in.monitorOutput;
            const std::uint32_t rawWritable = monitor != nullptr ? monitor->writableFrames() : 0u;
            const std::uint32_t outputRate = monitor != nullptr ? monitor->sampleRate() : 0u;
            const std::uint64_t writable = toGraphFrames(rawWritable, outputRate, graphRate);
            const std::uint32_t chunk = minimumChunkFrames(in.latencyTargetMs);
            candidate = writable;
            const std::uint32_t deviceBuffer = monitor != nullptr ? monitor->bufferFrames() : 0u;
            if (!sources && streamQueued_ != kNoStreamQueued && deviceBuffer != 0) {
                // Only a tail plays: it keeps the speaker's queue (the device's and the sink's)
                // where the streams kept it, no fuller. A queue filled up at the stream's end
                // takes that much more of the tail's silence in, which the listener hears, at
                // the chain's latency, as a hole longer than the writer's pause.
                const std::uint64_t queued =
                    toGraphFrames(deviceBuffer > rawWritable ? deviceBuffer - rawWritable : 0u, outputRate, graphRate) +
                    in.monitorSinkFill;
                const std::uint64_t level =
                    std::max<std::uint64_t>(streamQueued_, toGraphFrames(deviceBuffer / 2u, outputRate, graphRate));
                candidate = queued < level ? level - queued : 0u;
            } else if (writable > 0 && writable < chunk) {
                const std::uint32_t buffer = monitor->bufferFrames();
                const std::uint64_t queued = toGraphFrames(buffer > rawWritable ? buffer - rawWritable : 0u,
                                                           outputRate, graphRate);
                bool devicesHold = queued > chunk;
                for (OutputQueueProbe* bus : in.busOutputs) {
                    if (!devicesHold) break;
                    if (bus == nullptr) continue;
                    devicesHold = toGraphFrames(bus->queuedFrames(), bus->sampleRate(), graphRate) > chunk;
                }
                if (devicesHold) candidate = 0;  // wait for more room
            }
        } else {
            bool consumers = false;
            for (const PeriodCable& cable : in.cables) {
                consumers = consumers ||
                            (cable.header != nullptr && SharedFields::load(cable.header->captureActive) != 0);
            }
            for (OutputQueueProbe* bus : in.busOutputs) consumers = consumers || bus != nullptr;
            // A tail plays out on time with no one listening, so that it does not wait inside
            // for the next listener, who would hear it late.
            consumers = consumers || in.graphHoldsTail;
            if (consumers) {
                if (elapsed > 0.0) {
                    freeRunning_ = std::min(freeRunning_ + elapsed * 0.000001 * kFreeRunningRate, kMaxPeriodBudgetFrames);
                }
                candidate = static_cast<std::uint64_t>(freeRunning_);
                fromFreeRunning = true;
            } else {
                freeRunning_ = 0.0;
            }
        }
    }

    // 5. Pacing: at most 1.25 x real time, or real time while the monitor sink already
    // holds more than a device buffer.
    double factor = 1.25;
    if (in.monitorSinkExists && in.outputActive && in.monitorOutput != nullptr) {
        const std::uint32_t buffer = in.monitorOutput->bufferFrames();
        if (buffer != 0 && in.monitorSinkFill > buffer) factor = 1.0;
    }
    if (graphRate != 0 && elapsed > 0.0) {
        pacing_ = std::min(pacing_ + elapsed * 0.000001 * graphRate * factor, kMaxPeriodBudgetFrames);
    }
    std::uint64_t frames = candidate;
    const auto budget = static_cast<std::uint64_t>(std::max(pacing_, 0.0));
    if (budget < frames) frames = budget;

    // 6. The block limits, and what the period takes from the budgets.
    if (frames != 0) {
        frames = std::min<std::uint64_t>(frames, kMaxPeriodFrames);
        if (graphRate != 0 && largestInputRate > graphRate) {
            frames = std::min<std::uint64_t>(frames, 4096ull * graphRate / largestInputRate);
        }
        pacing_ -= static_cast<double>(frames);
        if (fromFreeRunning) freeRunning_ = std::max(freeRunning_ - static_cast<double>(frames), 0.0);
    }
    result.frames = static_cast<std::uint32_t>(frames);
    if (!in.outputActive) streamQueued_ = kNoStreamQueued;
    if (haveCandidate && frames == candidate) {
        for (std::uint32_t c = 0; c < kCableCount; ++c) {
            if (!fresh[c] || freshBacklog[c] != candidate) continue;
            if (result.awaitedCable < 0 || writers_[c].quietUs <= result.awaitedQuietUs) {
                result.awaitedCable = static_cast<std::int32_t>(c);
                result.awaitedQuietUs = writers_[c].quietUs;
            }
        }
        // Writers that moved during one wait all look as recent here; the one that ended the
        // wait delivered after the others.
        const std::int32_t woken = in.wokenByCable;
        if (result.awaitedCable >= 0 && woken >= 0 && woken < static_cast<std::int32_t>(kCableCount)) {
            const auto w = static_cast<std::uint32_t>(woken);
            if (fresh[w] && freshBacklog[w] == candidate && writers_[w].quietUs <= result.awaitedQuietUs) {
                result.awaitedCable = woken;
                result.awaitedQuietUs = writers_[w].quietUs;
            }
        }
    }
    return result;
}

}  // namespace kova
