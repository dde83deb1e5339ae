/*
 * Reaches the engine's own devices through one shared EngineImpl pointer. Each lookup tests that
 * pointer first, then the cable index and the object it needs, and answers null, 0, false or an
 * empty id when something is absent. The make functions hand the caller a new node that borrows
 * the engine's driver, output or capture node by raw pointer, so those objects must outlive the
 * nodes. That is why destroyCaptures belongs after the last use of a graph built from here.
 */
#include "engine/core/device_layer.h"

#include "engine/core/engine_impl.h"
#include "engine/core/nodes/cable_source_node.h"

namespace kova {

namespace {

// Forwards to the cable's capture source node, which stays the engine's.
class CaptureNodeAdapter final : public AudioNode {
public:
    // The adapter frees nothing when it is dropped, and its pointer dangles once destroyCaptures
    // has reset the node.
    explicit CaptureNodeAdapter(CaptureSourceNode* node) : node_(node) {}
    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) override {
        return node_->prepare(maxBlockFrames, channels, sampleRate);
    }
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override {
        node_->process(out, inputs, inputCount);
    }
    void release() override { node_->release(); }
    const char* name() const override { return node_->name(); }
    // Fixed here at no inputs and one output, not asked of the wrapped node.
    std::uint32_t numInputs() const override { return 0; }
    std::uint32_t numOutputs() const override { return 1; }

private:
    CaptureSourceNode* node_;
};

}  // namespace

CableSharedHeader* EngineDeviceLayer::cableHeader(std::uint32_t cable) {
    // The index test comes before mapping(cable), so an out-of-range cable does not reach the
    // driver.
    if (impl_ == nullptr || !impl_->driver || cable >= kCables) return nullptr;
    return impl_->driver->mapping(cable).header;
}

std::uint32_t EngineDeviceLayer::monitorBufferFrames() {
    // && binds tighter than ?:, so a missing engine and a missing output both give 0.
    return impl_ != nullptr && impl_->output ? impl_->output->bufferFrames() : 0u;
}

std::uint32_t EngineDeviceLayer::monitorSampleRate() {
    return impl_ != nullptr && impl_->output ? impl_->output->sampleRate() : 0u;
}

std::unique_ptr<AudioNode> EngineDeviceLayer::makeCableSource(std::uint32_t cable) {
    if (impl_ == nullptr || !impl_->driver || cable >= kCables) return nullptr;
    return std::make_unique<ShmSourceNode>(impl_->driver.get(), cable);
}

std::unique_ptr<WasapiSinkNode> EngineDeviceLayer::makeMonitorSink(const SinkLinks& links) {
    if (impl_ == nullptr || !impl_->output) return nullptr;
    return std::make_unique<WasapiSinkNode>(impl_->output.get(), links);
}

bool EngineDeviceLayer::hasCaptureNode(std::uint32_t cable) {
    return impl_ != nullptr && cable < kCables && impl_->captureNode[cable] != nullptr;
}

std::unique_ptr<AudioNode> EngineDeviceLayer::makeCaptureAdapter(std::uint32_t cable) {
    // hasCaptureNode is virtual, so an override decides here too; it must say yes only where impl_
    // holds a node, since that node is dereferenced next.
    if (!hasCaptureNode(cable)) return nullptr;
    return std::make_unique<CaptureNodeAdapter>(impl_->captureNode[cable].get());
}

bool EngineDeviceLayer::captureReader(std::uint32_t cable, CaptureReaderView& view) {
    if (impl_ == nullptr || cable >= kCables || !impl_->capture[cable]) return false;
    WasapiCapture& capture = *impl_->capture[cable];
    // Null until the capture has its ring, so a reader must test it even when this call returns
    // true.
    view.ring = capture.ringAllocated() ? &capture.ring : nullptr;
    // The fields are loaded one by one, so the view is no single snapshot if the capture changes
    // them meanwhile.
    view.running = capture.running.load(std::memory_order_acquire);
    view.sampleRate = capture.sampleRate.load(std::memory_order_acquire);
    view.channels = capture.channels.load(std::memory_order_acquire);
    view.doublePeriodBytes = capture.doublePeriodBytes.load(std::memory_order_acquire);
    view.droppedFrames = capture.droppedFrames.load(std::memory_order_relaxed);
    return true;
}

bool EngineDeviceLayer::captureCounters(std::uint32_t cable, CaptureNodeCounters& counters) {
    if (!hasCaptureNode(cable)) return false;
    const CaptureSourceNode& node = *impl_->captureNode[cable];
    counters.underrunFrames = node.underrunFrames();
    counters.droppedFrames = node.droppedFrames();
    counters.underrunEvents = node.underrunEvents();
    counters.trimEvents = node.trimEvents();
    return true;
}

std::u16string EngineDeviceLayer::captureDeviceId(std::uint32_t cable) {
    if (impl_ == nullptr || cable >= kCables || !impl_->capture[cable]) return {};
    return impl_->capture[cable]->deviceId();
}

void EngineDeviceLayer::destroyCaptures() {
    if (impl_ == nullptr) return;
    // Each step tests for itself, so a channel with just a capture or just a node is torn down
    // too.
    for (std::size_t c = 0; c < kCables; ++c) {
        if (impl_->capture[c]) impl_->capture[c]->stop();
        impl_->captureNode[c].reset();
        if (impl_->capture[c]) impl_->capture[c]->stop();
        impl_->capture[c].reset();
    }
}

void EngineDeviceLayer::shutdownMonitorOutput() {
    if (impl_ != nullptr && impl_->output) impl_->output->shutdown();
}

}  // namespace kova
