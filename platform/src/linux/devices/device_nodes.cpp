// Device instance numbers, derived endpoint children and the configuration manager calls
// over the device world.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "devices/device_world_internal.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/devices/config_manager.h"

namespace kova::platform {

namespace pnp::detail {

namespace {

// One numbered device or derived child. The id keeps the spelling of the first call that named it,
// the key is its deviceKey form for lookups, and the parent is empty unless the entry was
// registered as a child.
struct Instance {
    std::u16string id;
    std::u16string key;
    std::u16string parent;
};

// Guards both the vector and the map below, which must change together. Entries are appended and
// not erased, so a DEVINST keeps its meaning for as long as the process runs.
std::mutex instancesMutex;
std::vector<Instance> instances;  // DEVINST = index + 1
std::unordered_map<std::u16string, std::size_t> instanceByKey;

// The connector names the node when its key is followed by the id's end or a separator.
bool connectorNames(const std::u16string& connected, const std::u16string& key) {
    // Both sides go through deviceKey, so a connector id and an instance id can match even when
    // their case or separators differ.
    const std::u16string lower = deviceKey(connected);  // lower-cases; separators become '#'
    // A hit can be the start of a longer id, so the search goes on one character further. With key
    // "a#1" and text "a#12#a#1", the first hit is followed by '2' and is passed over; the second
    // ends the text and matches.
    for (std::size_t at = lower.find(key); at != std::u16string::npos; at = lower.find(key, at + 1)) {
        const std::size_t after = at + key.size();
        if (after == lower.size() || lower[after] == u'#') return true;
    }
    return false;
}

}  // namespace

// Gives the same number for every spelling that has the same key. A new id takes the next slot:
// with two entries stored, the third lands at index 2 and is returned as 3.
DEVINST devInstOf(const std::u16string& instanceId, const std::u16string& parentId) {
    const std::u16string key = deviceKey(instanceId);
    std::lock_guard lock(instancesMutex);
    const auto found = instanceByKey.find(key);
    if (found != instanceByKey.end()) {
        // An empty parent means the caller has none to give, so it must not wipe one recorded
        // earlier; locate would then look for the child as a device of its own.
        if (!parentId.empty()) instances[found->second].parent = parentId;
        return static_cast<DEVINST>(found->second + 1);
    }
    instances.push_back({instanceId, key, parentId});
    instanceByKey.emplace(key, instances.size() - 1);
    return static_cast<DEVINST>(instances.size());
}

// Success shows only that the number was handed out, not that the device is still there. Zero and
// numbers past the end fail and leave both outputs untouched.
bool instanceOf(DEVINST devInst, std::u16string& instanceId, std::u16string& parentId) {
    std::lock_guard lock(instancesMutex);
    if (devInst == 0 || devInst > instances.size()) return false;
    instanceId = instances[devInst - 1].id;
    parentId = instances[devInst - 1].parent;
    return true;
}

// Rebuilds the child list on each call: extra children first, then audio endpoints. CM_Get_Child
// and CM_Get_Sibling walk by position in this list, so its order must hold from one call to the
// next.
std::vector<ChildNode> childrenOf(const DeviceNode& node) {
    std::vector<ChildNode> children;
    for (const ExtraChild& extra : node.extraChildren) {
        // Started takes precedence in the status bits; the problem number is passed on in either
        // case.
        children.push_back({extra.instanceId, extra.classGuid,
                            extra.started ? (DN_DRIVER_LOADED | DN_STARTED) : (extra.problem ? DN_HAS_PROBLEM : 0u),
                            extra.problem});
    }
    // Extra children are reported even for an absent node, while endpoints need a present one.
    if (!node.present) return children;
    const std::u16string key = deviceKey(node.instanceId);
    for (const audio_service::EndpointSummary& endpoint : audio_service::endpointSummaries()) {
        if (!connectorNames(endpoint.connectedDeviceId, key)) continue;
        const DWORD state = endpoint.state;
        ChildNode child{u"SWD\\MMDEVAPI\\" + endpoint.id, kAudioEndpointClass, 0, 0};
        if (state == DEVICE_STATE_ACTIVE) {
            child.status = DN_DRIVER_LOADED | DN_STARTED;
        } else if (state == DEVICE_STATE_DISABLED) {
            child.status = DN_HAS_PROBLEM;
            child.problem = CM_PROB_DISABLED;
        } else {
            continue;  // not present or unplugged: no device node
        }
        children.push_back(std::move(child));
    }
    return children;
}

}  // namespace pnp::detail

namespace {

using pnp::detail::ChildNode;

// The child is filled in only when isChild is true.
struct Located {
    bool isChild = false;
    pnp::DeviceNode node;  // the node itself, or the child's parent
    ChildNode child;
};

// The present node or child behind a DEVINST, read afresh.
bool locate(DEVINST devInst, Located& out) {
    std::u16string id, parent;
    if (!pnp::detail::instanceOf(devInst, id, parent)) return false;
    // A child has no record of its own to read, so its parent is read instead. An absent parent
    // therefore hides its children too.
    if (!pnp::detail::readDevice(parent.empty() ? id : parent, out.node) || !out.node.present) return false;
    if (parent.empty()) return true;
    // The child must still be in the fresh list. An endpoint unplugged since its number was given
    // out is no longer found, though the number stays reserved for it.
    for (ChildNode& child : pnp::detail::childrenOf(out.node)) {
        if (pnp::deviceKey(child.instanceId) == pnp::deviceKey(id)) {
            out.isChild = true;
            out.child = std::move(child);
            return true;
        }
    }
    return false;
}

}  // namespace

// Both outputs are written together, and only after the node has been found.
CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problemNumber, DEVINST devInst, ULONG flags) {
    if (!status || !problemNumber) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    Located at;
    if (!locate(devInst, at)) return CR_NO_SUCH_DEVNODE;
    *status = at.isChild ? at.child.status : at.node.status;
    *problemNumber = at.isChild ? at.child.problem : at.node.problem;
    return CR_SUCCESS;
}

// The tree is one level deep, so asking for the child of a child fails. The first child is
// registered with its parent's id, which is what lets locate find it again from the number alone.
CONFIGRET CM_Get_Child(DEVINST* child, DEVINST devInst, ULONG flags) {
    if (!child) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    Located at;
    if (!locate(devInst, at) || at.isChild) return CR_NO_SUCH_DEVNODE;
    const std::vector<ChildNode> children = pnp::detail::childrenOf(at.node);
    if (children.empty()) return CR_NO_SUCH_DEVNODE;
    *child = pnp::detail::devInstOf(children.front().instanceId, at.node.instanceId);
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Sibling(DEVINST* sibling, DEVINST devInst, ULONG flags) {
    if (!sibling) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    Located at;
    if (!locate(devInst, at) || !at.isChild) return CR_NO_SUCH_DEVNODE;
    const std::vector<ChildNode> children = pnp::detail::childrenOf(at.node);
    // Writing the bound as i + 1 keeps an empty list from wrapping round and leaves out the last
    // child. With three children, 0 leads to 1 and 1 to 2, while the last falls through to
    // CR_NO_SUCH_DEVNODE.
    for (std::size_t i = 0; i + 1 < children.size(); ++i) {
        if (pnp::deviceKey(children[i].instanceId) == pnp::deviceKey(at.child.instanceId)) {
            *sibling = pnp::detail::devInstOf(children[i + 1].instanceId, at.node.instanceId);
            return CR_SUCCESS;
        }
    }
    return CR_NO_SUCH_DEVNODE;
}

CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST devInst, ULONG property, ULONG* regDataType, void* buffer,
                                            ULONG* length, ULONG flags) {
    if (!length) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    Located at;
    if (!locate(devInst, at)) return CR_NO_SUCH_DEVNODE;
    if (property != CM_DRP_CLASSGUID) return CR_NO_SUCH_VALUE;
    const std::u16string& text = at.isChild ? at.child.classGuid : at.node.classGuid;
    // Counted in bytes with the terminator: a GUID text of 38 characters needs 39 * 2 = 78.
    const ULONG bytes = static_cast<ULONG>((text.size() + 1) * sizeof(char16_t));
    if (regDataType) *regDataType = 1;  // REG_SZ
    // The length is capacity on the way in and size on the way out, so a call with a null buffer
    // serves as a size query.
    if (!buffer || *length < bytes) {
        *length = bytes;
        return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, text.c_str(), bytes);
    *length = bytes;
    return CR_SUCCESS;
}

// Counts UTF-16 units without the terminator, so a caller who wants a terminated id must allocate
// one more. This reads only the instance table and also answers for devices that have gone.
CONFIGRET CM_Get_Device_ID_Size(ULONG* length, DEVINST devInst, ULONG flags) {
    if (!length) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    std::u16string id, parent;
    if (!pnp::detail::instanceOf(devInst, id, parent)) return CR_INVALID_DEVNODE;
    *length = static_cast<ULONG>(id.size());
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDW(DEVINST devInst, WCHAR* buffer, ULONG length, ULONG flags) {
    if (!buffer) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    std::u16string id, parent;
    if (!pnp::detail::instanceOf(devInst, id, parent)) return CR_INVALID_DEVNODE;
    // The terminator is written only if there is room. For an id of 10 units, a length of 9 fails,
    // 10 copies the id unterminated and 11 adds the zero.
    if (length < id.size()) return CR_BUFFER_SMALL;
    std::memcpy(buffer, id.data(), id.size() * sizeof(char16_t));
    if (length > id.size()) buffer[id.size()] = 0;
    return CR_SUCCESS;
}

}  // namespace kova::platform
