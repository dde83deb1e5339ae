#include "engine/core/graph/audio_graph.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/core/graph/prefetch_line.h"
#include "engine/process/engine_log.h"

namespace kova {

namespace {

// A node's own fields and, for an effect, the state every effect shares sit in its first lines.
constexpr std::size_t kPrefetchedNodeBytes = 192;

constexpr std::size_t kInitialArenaBytes = 64 * 1024;
// Silent buffers of the graph's format kept ready for nodes that are new in a rebuild.
constexpr std::size_t kFreshBuffers = 4;

using NodeBuffer = std::pair<std::uint32_t, std::vector<float>>;

}  // namespace

struct AudioGraph::State {
    // Where prepare's working tables go once the arena is full; counts what they took, so the
    // arena can be made large enough outside the park.
    class OverflowCounter final : public std::pmr::memory_resource {
    public:
        std::size_t bytes = 0;

    private:
        void* do_allocate(std::size_t size, std::size_t alignment) override {
            bytes += size;
            return std::pmr::new_delete_resource()->allocate(size, alignment);
        }
        void do_deallocate(void* p, std::size_t size, std::size_t alignment) override {
            std::pmr::new_delete_resource()->deallocate(p, size, alignment);
        }
        bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
    };

    // Node entries come from a pool that keeps what a clear gives back, so a rebuild of the
    // same size allocates nothing; the table itself (and so its order) is the standard one.
    std::pmr::unsynchronized_pool_resource registryPool;
    std::pmr::unordered_map<std::uint32_t, std::unique_ptr<AudioNode>> registry{&registryPool};
    std::vector<GraphEdge> edges;
    std::vector<std::uint32_t> order;
    // Parallel, in the order prepare met the nodes; reserved before they are filled, so the
    // steps can point into them.
    std::vector<AudioBlock> blocks;
    std::vector<NodeBuffer> buffers;
    // Buffers of the last cleared graph, sorted by node id, with the format they were sized for.
    std::vector<NodeBuffer> spare;
    std::uint32_t spareFrames = 0;
    std::uint32_t spareChannels = 0;
    std::uint32_t spareRate = 0;
    // Left over by a clear; freed by dropSpareBuffers, outside the park.
    std::vector<std::vector<float>> unclaimed;
    // Zeroed and touched outside the park, sized for the last prepared format.
    std::vector<std::vector<float>> fresh;
    // Nodes of the cleared graph, released and waiting to be destroyed outside the park.
    std::vector<std::unique_ptr<AudioNode>> leaving;
    std::vector<GraphStep> steps;
    // Sorted by id so the render thread finds taps by binary search, never through a hash map.
    std::vector<std::pair<std::uint32_t, AudioBlock*>> outputs;
    // Prepare's working tables live in this arena; grown after the park when they outgrew it.
    std::vector<std::byte> arena = std::vector<std::byte>(kInitialArenaBytes);
    OverflowCounter overflow;
    std::string orderText;
    std::uint32_t maxBlockFrames = 0;
    std::uint32_t channels = 0;
    std::uint32_t sampleRate = 0;
    bool ready = false;
};

AudioGraph::AudioGraph() : state_(std::make_unique<State>()) {}

AudioGraph::~AudioGraph() { clear(); }

bool AudioGraph::addNode(std::uint32_t id, std::unique_ptr<AudioNode> node) {
    if (!node) return false;
    // On a taken id the unique_ptr goes out of scope here and destroys the refused node.
    return state_->registry.try_emplace(id, std::move(node)).second;
}

bool AudioGraph::addEdge(std::uint32_t fromNode, std::uint32_t fromPort, std::uint32_t toNode, std::uint32_t toPort) {
    (void)fromPort;
    State& s = *state_;
    if (s.registry.find(fromNode) == s.registry.end() || s.registry.find(toNode) == s.registry.end()) return false;
    s.edges.push_back(GraphEdge{fromNode, 0, toNode, toPort});
    return true;
}

bool AudioGraph::prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) {
    State& s = *state_;
    s.maxBlockFrames = maxBlockFrames;
    s.channels = channels;
    s.sampleRate = sampleRate;

    std::pmr::monotonic_buffer_resource arena(s.arena.data(), s.arena.size(), &s.overflow);
    using Indices = std::pmr::vector<std::uint32_t>;

    // Every node by its place in the node table's order. The table from id to place is made
    // fresh, in that order, exactly as the in-degree table Kahn's queue was always seeded
    // from: its order is the processing order's tie-break, and the log shows it.
    const std::size_t n = s.registry.size();
    std::pmr::unordered_map<std::uint32_t, std::uint32_t> place(&arena);
    std::pmr::vector<AudioNode*> nodeAt(&arena);
    Indices idAt(&arena);
    nodeAt.reserve(n);
    idAt.reserve(n);
    for (const auto& entry : s.registry) {
        place[entry.first] = static_cast<std::uint32_t>(idAt.size());
        idAt.push_back(entry.first);
        nodeAt.push_back(entry.second.get());
    }
    // Successors and sources of each node, in edge order, as offsets into two flat lists.
    Indices inDegree(n, 0u, &arena);
    Indices outStart(n + 1, 0u, &arena);
    Indices inStart(n + 1, 0u, &arena);
    Indices edgeFrom(&arena);
    Indices edgeTo(&arena);
    edgeFrom.reserve(s.edges.size());
    edgeTo.reserve(s.edges.size());
    for (const GraphEdge& e : s.edges) {
        edgeFrom.push_back(place[e.fromNode]);
        edgeTo.push_back(place[e.toNode]);
        ++outStart[edgeFrom.back() + 1];
        ++inStart[edgeTo.back() + 1];
        ++inDegree[edgeTo.back()];
    }
    for (std::size_t i = 0; i < n; ++i) {
        outStart[i + 1] += outStart[i];
        inStart[i + 1] += inStart[i];
    }
    Indices successors(s.edges.size(), 0u, &arena);
    Indices sources(s.edges.size(), 0u, &arena);
    {
        Indices outFill(outStart.begin(), outStart.end() - 1, &arena);
        Indices inFill(inStart.begin(), inStart.end() - 1, &arena);
        for (std::size_t k = 0; k < edgeFrom.size(); ++k) {
            successors[outFill[edgeFrom[k]]++] = edgeTo[k];
            sources[inFill[edgeTo[k]]++] = edgeFrom[k];
        }
    }

    // Kahn's algorithm over the edges; ties follow the queue alone.
    s.order.clear();
    Indices queue(&arena);
    queue.reserve(n);
    for (const auto& entry : place)
        if (inDegree[entry.second] == 0) queue.push_back(entry.second);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t at = queue[head];
        s.order.push_back(idAt[at]);
        for (std::uint32_t k = outStart[at]; k < outStart[at + 1]; ++k)
            if (--inDegree[successors[k]] == 0) queue.push_back(successors[k]);
    }
    if (s.order.size() < n) {
        logWide(u"[AudioGraph] Cycle detected! sorted=%zu nodes=%zu\n", s.order.size(), n);
        s.steps.clear();
        s.ready = false;
        return false;
    }

    s.steps.clear();
    s.outputs.clear();
    s.blocks.clear();
    for (NodeBuffer& entry : s.buffers) {
        if (!entry.second.empty()) s.unclaimed.push_back(std::move(entry.second));
    }
    s.buffers.clear();
    s.blocks.reserve(n);
    s.buffers.reserve(n);

    // Blocks and buffers follow the node table's order: a node's block is at its place.
    const std::size_t samples = static_cast<std::size_t>(maxBlockFrames) * channels;
    const bool spareFits = s.spareFrames == maxBlockFrames && s.spareChannels == channels && s.spareRate == sampleRate;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t id = idAt[i];
        std::vector<float> buffer;
        auto spare = std::lower_bound(s.spare.begin(), s.spare.end(), id,
                                      [](const NodeBuffer& b, std::uint32_t key) { return b.first < key; });
        if (nodeAt[i]->numOutputs() == 0) {
            // A node without outputs (a device sink) gets no buffer to keep or clear.
        } else if (spareFits && spare != s.spare.end() && spare->first == id && spare->second.size() == samples) {
            // Left as it was: process zeroes every block before its node writes it.
            buffer = std::move(spare->second);
        } else if (!s.fresh.empty() && s.fresh.back().size() == samples) {
            buffer = std::move(s.fresh.back());
            s.fresh.pop_back();
        } else {
            buffer.assign(samples, 0.0f);
        }
        s.blocks.push_back(AudioBlock{buffer.empty() ? nullptr : buffer.data(), maxBlockFrames, channels, sampleRate});
        s.buffers.emplace_back(id, std::move(buffer));
        if (!nodeAt[i]->prepare(maxBlockFrames, channels, sampleRate)) {
            logWide(u"[AudioGraph] Node %u (%hs) prepare failed\n", id, nodeAt[i]->name());
            s.ready = false;
            return false;
        }
    }
    // What the new graph did not take stays with the spares until dropSpareBuffers.
    s.spareFrames = 0;
    // A node that may work in place writes its producer's buffer when it is that producer's
    // only consumer and the producer may too; in processing order, so a whole chain shares
    // its first buffer. The shared buffer holds the chain's last output when the graph is done.
    for (std::size_t head = 0; head < n; ++head) {
        const std::uint32_t at = queue[head];
        if (inStart[at + 1] - inStart[at] != 1 || !nodeAt[at]->mayProcessInPlace()) continue;
        const std::uint32_t from = sources[inStart[at]];
        if (outStart[from + 1] - outStart[from] != 1 || !nodeAt[from]->mayProcessInPlace()) continue;
        if (s.blocks[from].data != nullptr && s.blocks[at].data != nullptr) s.blocks[at].data = s.blocks[from].data;
    }

    // The log line's text is made in the same walk over the nodes.
    std::string& order = s.orderText;
    order.clear();
    s.steps.reserve(n);
    for (std::size_t head = 0; head < n; ++head) {
        const std::uint32_t at = queue[head];
        GraphStep step;
        step.node = nodeAt[at];
        const char* name = step.node->name();
        char digits[16];
        const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, idAt[at]);
        order += ' ';
        order.append(digits, written.ptr);
        order += '(';
        order += name != nullptr ? name : "(null)";
        order += ')';
        step.output = &s.blocks[at];
        // Sources beyond the sixteenth are ignored.
        const std::uint32_t count = inStart[at + 1] - inStart[at];
        step.inputCount = std::min<std::uint32_t>(count, GraphStep::kMaxInputs);
        for (std::uint32_t i = 0; i < step.inputCount; ++i) step.inputs[i] = &s.blocks[sources[inStart[at] + i]];
        step.servicedWithoutFrames = step.node->servicedWithoutFrames();
        step.playsTailAlone = step.node->playsTailAlone();
        step.writesEveryOutputSample = step.node->writesEveryOutputSample();
        step.passesInputThrough = step.node->mayPassInputThrough();
        step.ownData = s.blocks[at].data;
        s.steps.push_back(step);
    }

    s.outputs.reserve(s.blocks.size());
    for (std::size_t i = 0; i < s.blocks.size(); ++i) s.outputs.emplace_back(s.buffers[i].first, &s.blocks[i]);
    std::sort(s.outputs.begin(), s.outputs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    s.ready = true;
    // One write for the whole line: a write per node made the park grow with the graph.
    logWide(u"[AudioGraph] Prepared: %zu nodes, %zu edges, order:%hs\n", s.registry.size(), s.edges.size(),
            order.c_str());
    return true;
}

void AudioGraph::process(std::uint32_t frames) {
    State& s = *state_;
    if (!s.ready) return;
    // The render thread never asks for more than the prepared block; stay inside the buffers if it did.
    if (frames > s.maxBlockFrames) frames = s.maxBlockFrames;
    AudioBlock inputs[GraphStep::kMaxInputs];
    const std::size_t count = s.steps.size();
    for (std::size_t at = 0; at < count; ++at) {
        GraphStep& step = s.steps[at];
        // The first lines of a node further on (its own and the shared effect state) arrive
        // while this one works; the nodes between ask for what they read through those lines,
        // one stage per step, so each stage finds the lines of the stage before in the cache.
        constexpr std::size_t kAhead = AudioNode::kPrefetchStages + 1;
        if (at + kAhead < count) {
            const auto* ahead = reinterpret_cast<const char*>(s.steps[at + kAhead].node);
            for (std::size_t line = 0; line < kPrefetchedNodeBytes; line += 64) prefetchLine(ahead + line);
        }
        for (unsigned stage = 0; stage < AudioNode::kPrefetchStages; ++stage) {
            const std::size_t next = at + AudioNode::kPrefetchStages - stage;
            if (next < count) s.steps[next].node->prefetchState(stage);
        }
        AudioBlock& out = *step.output;
        // Handed on last period, the block pointed at its input's buffer.
        if (step.passesInputThrough) out.data = step.ownData;
        out.frames = frames;
        // A node that writes its whole output is spared a clear of it (a cold buffer's worth
        // of stores per node and period); what it leaves past its frames is cleared after.
        if (out.data != nullptr && !step.writesEveryOutputSample)
            std::memset(out.data, 0, static_cast<std::size_t>(frames) * out.channels * sizeof(float));
        for (std::uint32_t i = 0; i < step.inputCount; ++i) inputs[i] = *step.inputs[i];
        step.node->process(out, step.inputCount != 0 ? inputs : nullptr, step.inputCount);
        if (step.writesEveryOutputSample && out.data != nullptr && out.data == step.ownData && out.frames < frames) {
            std::memset(out.data + static_cast<std::size_t>(out.frames) * out.channels, 0,
                        static_cast<std::size_t>(frames - out.frames) * out.channels * sizeof(float));
        }
        // A source at a faster stream rate may deliver more frames than the period asks
        // (its converter brings them to the graph rate), but never more than its buffer holds.
        if (out.frames > s.maxBlockFrames) out.frames = s.maxBlockFrames;
    }
}

void AudioGraph::serviceWithoutFrames() {
    State& s = *state_;
    if (!s.ready) return;
    for (GraphStep& step : s.steps) {
        step.output->frames = 0;
        if (step.passesInputThrough) step.output->data = step.ownData;
    }
    AudioBlock inputs[GraphStep::kMaxInputs];
    for (GraphStep& step : s.steps) {
        if (!step.servicedWithoutFrames) continue;
        for (std::uint32_t i = 0; i < step.inputCount; ++i) inputs[i] = *step.inputs[i];
        step.node->process(*step.output, step.inputCount != 0 ? inputs : nullptr, step.inputCount);
        step.output->frames = 0;
    }
}

bool AudioGraph::holdsTail() const {
    const State& s = *state_;
    if (!s.ready) return false;
    return std::any_of(s.steps.begin(), s.steps.end(),
                       [](const GraphStep& step) { return !step.playsTailAlone && step.node->holdsTail(); });
}

bool AudioGraph::holdsAloneTail() const {
    const State& s = *state_;
    if (!s.ready) return false;
    return std::any_of(s.steps.begin(), s.steps.end(),
                       [](const GraphStep& step) { return step.playsTailAlone && step.node->holdsTail(); });
}

void AudioGraph::playOutAloneTails(std::uint32_t frames) {
    State& s = *state_;
    if (!s.ready || frames == 0) return;
    frames = std::min(frames, s.maxBlockFrames);
    // One node's tail is the next one's input (the limiter's lookahead, then the sink's
    // converter): a run for each, a few at most.
    constexpr int kMaxRuns = 4;
    AudioBlock inputs[GraphStep::kMaxInputs];
    for (int run = 0; run < kMaxRuns && holdsAloneTail(); ++run) {
        for (GraphStep& step : s.steps) step.output->frames = 0;
        for (GraphStep& step : s.steps) {
            if (!step.playsTailAlone) continue;
            AudioBlock& out = *step.output;
            out.frames = frames;
            if (out.data != nullptr) std::memset(out.data, 0, static_cast<std::size_t>(frames) * out.channels * sizeof(float));
            for (std::uint32_t i = 0; i < step.inputCount; ++i) inputs[i] = *step.inputs[i];
            step.node->process(out, step.inputCount != 0 ? inputs : nullptr, step.inputCount);
            if (out.frames > frames) out.frames = frames;
        }
    }
    for (GraphStep& step : s.steps) step.output->frames = 0;
}

bool AudioGraph::isReady() const { return state_->ready; }

const AudioBlock* AudioGraph::outputBlock(std::uint32_t id) const {
    const State& s = *state_;
    if (!s.ready) return nullptr;
    auto it = std::lower_bound(s.outputs.begin(), s.outputs.end(), id,
                               [](const auto& entry, std::uint32_t key) { return entry.first < key; });
    if (it == s.outputs.end() || it->first != id) return nullptr;
    return it->second;
}

void AudioGraph::clear() { clearNodes(false); }

void AudioGraph::clearForRebuild() { clearNodes(true); }

void AudioGraph::clearNodes(bool destroyLater) {
    State& s = *state_;
    // Drop the steps first so nothing points at a node being destroyed.
    s.ready = false;
    s.steps.clear();
    if (destroyLater) s.leaving.reserve(s.leaving.size() + s.registry.size());
    while (!s.registry.empty()) {
        auto it = s.registry.begin();
        std::unique_ptr<AudioNode> node = std::move(it->second);
        node->release();
        s.registry.erase(it);
        if (destroyLater) s.leaving.push_back(std::move(node));
        node.reset();
    }
    s.outputs.clear();
    s.edges.clear();
    s.order.clear();
    s.blocks.clear();
    if (!s.buffers.empty()) {
        for (NodeBuffer& entry : s.spare) {
            if (!entry.second.empty()) s.unclaimed.push_back(std::move(entry.second));
        }
        // The two lists trade places, so neither is allocated again.
        s.spare.clear();
        s.spare.swap(s.buffers);
        std::sort(s.spare.begin(), s.spare.end(),
                  [](const NodeBuffer& a, const NodeBuffer& b) { return a.first < b.first; });
        s.spareFrames = s.maxBlockFrames;
        s.spareChannels = s.channels;
        s.spareRate = s.sampleRate;
    }
    s.buffers.clear();
}

void AudioGraph::dropSpareBuffers() {
    State& s = *state_;
    s.leaving.clear();
    // What the graph left behind becomes the next rebuild's new buffers, silent again.
    const std::size_t samples = s.ready ? static_cast<std::size_t>(s.maxBlockFrames) * s.channels : 0u;
    s.fresh.erase(std::remove_if(s.fresh.begin(), s.fresh.end(),
                                 [samples](const std::vector<float>& b) { return b.size() != samples; }),
                  s.fresh.end());
    for (NodeBuffer& entry : s.spare) {
        if (s.fresh.size() >= kFreshBuffers) break;
        if (entry.second.size() != samples || samples == 0) continue;
        std::fill(entry.second.begin(), entry.second.end(), 0.0f);
        s.fresh.push_back(std::move(entry.second));
    }
    while (samples != 0 && s.fresh.size() < kFreshBuffers) s.fresh.emplace_back(samples, 0.0f);
    s.spare.clear();
    s.unclaimed.clear();
    s.unclaimed.shrink_to_fit();
    if (s.overflow.bytes != 0) {
        // Made and touched here, so that the next prepare inside a park finds it ready.
        s.arena = std::vector<std::byte>(s.arena.size() + 2 * s.overflow.bytes);
        s.overflow.bytes = 0;
    }
}

void AudioGraph::appendResidentRegions(std::vector<ResidentRegion>& regions) const {
    const State& s = *state_;
    if (!s.ready) return;
    regions.push_back(ResidentRegion{&s, sizeof(State)});
    regions.push_back(ResidentRegion{s.steps.data(), s.steps.size() * sizeof(GraphStep)});
    regions.push_back(ResidentRegion{s.outputs.data(), s.outputs.size() * sizeof(s.outputs[0])});
    for (const GraphStep& step : s.steps) {
        regions.push_back(ResidentRegion{step.node, 1});
        regions.push_back(ResidentRegion{step.output, sizeof(AudioBlock)});
        step.node->appendResidentRegions(regions);
    }
    for (const auto& entry : s.buffers)
        regions.push_back(ResidentRegion{entry.second.data(), entry.second.size() * sizeof(float)});
}

}  // namespace kova
