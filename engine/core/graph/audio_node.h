// The base of every graph node and effect, and the block record passed between them.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/driver/resident_region.h"

namespace kova {

// Interleaved float samples: channel c of frame f sits at data[f * channels + c].
struct AudioBlock {
    float* data = nullptr;          // may be null: a source without output this period
    std::uint32_t frames = 0;       // valid frames; a node may lower it, 0 means nothing this period
    std::uint32_t channels = 0;
    std::uint32_t sampleRate = 0;   // the graph's rate (48000 in every engine graph)
};

// Nodes run one after another on the render thread; `process` must not allocate, lock or log.
// Derived classes (PluginBase and the others) add their own virtual operations behind these.
class AudioNode {
public:
    virtual ~AudioNode() = default;

    // Sizes the node's state for blocks of up to maxBlockFrames; false refuses the graph.
    virtual bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) = 0;
    // Writes `out` from the inputs; `inputs` is null when inputCount is 0.
    virtual void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) = 0;
    // Frees what prepare acquired.
    virtual void release() {}
    // Fixed type text for log lines.
    virtual const char* name() const = 0;
    virtual std::uint32_t numInputs() const { return 1; }
    virtual std::uint32_t numOutputs() const { return 1; }
    // Whether the node has work when a period holds no frames (a device sink drains what it
    // holds into the device's free room, a cable's source takes a new stream over); the
    // others are not called for such a period.
    virtual bool servicedWithoutFrames() const { return false; }
    // Render thread: whether sound it took in is still to come out (an effect's latency after
    // its input stopped), so that periods go on until it has.
    virtual bool holdsTail() const { return false; }
    // Whether its tail plays out on its own: a node past every cable's recording side (the
    // master limiter, the speaker's sink), whose held frames AudioGraph::playOutAloneTails
    // brings out by running only such nodes. A whole period would put silence the streams
    // never had on every recording side.
    virtual bool playsTailAlone() const { return false; }
    // Whether `process` writes every sample of the first out.frames frames it leaves in its
    // output (zeros where it has nothing), never reading them first: the graph then clears
    // only the frames past those instead of the whole block ahead of the call.
    virtual bool writesEveryOutputSample() const { return false; }
    // Whether `process` may be handed its first input's buffer as its output: it reads every
    // input sample before it writes any output. The graph then lets a chain of such nodes,
    // each its producer's only consumer, write one buffer, which stays in the cache.
    virtual bool mayProcessInPlace() const { return false; }
    // Whether `process` may hand on its first input's samples unchanged instead of copying
    // them: it then points out.data at that input's data and writes nothing. The graph gives
    // the node its own buffer back before every call, and never writes the input's buffer for it.
    virtual bool mayPassInputThrough() const { return false; }
    // Asks for the cache lines `process` reads first, in stages, while the nodes ahead of it
    // run: the graph calls stage 0 kPrefetchStages steps before the node's turn and each later
    // stage one step after the one before. Stage 0 may read only the node's own first lines
    // (the graph has asked for them); each later stage may read what the stage before asked
    // for. Only hints: nothing is written and nothing is called that could fault.
    static constexpr unsigned kPrefetchStages = 5;
    virtual void prefetchState(unsigned stage) const { (void)stage; }
    // Appends the memory the audio thread touches, so it can be locked into the working set.
    virtual void appendResidentRegions(std::vector<ResidentRegion>& regions) const { (void)regions; }

    AudioNode() = default;
    AudioNode(const AudioNode&) = delete;
    AudioNode& operator=(const AudioNode&) = delete;
};

}  // namespace kova
