// The engine's audio graph: owned nodes, edges, one output buffer per node, run in
// topological order by the render thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/graph/audio_node.h"
#include "engine/driver/resident_region.h"

namespace kova {

struct GraphEdge {
    std::uint32_t fromNode = 0;
    std::uint32_t fromPort = 0;  // always 0: every node has one output
    std::uint32_t toNode = 0;
    std::uint32_t toPort = 0;    // kept as the builder passed it
};

// One node's turn in a period, in processing order.
struct GraphStep {
    static constexpr std::uint32_t kMaxInputs = 16;

    AudioNode* node = nullptr;
    AudioBlock* output = nullptr;
    const AudioBlock* inputs[kMaxInputs] = {};
    std::uint32_t inputCount = 0;
    bool servicedWithoutFrames = false;
    bool playsTailAlone = false;
    bool writesEveryOutputSample = false;
    // A node that may pass its input through gets this buffer back before each call.
    bool passesInputThrough = false;
    float* ownData = nullptr;
};

class AudioGraph {
public:
    static constexpr std::uint32_t kMaxBlockFrames = 4096;
    static constexpr std::uint32_t kSampleRate = 48000;

    AudioGraph();
    ~AudioGraph();
    AudioGraph(const AudioGraph&) = delete;
    AudioGraph& operator=(const AudioGraph&) = delete;

    // Control side only (render thread parked or no graph published).
    // False when the node is null or the id is taken; a refused node is destroyed.
    bool addNode(std::uint32_t id, std::unique_ptr<AudioNode> node);
    // False, nothing added, unless both ids are registered. Duplicates are accepted.
    bool addEdge(std::uint32_t fromNode, std::uint32_t fromPort, std::uint32_t toNode, std::uint32_t toPort);
    // Orders, sizes and prepares every node; false on a cycle or a refusing node.
    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate);
    // Releases and destroys every node and empties all tables. The node buffers are kept
    // aside: the next prepare gives each back to a node of the same id and format.
    void clear();
    // The same, but the released nodes are destroyed by dropSpareBuffers: a rebuild inside
    // the audio thread's park leaves their destruction for after it.
    void clearForRebuild();
    // Frees the buffers kept aside and not taken again (a few of them kept, silent, for the
    // nodes a later rebuild adds), and destroys the nodes a clearForRebuild left (control
    // side, after the park).
    void dropSpareBuffers();
    // Memory of a prepared graph for locking; nothing when not ready.
    void appendResidentRegions(std::vector<ResidentRegion>& regions) const;

    // Render thread only: no allocation, no lock, no hashing.
    void process(std::uint32_t frames);
    // A period of no frames: every block reads as empty, and only the nodes that have work
    // without frames are called (what process(0) would do, without calling the rest).
    void serviceWithoutFrames();
    // Render thread: some node still holds sound to put out (AudioNode::holdsTail) that needs
    // whole periods; the nodes whose tails play alone do not count.
    bool holdsTail() const;
    // Render thread: a node whose tail plays alone still holds sound.
    bool holdsAloneTail() const;
    // Render thread, in a period of no frames: runs only the nodes whose tails play alone, every
    // other block empty, until none holds sound (at most `frames` a run), so that what they hold
    // comes out at once. The rest of the graph is not called.
    void playOutAloneTails(std::uint32_t frames);
    bool isReady() const;
    // The node's output block; null when not ready or the id is unknown.
    const AudioBlock* outputBlock(std::uint32_t id) const;

private:
    void clearNodes(bool destroyLater);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kova
