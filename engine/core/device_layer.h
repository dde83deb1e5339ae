// What the engine core needs of the cable mappings, the monitor output, the capture
// devices and the graph nodes built around them, behind one interface, so that tests can
// put fakes in its place. The default layer reads the driver mappings and the monitor
// output and makes the cable sources; the monitor sink and the input channels' captures
// join it with their classes (until then it knows no sink and no capture). Everything
// here but the teardown and captureDeviceId may be called on the render thread: no
// allocation, no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/graph/audio_node.h"
#include "engine/driver/byte_ring.h"
#include "engine/driver/cable_shared_header.h"

namespace kova {

class DriverIpc;
class WasapiOutput;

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
    virtual ~EngineDeviceLayer() = default;

    // The cable's shared header while the driver has it mapped, else null.
    virtual CableSharedHeader* cableHeader(std::uint32_t cable);

    // The monitor output's buffer in frames and its rate; 0 when closed.
    virtual std::uint32_t monitorBufferFrames();
    virtual std::uint32_t monitorSampleRate();

    // The source node of a mapped application cable; null when none can be made.
    virtual std::unique_ptr<AudioNode> makeCableSource(std::uint32_t cable);
    // The sink that plays the graph on the monitor output; made once, kept by the engine.
    virtual std::unique_ptr<AudioNode> makeMonitorSink() { return nullptr; }

    // Input channels: whether the cable has a capture source node, a graph node that
    // forwards to it (the node stays the engine's), and the device and node figures.
    virtual bool hasCaptureNode(std::uint32_t cable) {
        (void)cable;
        return false;
    }
    virtual std::unique_ptr<AudioNode> makeCaptureAdapter(std::uint32_t cable) {
        (void)cable;
        return nullptr;
    }
    virtual bool captureReader(std::uint32_t cable, CaptureReaderView& view) {
        (void)cable;
        (void)view;
        return false;
    }
    virtual bool captureCounters(std::uint32_t cable, CaptureNodeCounters& counters) {
        (void)cable;
        (void)counters;
        return false;
    }
    // Not for the render thread.
    virtual std::u16string captureDeviceId(std::uint32_t cable) {
        (void)cable;
        return {};
    }

    // Teardown at process end: stop and destroy every capture and its node, then shut
    // the monitor output down.
    virtual void destroyCaptures() {}
    virtual void shutdownMonitorOutput();

    // What the default layer reads; both belong to the engine.
    DriverIpc* driver = nullptr;
    WasapiOutput* output = nullptr;
};

}  // namespace kova
