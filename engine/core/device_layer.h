// How the engine core reaches the cable mappings, the monitor output, the input channels'
// captures and the graph nodes around them. The default layer works on the engine's own
// objects (the driver link, the monitor output, captureNode and capture); tests replace it
// with fakes. Everything but makeMonitorSink, the teardown and captureDeviceId may be
// called on the render thread: no allocation, no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/graph/audio_node.h"
#include "engine/core/nodes/output_sink_node.h"
#include "engine/driver/byte_ring.h"
#include "engine/driver/cable_shared_header.h"

namespace kova {

struct EngineImpl;

// A capture device as its ring's reader sees it.
struct CaptureReaderView {
    ByteRing* ring = nullptr;
    bool running = false;  // the capture thread holds an open stream
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t doublePeriodBytes = 0;  // two device periods of float samples
    std::uint64_t droppedFrames = 0;      // ring overflows
};

// The four counters of an input channel's capture source node.
struct CaptureNodeCounters {
    std::uint64_t underrunFrames = 0;
    std::uint64_t droppedFrames = 0;
    std::uint64_t underrunEvents = 0;
    std::uint64_t trimEvents = 0;
};

class EngineDeviceLayer {
public:
    explicit EngineDeviceLayer(EngineImpl* impl = nullptr) : impl_(impl) {}
    virtual ~EngineDeviceLayer() = default;
    EngineDeviceLayer(const EngineDeviceLayer&) = delete;
    EngineDeviceLayer& operator=(const EngineDeviceLayer&) = delete;

    // The cable's shared header while the driver has it mapped, else null.
    virtual CableSharedHeader* cableHeader(std::uint32_t cable);

    // The monitor output's buffer in frames and its rate; 0 when closed.
    virtual std::uint32_t monitorBufferFrames();
    virtual std::uint32_t monitorSampleRate();

    // The source node of a mapped application cable; null when none can be made.
    virtual std::unique_ptr<AudioNode> makeCableSource(std::uint32_t cable);
    // The sink that plays the graph on the monitor output; made once, kept by the engine.
    virtual std::unique_ptr<WasapiSinkNode> makeMonitorSink(const SinkLinks& links);

    // Input channels: whether the cable has a capture source node, a graph node that
    // forwards to it (the node stays the engine's), and the device and node figures.
    virtual bool hasCaptureNode(std::uint32_t cable);
    virtual std::unique_ptr<AudioNode> makeCaptureAdapter(std::uint32_t cable);
    virtual bool captureReader(std::uint32_t cable, CaptureReaderView& view);
    virtual bool captureCounters(std::uint32_t cable, CaptureNodeCounters& counters);
    virtual std::u16string captureDeviceId(std::uint32_t cable);

    // Teardown at process end: stop every capture, destroy its node, then stop and destroy
    // the capture; and shut the monitor output down.
    virtual void destroyCaptures();
    virtual void shutdownMonitorOutput();

protected:
    EngineImpl* impl_;
};

}  // namespace kova
