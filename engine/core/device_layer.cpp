#include "engine/core/device_layer.h"

#include "engine/core/nodes/cable_source_node.h"
#include "engine/driver/driver_ipc.h"
#include "engine/driver/wasapi_output.h"

namespace kova {

CableSharedHeader* EngineDeviceLayer::cableHeader(std::uint32_t cable) {
    if (driver == nullptr || cable >= kCableCount) return nullptr;
    return driver->mapping(cable).header;
}

std::uint32_t EngineDeviceLayer::monitorBufferFrames() { return output != nullptr ? output->bufferFrames() : 0u; }

std::uint32_t EngineDeviceLayer::monitorSampleRate() { return output != nullptr ? output->sampleRate() : 0u; }

std::unique_ptr<AudioNode> EngineDeviceLayer::makeCableSource(std::uint32_t cable) {
    if (driver == nullptr || cable >= kCableCount) return nullptr;
    return std::make_unique<ShmSourceNode>(driver, cable);
}

void EngineDeviceLayer::shutdownMonitorOutput() {
    if (output != nullptr) output->shutdown();
}

}  // namespace kova
