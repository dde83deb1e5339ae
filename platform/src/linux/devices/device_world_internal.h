// What the layer's SetupAPI and configuration-manager stand-ins share with the device world.
#pragma once

#include <string>
#include <vector>

#include "kova/platform/devices/config_manager.h"

#include "kova/platform/devices/device_world.h"

namespace kova::platform::pnp::detail {

void countEnumeration();
// Writes the file whole or not at all (a temporary file beside it, synced, then renamed).
bool writeAtomically(const std::string& path, const std::string& content);
// One node of the current state; false when it is not there or the state is unreadable.
bool readDevice(const std::u16string& instanceId, DeviceNode& out);
// The world's fault lines, read once per set.
std::vector<Fault> loadFaults();
// The error of the first fault for `operation` that names this instance or none.
bool matchFault(const std::vector<Fault>& faults, const char* operation, const std::u16string& instanceId,
                DWORD& error);

// The process's device instance numbers: one per instance id, kept for the process's life.
DEVINST devInstOf(const std::u16string& instanceId, const std::u16string& parentId);
bool instanceOf(DEVINST devInst, std::u16string& instanceId, std::u16string& parentId);

struct ChildNode {
    std::u16string instanceId;
    std::u16string classGuid;
    DWORD status = 0;
    DWORD problem = 0;
};
// The present children of a node, in order (see device_world.h).
std::vector<ChildNode> childrenOf(const DeviceNode& node);

}  // namespace kova::platform::pnp::detail

namespace kova::platform::pnp::detail {

// True when a client holds the node's driver (an open device handle or a mapped cable), with
// a name for the holder.
bool nodeHolder(const DeviceNode& node, std::u16string& holder);

}  // namespace kova::platform::pnp::detail
