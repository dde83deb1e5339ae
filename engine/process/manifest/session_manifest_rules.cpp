/*
 * Decides whether a session manifest is acceptable and builds the ids given to plugins from older
 * manifest versions. validateSessionManifest checks cables, buses, sends and plugins in that order
 * and stops at the first failure with a fixed text. The order matters because sends are checked
 * against the buses already seen. The plugin checks share sets that gather slots and instance ids
 * across records, and a final pass uses the slots to find gaps. A migrated plugin is checked by
 * computing its id again from the stored migration fields.
 */
#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "engine/process/persistence/fnv1a64.h"
#include "engine/process/plugin_paths.h"
#include "engine/process/manifest/session_manifest.h"
#include "engine/process/persistence/sha256_chunks.h"
#include "engine/process/persistence/string_view_index.h"

namespace kova {

namespace {

// The limits fit together: 10 cables with 10 buses give 100 sends, and 10 cables with 100
// positions give 1000 plugins. Arrays below are sized by the cable and bus limits, so an index
// must be checked before it is used.
constexpr std::size_t kMaxCables = 10;
constexpr std::size_t kMaxBuses = 10;
constexpr std::size_t kMaxSends = 100;
constexpr std::size_t kMaxPlugins = 1000;
constexpr std::uint32_t kMaxPositions = 100;
constexpr std::size_t kMaxDeviceText = kManifestMaxPathBytes;
constexpr std::size_t kMaxIdentity = kManifestMaxIdentityBytes;
constexpr std::size_t kMaxFormat = 16;

// Returns false so that a check can report its text and leave in one statement; `error` may be
// null.
bool fail(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
    return false;
}

// Checks each field by itself. Both MIDI numbers also accept -1 below their normal ranges, 0 to
// 65535 for the device and 0 to 15 for the filter.
bool cableFieldsValid(const SessionManifestCable& cable) {
    return cable.topology <= 2 && isValidManifestGain(cable.gain) && cable.midiDevice >= -1 &&
           cable.midiDevice <= 65535 && lengthAgainstLimit(cable.midiDeviceName) <= kMaxDeviceText &&
           lengthAgainstLimit(cable.midiDeviceInterface) <= kMaxDeviceText && cable.midiFilter >= -1 && cable.midiFilter <= 15 &&
           lengthAgainstLimit(cable.instrumentFormat) <= kMaxFormat && lengthAgainstLimit(cable.instrumentPath) <= kMaxDeviceText &&
           lengthAgainstLimit(cable.instrumentClassUid) <= kMaxIdentity && lengthAgainstLimit(cable.inputDevice) <= kMaxDeviceText;
}

// Returns null when the instrument is acceptable, otherwise a fixed text. It is asked only for
// topology 1, so other cables may have an empty format.
const char* midiInstrumentError(const SessionManifestCable& cable) {
    const std::string& format = cable.instrumentFormat;
    if (format != "builtin" && format != "vst3" && format != "clap") return "invalid MIDI instrument format";
    if (format != "builtin" && cable.instrumentPath.empty()) return "external MIDI instrument has no path";
    // The path rule flips with the format: "builtin" must have no path, while "vst3" and "clap"
    // need one that fits the format.
    if (format == "builtin" ? !cable.instrumentPath.empty()
                            : !pluginPathMatchesFormat(format, cable.instrumentPath)) {
        return "invalid MIDI instrument path";
    }
    return nullptr;
}

// Returns null when the record is acceptable. The caller must pass the same `slots` and
// `instanceIds` for all plugins of one manifest, as duplicates are found only through them.
const char* pluginError(const SessionManifestPlugin& plugin, std::set<std::pair<std::uint32_t, std::uint32_t>>& slots,
                        std::set<std::string> (&instanceIds)[kMaxCables]) {
    // The cable range is tested first because the cable number indexes `instanceIds` just below.
    if (plugin.cable >= kMaxCables || plugin.position >= kMaxPositions || !isValidParameterId(plugin.instanceId) ||
        plugin.identity.empty() || lengthAgainstLimit(plugin.identity) > kMaxIdentity || lengthAgainstLimit(plugin.path) > kMaxDeviceText ||
        slots.count({plugin.cable, plugin.position}) != 0 || plugin.params.size() > kManifestMaxParams) {
        return "invalid or duplicate plugin record";
    }
    // Ids are kept per cable, so two cables may use the same instance id.
    if (!instanceIds[plugin.cable].insert(plugin.instanceId).second) return "duplicate plugin instance id";
    // Format and path must be both empty or both set; a format without a path is refused, and so
    // is the reverse.
    if ((!plugin.format.empty() && plugin.format != "vst3" && plugin.format != "clap") ||
        plugin.format.empty() != plugin.path.empty()) {
        return "invalid external plugin identity";
    }
    if (!plugin.path.empty() && !pluginPathMatchesFormat(plugin.format, plugin.path)) {
        return "invalid external plugin path";
    }
    // The id must equal the one computed again from the marker. The stored legacy position goes
    // into it, not the present one, so a plugin may change position and stay valid, but the cable
    // must be the same. Source versions end at 4, just below the current version 5. Without the
    // marker all three legacy fields must be at their empty values.
    if (plugin.hasLegacyState) {
        if (plugin.legacyStateSourceVersion < 1 || plugin.legacyStateSourceVersion > 4 ||
            plugin.legacyStatePosition >= kMaxPositions || plugin.legacyStateIdentity.empty() ||
            lengthAgainstLimit(plugin.legacyStateIdentity) > kMaxIdentity ||
            plugin.instanceId != migrateLegacyInstanceId(plugin.legacyStateSourceVersion, plugin.cable,
                                                         plugin.legacyStatePosition, plugin.legacyStateIdentity)) {
            return "invalid legacy plugin-state migration marker";
        }
    } else if (plugin.legacyStateSourceVersion != 0 || plugin.legacyStatePosition != 0 ||
               !plugin.legacyStateIdentity.empty()) {
        return "orphaned legacy plugin-state migration fields";
    }
    StringViewIndex paramIds(plugin.params.size());
    for (const SessionManifestParam& param : plugin.params) {
        // The finite test is needed beside the range: NaN compares false with both limits and
        // would pass them. The insert is what finds a repeated id.
        if (param.id.empty() || lengthAgainstLimit(param.id) > kManifestMaxParamIdBytes || !std::isfinite(param.value) ||
            param.value < -kManifestParamLimit || param.value > kManifestParamLimit ||
            !paramIds.insert(param.id)) {
            return "invalid or duplicate plugin parameter";
        }
    }
    slots.insert({plugin.cable, plugin.position});
    return nullptr;
}

}  // namespace

// Accepts "bus-" and one or two digits with a value from 0 to 9: "bus-7" and "bus-07" both give 7,
// "bus-10" is refused. `index` may be null and is written only on success.
bool parseBusId(std::string_view text, std::uint32_t* index) {
    if ((text.size() != 5 && text.size() != 6) || text.substr(0, 4) != "bus-") return false;
    std::uint32_t value = 0;
    for (char c : text.substr(4)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value >= 10) return false;
    if (index != nullptr) *index = value;
    return true;
}

// The range is 0 to 16 with both ends allowed; NaN and negative gains are refused.
bool isValidManifestGain(float gain) { return std::isfinite(gain) && gain >= 0.0f && gain <= 16.0f; }

// Always 16 digits, padded with zeros, plus the NUL: 255 gives "00000000000000ff".
std::string toHex64(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Version 3, cable 2 and position 5 give "legacy-v3-c2-p5-" and 16 hex digits. The hash starts
// over "3|2|5|" and is carried on over the identity.
std::string legacyInstanceKey(std::uint32_t sourceVersion, std::uint32_t cable, std::uint32_t position,
                              std::string_view identity) {
    const std::string numbers =
        std::to_string(sourceVersion) + "|" + std::to_string(cable) + "|" + std::to_string(position) + "|";
    const std::uint64_t hash = fnv1a64Update(fnv1a64(numbers), identity);
    return "legacy-v" + std::to_string(sourceVersion) + "-c" + std::to_string(cable) + "-p" +
           std::to_string(position) + "-" + toHex64(hash);
}

// Hashes a fixed tag, three numbers of fixed width, and the identity preceded by its length, so no
// two different inputs form the same byte sequence. The id is "legacy-" and the first 24 digest
// bytes in hex. Changing the tag, the order or a width changes the ids, and pluginError would then
// refuse manifests that carry a migration marker. An empty identity or a failed hash gives an
// empty string.
std::string migrateLegacyInstanceId(std::uint32_t sourceVersion, std::uint32_t cable, std::uint32_t position,
                                    std::string_view identity) {
    if (identity.empty() || identity.size() > 0xFFFFFFFFull) return {};
    static constexpr std::string_view kTag = "KOVA.plugin-instance.legacy-migration.sha256.v1";
    const std::string version = bigEndian32(sourceVersion);
    const std::string cableBytes = bigEndian32(cable);
    const std::string positionBytes = bigEndian32(position);
    const std::string length = bigEndian64(identity.size());
    // These are views, so the number strings are held in named locals that live until the hash is
    // done.
    const std::string_view chunks[] = {kTag, version, cableBytes, positionBytes, length, identity};
    Sha256Digest digest{};
    if (!sha256Chunks(chunks, std::size(chunks), digest)) return {};
    return "legacy-" + lowerHex(digest.data(), 24);
}

bool validateSessionManifest(const SessionManifest& manifest, std::string* error) {
    if (manifest.version != kManifestVersion) return fail(error, "unsupported manifest version");
    if (manifest.monitorBus < -1 || manifest.monitorBus > 9) return fail(error, "monitor bus is out of range");
    if (manifest.cables.size() > kMaxCables || manifest.buses.size() > kMaxBuses ||
        manifest.sends.size() > kMaxSends || manifest.plugins.size() > kMaxPlugins) {
        return fail(error, "manifest contains too many records");
    }
    bool cableSeen[kMaxCables] = {};
    for (const SessionManifestCable& cable : manifest.cables) {
        // The range test must stay in front of the array lookup, which is skipped for an index of
        // 10 or more.
        if (cable.index >= kMaxCables || cableSeen[cable.index] || !cableFieldsValid(cable)) {
            return fail(error, "invalid or duplicate cable record");
        }
        cableSeen[cable.index] = true;
        if (cable.topology == 1) {
            if (const char* text = midiInstrumentError(cable)) return fail(error, text);
        }
    }
    bool busSeen[kMaxBuses] = {};
    for (const SessionManifestBus& bus : manifest.buses) {
        std::uint32_t index = 0;
        // parseBusId fills `index` before it is used for the lookup. Duplicates go by number, so
        // "bus-7" and "bus-07" are the same bus here.
        if (!parseBusId(bus.id, &index) || busSeen[index] || !isValidManifestGain(bus.gain) ||
            lengthAgainstLimit(bus.outputDevice) > kMaxDeviceText) {
            return fail(error, "invalid or duplicate bus record");
        }
        busSeen[index] = true;
    }
    std::set<std::string> sendPairs;
    for (const SessionManifestSend& send : manifest.sends) {
        std::uint32_t index = 0;
        // The bus must have a record in this manifest, while the cable number only has to be in
        // range.
        if (send.cable >= kMaxCables || !parseBusId(send.busId, &index) || !busSeen[index] ||
            !isValidManifestGain(send.gain) || !sendPairs.insert(std::to_string(send.cable) + "|" + send.busId).second) {
            return fail(error, "invalid or duplicate send record");
        }
    }
    std::set<std::pair<std::uint32_t, std::uint32_t>> slots;
    std::set<std::string> instanceIds[kMaxCables];
    std::uint32_t pluginCount[kMaxCables] = {};
    for (const SessionManifestPlugin& plugin : manifest.plugins) {
        if (const char* text = pluginError(plugin, slots, instanceIds)) return fail(error, text);
        ++pluginCount[plugin.cable];
    }
    // Slots are distinct by now, so n plugins on a cable are contiguous exactly when positions 0
    // to n-1 all exist. Positions 0, 1 and 3 count three and fail at 2. The order of the records
    // does not matter.
    for (std::uint32_t cable = 0; cable < kMaxCables; ++cable) {
        for (std::uint32_t position = 0; position < pluginCount[cable]; ++position) {
            if (slots.count({cable, position}) == 0) return fail(error, "plugin positions are not contiguous");
        }
    }
    return true;
}

}  // namespace kova
