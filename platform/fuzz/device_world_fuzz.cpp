// Device world state files as another process of the world, a crash or a person could leave
// them: whatever parses is written back and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kova/platform/devices/device_world.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pnp = kova::platform::pnp;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<pnp::DeviceNode> nodes;
    if (!pnp::parseDevices(text, nodes)) {
        check(nodes.empty());
        return 0;
    }
    const std::string written = pnp::devicesText(nodes);
    std::vector<pnp::DeviceNode> again;
    check(pnp::parseDevices(written, again));
    check(again.size() == nodes.size());
    check(pnp::devicesText(again) == written);
    for (const pnp::DeviceNode& node : nodes) check(!node.instanceId.empty());
    return 0;
}
