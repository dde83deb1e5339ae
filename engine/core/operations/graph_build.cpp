// Building the audio graph from the engine's configuration and publishing it to the
// render thread. Runs on a control thread holding engineMutex while the render thread is
// parked or not started.
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/core/device_layer.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_support.h"
#include "engine/driver/shared_fields.h"
#include "engine/process/engine_log.h"

namespace kova {

namespace {

using Outcome = Engine::GraphMutationOutcome;

constexpr std::uint32_t kGraphRate = AudioGraph::kSampleRate;
constexpr std::uint32_t kBlockFrames = AudioGraph::kMaxBlockFrames;
constexpr std::uint32_t kMaxLatency = 96000;
constexpr std::uint32_t kMaxLimiterChannels = 10;

constexpr std::uint32_t kCableSourceBase = 100;
constexpr std::uint32_t kInstrumentSourceBase = 300;
constexpr std::uint32_t kConverterBase = 400;
constexpr std::uint32_t kMixerId = 500;
constexpr std::uint32_t kSinkId = 600;
constexpr std::uint32_t kLimiterId = 601;
constexpr std::uint32_t kCaptureSourceBase = 700;
constexpr std::uint32_t kPathFadeBase = 800;
constexpr std::uint32_t kMonitorTapBase = 900;

// Adapters: graph nodes that forward to an object the engine owns and keeps across builds.
class InstrumentNodeAdapter final : public AudioNode {
public:
    explicit InstrumentNodeAdapter(InstrumentSourceNode* node) : node_(node) {}
    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) override {
        return node_->prepare(maxBlockFrames, channels, sampleRate);
    }
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override {
        node_->process(out, inputs, inputCount);
    }
    const char* name() const override { return node_->name(); }
    std::uint32_t numInputs() const override { return 0; }
    std::uint32_t numOutputs() const override { return 1; }

private:
    InstrumentSourceNode* node_;
};

class SinkNodeAdapter final : public AudioNode {
public:
    SinkNodeAdapter(WasapiSinkNode* sink, const std::uint32_t* streaming) : sink_(sink), streaming_(streaming) {}
    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) override {
        return sink_->prepare(maxBlockFrames, channels, sampleRate);
    }
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override {
        sink_->setInputEnded(*streaming_ == 0);
        sink_->process(out, inputs, inputCount);
    }
    const char* name() const override { return sink_->name(); }
    bool servicedWithoutFrames() const override { return sink_->servicedWithoutFrames(); }
    // Its converter still holds a sound's end; it plays out alone, past the recording sides.
    bool holdsTail() const override { return sink_->holdsTail(); }
    bool playsTailAlone() const override { return true; }
    std::uint32_t numInputs() const override { return 1; }
    std::uint32_t numOutputs() const override { return 0; }

private:
    WasapiSinkNode* sink_;
    const std::uint32_t* streaming_;  // the engine's streaming cables: a stream short of a block is no end
};

class MasterLimiterAdapter final : public AudioNode {
public:
    MasterLimiterAdapter(LimiterPlugin* limiter, const std::uint32_t* streaming)
        : limiter_(limiter), streaming_(streaming) {}
    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) override {
        return limiter_->prepare(maxBlockFrames, channels, sampleRate);
    }
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override {
        limiter_->setInputEnded(*streaming_ == 0);
        limiter_->PluginBase::process(out, inputs, inputCount);
    }
    const char* name() const override { return "MasterLimiter"; }
    // Its lookahead still holds a sound's end; it plays out alone, past the recording sides.
    bool holdsTail() const override { return limiter_->holdsTail(); }
    bool playsTailAlone() const override { return true; }
    std::uint32_t numInputs() const override { return 1; }
    std::uint32_t numOutputs() const override { return 1; }

private:
    LimiterPlugin* limiter_;
    const std::uint32_t* streaming_;
};

// A cable's source converter, which the engine keeps across builds: a build that keeps its
// format prepares nothing, so the converter reads on with the history and frames it holds.
class SourceConverterAdapter final : public AudioNode {
public:
    explicit SourceConverterAdapter(SrcNode* converter) : converter_(converter) {}
    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) override {
        if (converter_->hasConverter() && converter_->channels() == channels &&
            converter_->maxBlockFrames() == maxBlockFrames)
            return true;
        return converter_->prepare(maxBlockFrames, channels, sampleRate);
    }
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override {
        converter_->processHandingOn(out, inputs, inputCount);
    }
    // A stream at the graph rate is handed on as its source decoded it; a converted one is
    // written frame by frame.
    bool mayPassInputThrough() const override { return true; }
    bool writesEveryOutputSample() const override { return true; }
    const char* name() const override { return converter_->name(); }
    std::uint32_t numInputs() const override { return 1; }
    std::uint32_t numOutputs() const override { return 1; }
    void appendResidentRegions(std::vector<ResidentRegion>& regions) const override {
        converter_->appendResidentRegions(regions);
    }

private:
    SrcNode* converter_;
};

// The converter for cable c from `rate` with `drift`: the one it has when that is its format.
SrcNode* sourceConverterFor(Engine::Impl& s, std::uint32_t c, std::uint32_t rate, const float* drift) {
    std::unique_ptr<SrcNode>& converter = s.sourceConverter[c];
    if (converter && !converter->followsInputRate() && converter->inRate() == rate &&
        converter->outRate() == kGraphRate && converter->driftAdjust() == drift)
        return converter.get();
    if (converter) s.retiredSourceConverter[c] = std::move(converter);
    converter = std::make_unique<SrcNode>(rate, kGraphRate, drift);
    return converter.get();
}

// An application cable's converter follows its stream's rate itself, from a new stream's first
// block on, so it stays whatever rate the stream takes: `rate` is only where it starts.
// At the graph rate it holds no converter state: the build makes one once the stream is at
// another rate, and until then the first such stream takes the engine's spare.
SrcNode* streamConverterFor(Engine::Impl& s, std::uint32_t c, std::uint32_t rate) {
    std::unique_ptr<SrcNode>& converter = s.sourceConverter[c];
    if (!converter || !converter->followsInputRate() || converter->outRate() != kGraphRate) {
        if (converter) s.retiredSourceConverter[c] = std::move(converter);
        converter = std::make_unique<SrcNode>(rate != 0 ? rate : kGraphRate, kGraphRate, nullptr);
        converter->followInputRate();
    }
    converter->expectInputRate(rate != 0 ? rate : kGraphRate);
    converter->setSpare(&s.spareStreamConverter);
    return converter.get();
}

// The spare is made again in a build after a stream took it (or the graph's channels changed),
// while the render thread is parked; only the render thread touches it otherwise.
void prepareSpareStreamConverter(Engine::Impl& s, std::uint32_t channels) {
    SpareConverterState& spare = s.spareStreamConverter;
    const bool usable = !spare.taken.load(std::memory_order_acquire) && spare.holder.hasConverter() &&
                        spare.holder.channels() == channels && spare.holder.maxBlockFrames() == kBlockFrames;
    if (usable) return;
    if (spare.holder.prepareQuietly(kBlockFrames, channels)) spare.taken.store(false, std::memory_order_release);
}

std::uint32_t captureFeedFrames(std::uint32_t rate) { return rate * kBlockFrames / kGraphRate + 64u; }

// Latency of what feeds the mixer for one cable: its chain and, for a MIDI channel, the
// instrument. False when any part or the sum is not a usable figure.
bool cableLatencyKnown(Engine::Impl& s, std::uint32_t c) {
    std::uint32_t total = 0;
    if (s.chains[c] && !s.chains[c]->computeTotalLatency(total)) return false;
    if (s.cableKind[c].load() == CableKind::MidiChannel && s.instrumentNode[c] && s.instrumentNode[c]->instrument) {
        const std::int32_t latency = s.instrumentNode[c]->instrument->latencySamples();
        if (latency < 0 || static_cast<std::uint32_t>(latency) > kMaxLatency) return false;
        if (total + static_cast<std::uint32_t>(latency) > kMaxLatency) return false;
    }
    return true;
}

// A feed of the same rate and channel count is restarted in place: a new one would only
// allocate and zero the same buffers again. The writer reads the feed buffer and the scratch
// only after writing them in the same period.
bool restartCaptureFeed(Engine::Impl& s, std::uint32_t c, std::uint32_t rate, std::uint32_t channels) {
    SrcNode* feed = s.captureFeed[c].get();
    if (feed == nullptr || s.captureFeedRate[c] != rate || feed->outRate() != rate || feed->channels() != channels ||
        feed->maxBlockFrames() != kBlockFrames)
        return false;
    const std::size_t frames = captureFeedFrames(rate);
    if (s.captureFeedBuffer[c].size() != frames * channels || s.captureScratch.size() < frames * 64u) return false;
    SrcNode* spare = s.captureFeedSpare[c].get();
    if (s.captureFeedSpareRewound[c] && spare != nullptr && spare->outRate() == rate && spare->channels() == channels &&
        spare->maxBlockFrames() == kBlockFrames) {
        // Rewound before the park: the swap is all that is left to do here.
        s.captureFeed[c].swap(s.captureFeedSpare[c]);
        s.captureFeedSpareRewound[c] = false;
        spare->logInitialized();
    } else if (!feed->restart()) {
        s.captureFeed[c].reset();
        s.captureFeedBuffer[c] = std::vector<float>();
        return true;
    }
    if (rate != kGraphRate) {
        logNarrow("[Engine] Capture feed cable %u: converting %u -> %u Hz\n", c, kGraphRate, rate);
    }
    return true;
}

// A feed that already writes a live recording stream in the format it was made for carries
// that recording on: its queued frames and its steering are the stream's continuation, and
// starting it over would cut the recording at every rebuild, whatever changed.
bool captureFeedContinues(const Engine::Impl& s, std::uint32_t c, const CableSharedHeader* header,
                          std::uint32_t rate, std::uint32_t channels) {
    const SrcNode* feed = s.captureFeed[c].get();
    if (feed == nullptr || s.captureFeedRate[c] != rate || feed->outRate() != rate || feed->channels() != channels ||
        feed->maxBlockFrames() != kBlockFrames)
        return false;
    const std::size_t frames = captureFeedFrames(rate);
    if (s.captureFeedBuffer[c].size() != frames * channels || s.captureScratch.size() < frames * 64u) return false;
    const std::uint32_t generation = SharedFields::load(header->captureGeneration);
    return generation != 0 && s.captureLastGeneration[c] == generation &&
           SharedFields::load(header->captureActive) != 0 && SharedFields::load(header->captureGeneration) == generation;
}

void prepareCaptureFeeds(Engine::Impl& s, std::uint32_t channels) {
    // Whatever this build decides, a spare rewound for the last park is not rewound for the next.
    struct SpareUse {
        Engine::Impl& s;
        ~SpareUse() {
            for (bool& rewound : s.captureFeedSpareRewound) rewound = false;
        }
    } spareUse{s};
    // The shared scratch takes the block of the fastest recording side in the widest format
    // (64 bytes a frame).
    std::size_t scratchBytes = 0;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        const CableSharedHeader* header = s.devices->cableHeader(c);
        if (header == nullptr) continue;
        const std::uint32_t rate =
            SharedFields::load(header->captureActive) != 0 ? effectiveCaptureFormat(header).sampleRate : 0;
        scratchBytes = std::max(scratchBytes, static_cast<std::size_t>(captureFeedFrames(rate == 0 ? kGraphRate : rate)) * 64u);
    }
    if (s.captureScratch.size() != scratchBytes) s.captureScratch.assign(scratchBytes, 0);
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (CableSharedHeader* header = s.devices->cableHeader(c)) {
            const std::uint32_t rate =
                SharedFields::load(header->captureActive) != 0 ? effectiveCaptureFormat(header).sampleRate : 0;
            if (captureFeedContinues(s, c, header, rate == 0 ? kGraphRate : rate, channels)) continue;
        }
        s.captureFeedAdjust[c] = 0.0f;
        s.captureLevelTracking[c] = false;
        s.captureLevelEma[c] = 0.0;
        s.captureWriterState[c] = CaptureWriterState{};
        s.captureLastGeneration[c] = 0;
        // Every cable the driver has mapped has a recording side, whatever feeds it.
        CableSharedHeader* header = s.devices->cableHeader(c);
        if (header == nullptr) {
            s.captureFeedRate[c] = 0;
            s.captureFeed[c].reset();
            s.captureFeedBuffer[c] = std::vector<float>();
            continue;
        }
        std::uint32_t rate = SharedFields::load(header->captureActive) != 0 ? effectiveCaptureFormat(header).sampleRate : 0;
        if (rate == 0) rate = kGraphRate;
        if (restartCaptureFeed(s, c, rate, channels)) continue;
        s.captureFeedRate[c] = rate;
        s.captureFeed[c] = std::make_unique<SrcNode>(kGraphRate, rate, &s.captureFeedAdjust[c]);
        if (!s.captureFeed[c]->prepare(kBlockFrames, channels, kGraphRate)) {
            s.captureFeed[c].reset();
            s.captureFeedBuffer[c] = std::vector<float>();
            continue;
        }
        s.captureFeedBuffer[c].assign(static_cast<std::size_t>(captureFeedFrames(rate)) * channels, 0.0f);
        if (rate != kGraphRate) {
            logNarrow("[Engine] Capture feed cable %u: converting %u -> %u Hz\n", c, kGraphRate, rate);
        }
    }
}

// The rate a cable's source converter takes in, 0 when its source needs none: application
// cables away from the graph rate; input channels whenever their device rate is known (the
// converter also corrects the device's drift).
std::uint32_t sourceConverterRate(CableKind kind, std::uint32_t rate) {
    if (kind == CableKind::AppCable) return rate != 0 && rate != kGraphRate ? rate : 0;
    if (kind == CableKind::MidiChannel) return 0;
    return rate;
}

// What one cable's path through the graph is made of: its source and converter, every
// effect that takes part with its latency, and the graph's channel count. Two builds with
// the same figure process that cable alike.
std::uint64_t cablePathSignature(const Engine::Impl& s, std::uint32_t c, bool hasSource, std::uint32_t channels) {
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xFFu;
            h *= 1099511628211ull;
        }
    };
    mix(hasSource ? 1u : 0u);
    if (!hasSource) return h;
    mix(static_cast<std::uint64_t>(s.cableKind[c].load()));
    // The converter, not the rate last seen: a stream that starts at the graph rate after a
    // build leaves that cable's path as it was, and an application cable's converter follows
    // every rate its streams take.
    const CableKind kind = s.cableKind[c].load();
    mix(kind == CableKind::AppCable ? 1u : sourceConverterRate(kind, s.cableRate[c].load()));
    mix(channels);
    if (s.instrumentNode[c]) mix(reinterpret_cast<std::uintptr_t>(s.instrumentNode[c]->instrument.get()));
    if (const PluginChain* chain = s.chains[c].get()) {
        for (const auto& slot : chain->slots) {
            if (!slot || !slot->plugin || !slot->takesPartInProcessing()) continue;
            mix(reinterpret_cast<std::uintptr_t>(slot->plugin.get()));
            mix(slot->enabled ? 1u : 0u);
            mix(slot->plugin->isFailed() ? 1u : 0u);
            mix(static_cast<std::uint32_t>(slot->plugin->latencySamples()));
        }
    }
    return h;
}

// Cables whose path is the one the last published graph had; the rest are realigned.
void recordCablePaths(Engine::Impl& s, const bool* hasSource, std::uint32_t channels) {
    std::uint32_t kept = 0;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        const std::uint64_t signature = cablePathSignature(s, c, hasSource[c], channels);
        if (s.cablePathsKnown && hasSource[c] && signature == s.cablePathSignature[c]) kept |= 1u << c;
        s.cablePathSignature[c] = signature;
    }
    s.cablePathsKnown = true;
    s.cablePathKeptMask.store(kept, std::memory_order_release);
}

// Each cable's path fade learns the latency its new chain runs at, and whether the build
// changed its path (a bridged cable then waits out the new chain's latency).
void prepareCablePathFaders(Engine::Impl& s, const bool* hasSource, std::uint32_t channels) {
    const std::uint32_t kept = s.cablePathKeptMask.load(std::memory_order_acquire);
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (!hasSource[c]) continue;
        std::uint32_t latency = 0;
        if (s.chains[c] && !s.chains[c]->computeTotalLatency(latency)) latency = 0;
        s.cablePathFader[c].prepare(channels, kBlockFrames, kGraphRate, latency);
        s.cablePathFader[c].setPath(latency, (kept >> c & 1u) == 0);
    }
}

Outcome failBuild(Engine::Impl& s) {
    s.cablePathsKnown = false;
    s.graphBuildFailed.store(true, std::memory_order_release);
    return Outcome::CommittedGraphFailed;
}

Outcome BuildGraphImpl(Engine::Impl* impl) {
    Engine::Impl& s = *impl;
    AudioGraph& graph = *s.graph;
    s.cablePathKeptMask.store(0, std::memory_order_relaxed);
    s.graphReady.store(false, std::memory_order_release);
    s.dspLatencyFrames.store(0, std::memory_order_relaxed);
    s.monitorMixer.store(nullptr, std::memory_order_release);

    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (PluginChain* chain = s.chains[c].get()) {
            for (const auto& slot : chain->slots) {
                if (slot && slot->plugin) slot->plugin->setRequestNotifier(impl, &Engine::Impl::notifyPluginRequest);
            }
        }
        if (InstrumentSourceNode* node = s.instrumentNode[c].get()) {
            if (node->instrument) node->instrument->setRequestNotifier(impl, &Engine::Impl::notifyPluginRequest);
        }
    }

    graph.clearForRebuild();

    const bool outputActive = s.outputActive.load(std::memory_order_acquire);
    std::uint32_t channels = outputActive ? s.outputChannels.load() : 2u;
    if (channels == 0) channels = 2;

    bool hasSource[kCables] = {};
    std::uint32_t sourceCount = 0;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        hasSource[c] = s.cableHasSourceLocked(c);
        if (hasSource[c]) ++sourceCount;
    }
    if (sourceCount == 0) {
        logNarrow("[Engine] No active cables — graph empty\n");
        return failBuild(s);
    }

    for (std::uint32_t c = 0; c < kCables; ++c) {
        s.cableSourceNodeId[c] = 0;
        s.cableChainEndNodeId[c] = 0;
        s.cableOutputNodeId[c] = 0;
        if (!hasSource[c]) {
            if (s.sourceConverter[c]) s.retiredSourceConverter[c] = std::move(s.sourceConverter[c]);
            continue;
        }
        const CableKind kind = s.cableKind[c].load();
        std::uint32_t sourceId = 0;
        const std::uint32_t rate = sourceConverterRate(kind, s.cableRate[c].load());
        if (kind == CableKind::AppCable) {
            sourceId = kCableSourceBase + c;
            std::unique_ptr<AudioNode> source = s.devices->makeCableSource(c);
            SrcNode* converter = streamConverterFor(s, c, s.cableRate[c].load());
            if (auto* ring = dynamic_cast<ShmSourceNode*>(source.get())) {
                ring->setReaderJump(&s.readerJump[c]);
                ring->setStreamRateReport(converter->inputRateReport());
                ring->setStreamConverter(converter);
            }
            s.cableSourceNodeId[c] = sourceId;
            // A source that cannot be made leaves the cable unwired, and the build fails.
            if (!graph.addNode(sourceId, std::move(source))) continue;
            const std::uint32_t converterId = kConverterBase + c;
            graph.addNode(converterId, std::make_unique<SourceConverterAdapter>(converter));
            graph.addEdge(sourceId, 0, converterId, 0);
            s.cableSourceNodeId[c] = converterId;
            continue;
        }
        if (kind == CableKind::MidiChannel) {
            sourceId = kInstrumentSourceBase + c;
            graph.addNode(sourceId, std::make_unique<InstrumentNodeAdapter>(s.instrumentNode[c].get()));
        } else {
            sourceId = kCaptureSourceBase + c;
            graph.addNode(sourceId, s.devices->makeCaptureAdapter(c));
        }
        s.cableSourceNodeId[c] = sourceId;
        if (rate == 0 && s.sourceConverter[c]) s.retiredSourceConverter[c] = std::move(s.sourceConverter[c]);
        if (rate != 0) {
            const float* drift =
                kind == CableKind::InputChannel ? &s.inputDriftAdjust[c] : nullptr;
            const std::uint32_t converterId = kConverterBase + c;
            graph.addNode(converterId,
                          std::make_unique<SourceConverterAdapter>(sourceConverterFor(s, c, rate, drift)));
            graph.addEdge(sourceId, 0, converterId, 0);
            s.cableSourceNodeId[c] = converterId;
        }
    }

    prepareSpareStreamConverter(s, channels);

    auto mixer = std::make_unique<MixerNode>(sourceCount, 1.0f);
    MixerNode* mixerNode = mixer.get();
    graph.addNode(kMixerId, std::move(mixer));
    s.monitorMixer.store(mixerNode, std::memory_order_release);

    bool sinkAdded = false;
    bool limiterAdded = false;
    if (outputActive) {
        if (!s.monitorSink) {
            SinkLinks links;
            links.dropFramesCounter = &s.monitorSinkDroppedFrames;
            links.dropEventsCounter = &s.monitorSinkDropEvents;
            links.targetGain = &s.sinkGain;
            links.currentGain = &s.sinkCurrentGain;
            links.fadeEvent = s.sinkFadeEvent;
            links.freshFlag = &s.appAudioFresh;
            s.monitorSink = s.devices->makeMonitorSink(links);
        }
        if (s.monitorSink) sinkAdded = graph.addNode(kSinkId, std::make_unique<SinkNodeAdapter>(s.monitorSink.get(), &s.streamingCables));
        if (channels <= kMaxLimiterChannels) {
            if (!s.masterLimiter) s.masterLimiter = std::make_unique<LimiterPlugin>();
            limiterAdded = graph.addNode(kLimiterId, std::make_unique<MasterLimiterAdapter>(s.masterLimiter.get(), &s.streamingCables));
        }
    }
    s.masterNodeId.store(limiterAdded ? kLimiterId : kMixerId, std::memory_order_relaxed);

    std::uint32_t input = 0;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (!hasSource[c]) continue;
        if (!s.chains[c]) s.chains[c] = std::make_unique<PluginChain>(c);
        PluginChain& chain = *s.chains[c];
        chain.registerNodes(graph, &s.streamingCables);
        std::uint32_t last = s.cableSourceNodeId[c];
        for (std::uint32_t id : chain.graphNodeIds()) {
            graph.addEdge(last, 0, id, 0);
            last = id;
        }
        s.cableChainEndNodeId[c] = last;
        // Every reader of the cable (the monitor mix, the buses) comes after its path fade; the
        // monitor mix through its tap, which may take the chain itself after a park.
        const std::uint32_t fadeId = kPathFadeBase + c;
        const std::uint32_t tapId = kMonitorTapBase + c;
        graph.addNode(fadeId, std::make_unique<CablePathFadeNode>(&s.cablePathFader[c], &s.cablePathFade, c));
        graph.addNode(tapId, std::make_unique<CableMonitorTapNode>(&s.cablePathFader[c]));
        if (!graph.addEdge(last, 0, fadeId, 0) ||
            (last != s.cableSourceNodeId[c] && !graph.addEdge(s.cableSourceNodeId[c], 0, fadeId, 1)) ||
            !graph.addEdge(fadeId, 0, tapId, 0) || !graph.addEdge(last, 0, tapId, 1) ||
            !graph.addEdge(tapId, 0, kMixerId, input)) {
            logNarrow("[Engine] Cable %u mixer input could not be wired\n", c);
            return failBuild(s);
        }
        s.cableOutputNodeId[c] = fadeId;
        ++input;
    }

    if (outputActive) {
        if (limiterAdded) {
            graph.addEdge(kMixerId, 0, kLimiterId, 0);
            if (sinkAdded) graph.addEdge(kLimiterId, 0, kSinkId, 0);
        } else if (sinkAdded) {
            graph.addEdge(kMixerId, 0, kSinkId, 0);
        }
    }

    if (!graph.prepare(kBlockFrames, channels, kGraphRate)) {
        logNarrow("[Engine] Graph prepare failed\n");
        return failBuild(s);
    }

    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (!hasSource[c]) {
            s.pdcUnknown[c].store(false, std::memory_order_relaxed);
            continue;
        }
        if (cableLatencyKnown(s, c)) {
            s.pdcUnknown[c].store(false, std::memory_order_relaxed);
            s.pdcUnknownLogged[c] = false;
            continue;
        }
        s.pdcUnknown[c].store(true, std::memory_order_relaxed);
        if (!s.pdcUnknownLogged[c]) {
            s.pdcUnknownLogged[c] = true;
            logNarrow(
                "[Engine] Cable %u reports plugin/instrument latency beyond %u samples; reporting its latency as "
                "unknown\n",
                c, kMaxLatency);
        }
    }

    std::uint32_t dspLatency = 0;
    if (limiterAdded) {
        const std::int32_t latency = s.masterLimiter->latencySamples();
        if (latency >= 0 && static_cast<std::uint32_t>(latency) <= kMaxLatency) {
            dspLatency = static_cast<std::uint32_t>(latency);
        }
    }
    s.dspLatencyFrames.store(dspLatency, std::memory_order_relaxed);

    s.graphRate.store(kGraphRate, std::memory_order_release);
    s.graphChannels.store(channels, std::memory_order_release);
    s.graphReady.store(true, std::memory_order_release);
    s.graphBuildFailed.store(false, std::memory_order_release);

    if (s.loudnessRate != kGraphRate || s.loudnessChannels != channels) {
        s.masterLoudness.configure(channels);
        for (LoudnessMeter& meter : s.busLoudness) meter.configure(channels);
        s.loudnessRate = kGraphRate;
        s.loudnessChannels = channels;
    }

    // The render thread fills a bus with silence every period before it mixes into it, so a
    // buffer of the right size is kept as it is.
    const std::size_t busSamples = static_cast<std::size_t>(kBlockFrames) * channels;
    for (auto& buffer : s.busMixBuffer) {
        if (buffer.size() != busSamples) buffer.assign(busSamples, 0.0f);
    }

    prepareCaptureFeeds(s, channels);
    recordCablePaths(s, hasSource, channels);
    prepareCablePathFaders(s, hasSource, channels);

    s.captureRateRebuildRequested.store(false, std::memory_order_release);
    logNarrow("[Engine] Graph built: %u cables, %uHz %uch\n", sourceCount, kGraphRate, channels);
    return Outcome::Committed;
}

}  // namespace

Outcome Engine::Impl::tryBuildGraph() {
    volatile Outcome outcome = Outcome::CommittedGraphFailed;
    const GuardedOutcome guarded = runGuarded([&] { outcome = BuildGraphImpl(this); });
    if (!guarded.completed) {
        if (guarded.faulted) {
            logNarrow("[Engine] Graph build faulted (0x%08X); no graph published\n", guarded.exceptionCode);
        } else {
            logNarrow("[Engine] Graph build threw; no graph published\n");
        }
        graphReady.store(false, std::memory_order_release);
        monitorMixer.store(nullptr, std::memory_order_release);
        // Frees the nodes made so far.
        runGuarded([this] { graph->clear(); });
        cablePathsKnown = false;
        cablePathKeptMask.store(0, std::memory_order_relaxed);
        graphBuildFailed.store(true, std::memory_order_release);
        outcome = Outcome::CommittedGraphFailed;
    }
    if (outcome != Outcome::Committed) {
        monitorMixer.store(nullptr, std::memory_order_release);
        captureRateRebuildRequested.store(false, std::memory_order_release);
    }
    return outcome;
}

bool Engine::Impl::buildAndPublishGraph() {
    const Outcome outcome = tryBuildGraph();
    if (outcome == Outcome::Committed) {
        lockGraphResidency();
    } else {
        graphResidency.unlockAll();
        recordGraphBuildFailure();
    }
    dropSpareGraphNodes();
    advanceGraphStateWord(outcome);
    return outcome == Outcome::Committed;
}

void Engine::Impl::dropSpareGraphNodes() {
    graph->dropSpareBuffers();
    for (auto& converter : retiredSourceConverter) converter.reset();
    // A spare feed serves one park: held on, it would double every recording side's converter.
    for (std::uint32_t c = 0; c < kCables; ++c) {
        captureFeedSpare[c].reset();
        captureFeedSpareRewound[c] = false;
    }
}

void Engine::Impl::readySpareCaptureFeeds() {
    for (std::uint32_t c = 0; c < kCables; ++c) {
        captureFeedSpareRewound[c] = false;
        const SrcNode* feed = captureFeed[c].get();
        // A feed that has converted nothing since its last restart (no recording since) is
        // where the build would restart it: the build keeps it, and a spare would only be
        // memory the next park frees.
        if (feed == nullptr || !feed->hasConverter() || feed->isFresh()) continue;
        // A feed that carries a live recording on across the build needs no spare.
        if (const CableSharedHeader* header = devices->cableHeader(c)) {
            const std::uint32_t rate =
                SharedFields::load(header->captureActive) != 0 ? effectiveCaptureFormat(header).sampleRate : 0;
            if (captureFeedContinues(*this, c, header, rate == 0 ? kGraphRate : rate, feed->channels())) continue;
        }
        std::unique_ptr<SrcNode>& spare = captureFeedSpare[c];
        if (!spare || spare->outRate() != feed->outRate() || spare->channels() != feed->channels() ||
            spare->maxBlockFrames() != feed->maxBlockFrames() || !spare->hasConverter()) {
            spare = std::make_unique<SrcNode>(kGraphRate, feed->outRate(), &captureFeedAdjust[c]);
            if (!spare->prepareQuietly(feed->maxBlockFrames(), feed->channels())) {
                spare.reset();
                continue;
            }
        } else if (!spare->rewind()) {
            continue;
        }
        captureFeedSpareRewound[c] = true;
    }
}

void Engine::Impl::lockGraphResidency() {
    std::vector<ResidentRegion> regions;
    regions.push_back({this, sizeof(*this)});
    graph->appendResidentRegions(regions);
    if (driver) regions.push_back(driver->stateRegion());
    for (const auto& buffer : busMixBuffer) regions.push_back({buffer.data(), buffer.size() * sizeof(float)});
    regions.push_back({captureScratch.data(), captureScratch.size()});
    spareStreamConverter.holder.appendResidentRegions(regions);
    for (std::size_t c = 0; c < kCables; ++c) {
        regions.push_back({captureFeedBuffer[c].data(), captureFeedBuffer[c].size() * sizeof(float)});
        if (captureFeed[c]) captureFeed[c]->appendResidentRegions(regions);
    }
    regions.erase(std::remove_if(regions.begin(), regions.end(),
                                 [](const ResidentRegion& r) { return r.base == nullptr || r.bytes == 0; }),
                  regions.end());
    graphResidency.requested = std::move(regions);
    const ResidencyResult result = graphResidency.lock();
    if (graphResidencyLogged) return;
    graphResidencyLogged = true;
    const std::size_t lockedKb = static_cast<std::size_t>(result.lockedBytes / 1024u);
    if (result.refusedBytes == 0) {
        logNarrow("[Residency] graph buffers: %zu KB locked\n", lockedKb);
    } else {
        logNarrow("[Residency] graph buffers: %zu KB locked, %zu KB refused (error %lu)\n", lockedKb,
                  static_cast<std::size_t>(result.refusedBytes / 1024u), result.error);
    }
}

}  // namespace kova
