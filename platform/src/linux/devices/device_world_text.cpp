// The device world's state file as text: written by devicesText, read defensively by
// parseDevices (bounded sizes, exact types, strict UTF-8).
#include <nlohmann/json.hpp>

#include "kova/platform/devices/device_world.h"
#include "kova/platform/text.h"
#include "kova/json/json_within_nesting.h"

namespace kova::platform::pnp {

namespace {

using nlohmann::json;

// Turns the node list into JSON and back for the state file. Writing emits each field, with
// "package" present just for bound nodes; reading takes absent optional fields as their defaults
// but rejects the whole text on one wrong type, excess size or missing instance id. The small
// helpers share that rule: true for absent or valid, false for present but unusable. Nodes are
// collected in a local list and handed out at the end, so a caller gets a full list or an empty
// one.
constexpr std::size_t kMaxStateBytes = 4u << 20;
constexpr std::size_t kMaxNodes = 4096;
// Counted in UTF-8 bytes before conversion, not in UTF-16 units.
constexpr std::size_t kMaxText = 1024;

bool text16(const json& value, std::u16string& out) {
    // The type test must come first, since get_ref throws on a value that is not a string.
    if (!value.is_string()) return false;
    const std::string& utf8 = value.get_ref<const std::string&>();
    return utf8.size() <= kMaxText && utf8ToUtf16(utf8, out);
}

bool optionalText(const json& object, const char* key, std::u16string& out) {
    const auto it = object.find(key);
    // An absent key leaves `out` at the value the caller gave it.
    return it == object.end() || text16(*it, out);
}

bool optionalNumber(const json& object, const char* key, std::uint32_t& out) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    // The range is checked at 64 bits before narrowing: 4294967295 passes, while 4294967296 would
    // wrap to 0 and is refused. -1 and 1.0 fail the type test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return true;
}

bool optionalBool(const json& object, const char* key, bool& out) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

std::string utf8(const std::u16string& text) { return narrow(text); }

}  // namespace

std::string devicesText(const std::vector<DeviceNode>& nodes) {
    json list = json::array();
    for (const DeviceNode& n : nodes) {
        // Made an array explicitly: a default json value would be written as null when there are
        // no ids, and parseDevices refuses null here.
        json ids = json::array();
        for (const std::u16string& id : n.hardwareIds) ids.push_back(utf8(id));
        json extras = json::array();
        for (const ExtraChild& c : n.extraChildren) {
            extras.push_back({{"instanceId", utf8(c.instanceId)}, {"class", utf8(c.classGuid)}, {"started", c.started},
                              {"problem", c.problem}});
        }
        json node = {{"instanceId", utf8(n.instanceId)}, {"enumerator", utf8(n.enumerator)},
                     {"class", utf8(n.classGuid)},       {"hardwareIds", ids},
                     {"present", n.present},             {"status", n.status},
                     {"problem", n.problem},             {"driverVersionType", n.driverVersionType},
                     {"extraChildren", extras},          {"driverPid", n.driverPid},
                     {"driverStartTicks", n.driverStartTicks}};
        // The presence of "package" is itself the bound flag; no separate field is written, and
        // parseDevices sets `bound` from it.
        if (n.bound) {
            node["package"] = {{"publishedName", utf8(n.package.publishedName)},
                               {"driverDate", utf8(n.package.driverDate)},
                               {"driverVersion", utf8(n.package.driverVersion)},
                               {"service", utf8(n.package.service)},
                               {"loadedBuild", n.package.loadedBuild}};
        }
        list.push_back(std::move(node));
    }
    return json{{"nodes", list}}.dump(2) + "\n";
}

bool parseDevices(const std::string& text, std::vector<DeviceNode>& out) {
    out.clear();
    // Checked before parsing, so that oversized text costs no parse.
    if (text.size() > kMaxStateBytes) return false;
    const json root = kova::json::parseWithinNesting(text);
    // Malformed text arrives as a discarded value rather than an exception, and is refused along
    // with a root that is not an object.
    if (root.is_discarded() || !root.is_object()) return false;
    const auto list = root.find("nodes");
    if (list == root.end() || !list->is_array() || list->size() > kMaxNodes) return false;
    std::vector<DeviceNode> nodes;
    for (const json& item : *list) {
        if (!item.is_object()) return false;
        DeviceNode n;
        const auto id = item.find("instanceId");
        // The one required field of a node, and not empty, because lookups go by it. The end test
        // must precede the dereference.
        if (id == item.end() || !text16(*id, n.instanceId) || n.instanceId.empty()) return false;
        std::uint32_t pid = 0;
        if (!optionalText(item, "enumerator", n.enumerator) || !optionalText(item, "class", n.classGuid) ||
            !optionalBool(item, "present", n.present) || !optionalNumber(item, "status", n.status) ||
            !optionalNumber(item, "problem", n.problem) ||
            !optionalNumber(item, "driverVersionType", n.driverVersionType) || !optionalNumber(item, "driverPid", pid)) {
            return false;
        }
        // The mask drops the top bit so the value fits a non-negative int: 4294967295 becomes
        // 2147483647. A missing pid stays 0, which driverRuns takes as no driver.
        n.driverPid = static_cast<int>(pid & 0x7FFFFFFF);
        // Read apart from optionalNumber, whose 32-bit limit would refuse large tick counts.
        if (const auto ticks = item.find("driverStartTicks"); ticks != item.end()) {
            if (!ticks->is_number_unsigned()) return false;
            n.driverStartTicks = ticks->get<std::uint64_t>();
        }
        if (const auto ids = item.find("hardwareIds"); ids != item.end()) {
            // Each nested list has its own cap, as kMaxNodes bounds just the outer one.
            if (!ids->is_array() || ids->size() > 64) return false;
            for (const json& hw : *ids) {
                std::u16string entry;
                if (!text16(hw, entry)) return false;
                n.hardwareIds.push_back(std::move(entry));
            }
        }
        if (const auto extras = item.find("extraChildren"); extras != item.end()) {
            if (!extras->is_array() || extras->size() > 256) return false;
            for (const json& e : *extras) {
                ExtraChild c;
                if (!e.is_object()) return false;
                const auto cid = e.find("instanceId");
                // Extra children follow the node's rule: a non-empty id is required, the rest may
                // be absent. One bad child rejects the whole state.
                if (cid == e.end() || !text16(*cid, c.instanceId) || c.instanceId.empty() ||
                    !optionalText(e, "class", c.classGuid) || !optionalBool(e, "started", c.started) ||
                    !optionalNumber(e, "problem", c.problem)) {
                    return false;
                }
                n.extraChildren.push_back(std::move(c));
            }
        }
        if (const auto package = item.find("package"); package != item.end()) {
            if (!package->is_object()) return false;
            // Even an empty object makes the node bound; its absent fields keep their defaults.
            n.bound = true;
            if (!optionalText(*package, "publishedName", n.package.publishedName) ||
                !optionalText(*package, "driverDate", n.package.driverDate) ||
                !optionalText(*package, "driverVersion", n.package.driverVersion) ||
                !optionalText(*package, "service", n.package.service) ||
                !optionalNumber(*package, "loadedBuild", n.package.loadedBuild)) {
                return false;
            }
        }
        nodes.push_back(std::move(n));
    }
    // Reached after every node has passed; earlier returns leave `out` empty from the clear at the
    // top.
    out = std::move(nodes);
    return true;
}

}  // namespace kova::platform::pnp
