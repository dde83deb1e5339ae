// The live session as a manifest: captured under the engine lock, saved to the manifest
// file, and handed out as read back from that file.
#include <algorithm>
#include <mutex>
#include <tuple>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/engine_seams.h"
#include "engine/core/save_restore/session_state.h"
#include "engine/process/engine_log.h"
#include "engine/process/plugin_paths.h"
#include "engine/process/manifest/session_manifest.h"
#include "engine/process/manifest/snapshot_param_sanitizer.h"

namespace kova {

namespace {

// One object, built on first use, serves all records, so whatever it keeps carries over from one
// plugin's record to the next.
SnapshotParamSanitizer& paramSanitizer() {
    static SnapshotParamSanitizer sanitizer;
    return sanitizer;
}

// Only the two channel kinds are stored by number; another kind, AppCable included, is saved as 0.
std::uint8_t savedTopology(CableKind kind) {
    return kind == CableKind::MidiChannel || kind == CableKind::InputChannel ? static_cast<std::uint8_t>(kind) : 0;
}

// Reads plain fields next to the atomics, so it relies on the engine lock that
// captureSessionSnapshot holds around it.
SessionManifestCable cableRecord(Engine::Impl& s, std::uint32_t c) {
    SessionManifestCable cable;
    cable.index = c;
    cable.topology = savedTopology(s.cableKind[c].load());
    cable.gain = s.cableGain[c].load();
    cable.muted = s.cableMuted[c].load();
    cable.midiDevice = s.midiDeviceIndex[c];
    cable.midiDeviceName = s.midiDeviceName[c];
    cable.midiDeviceInterface = s.midiDeviceInterface[c];
    cable.midiFilter = s.midiChannelFilter[c];
    // An instrument that was asked for but could not load is saved again, not the stand-in
    // that plays meanwhile.
    const bool remembered = !s.rememberedInstrumentFormat[c].empty();
    // One test decides all three fields, so format, path and class always describe the same
    // instrument. With "vst3" remembered and "builtin" live, the vst3 entry is saved with its own
    // path and class.
    cable.instrumentFormat = remembered ? s.rememberedInstrumentFormat[c] : s.liveInstrumentFormat[c];
    cable.instrumentPath = remembered ? s.rememberedInstrumentPath[c] : s.liveInstrumentPath[c];
    cable.instrumentClassUid = remembered ? s.rememberedInstrumentClassUid[c] : s.liveInstrumentClassUid[c];
    cable.instrumentEnabled = s.instrumentEnabled[c];
    cable.inputDevice = toUtf8(s.inputDeviceId[c]);
    return cable;
}

// A bus id that has no savable index gives a negative number, which must not reach the array; such
// a bus is saved without a device.
std::string busOutputDevice(Engine::Impl& s, std::string_view busId) {
    const std::int32_t bus = savableBusIndex(busId);
    return bus < 0 ? std::string() : toUtf8(s.busOutputs[bus].deviceId);
}

// Locks mixMutex itself. That mutex is not recursive, so the caller must have let go of it, which
// is why captureSessionSnapshot closes its own mix scope first.
void appendMix(Engine::Impl& s, SessionManifest& out) {
    std::lock_guard<std::mutex> lock(s.mixMutex);
    for (const auto& [id, bus] : s.buses) {
        out.buses.push_back(SessionManifestBus{id, bus.gain, bus.muted, busOutputDevice(s, id), bus.gainSet});
    }
    // A bus can have an output device without an entry in s.buses. This second pass saves the
    // device with gain 1, unmuted, and gainSet false so that the 1 does not count as a chosen
    // gain.
    for (std::uint32_t b = 0; b < kBuses; ++b) {
        if (s.busOutputs[b].deviceId.empty()) continue;
        const std::string id = busIdForIndex(b);
        // Looks through what the first pass wrote, so a bus with both an entry and a device is
        // saved once.
        const bool recorded = std::any_of(out.buses.begin(), out.buses.end(),
                                          [&](const SessionManifestBus& bus) { return bus.id == id; });
        if (!recorded) out.buses.push_back(SessionManifestBus{id, 1.0f, false, toUtf8(s.busOutputs[b].deviceId), false});
    }
    for (std::uint32_t c = 0; c < kCables; ++c) {
        for (const CableSend& send : s.cableSends[c]) {
            out.sends.push_back(SessionManifestSend{c, send.busId, send.gain, send.baseMuted});
        }
    }
}

void appendChain(Engine::Impl& s, std::uint32_t c, SessionManifest& out) {
    PluginChain* chain = s.chains[c].get();
    if (chain == nullptr) return;
    // Positions count the saved entries only: a skipped slot must not leave a gap, which
    // the manifest rules refuse and which would make every later save fail.
    std::uint32_t position = 0;
    for (const auto& slot : chain->slots) {
        if (!slot || !slot->plugin) continue;
        SessionSlotFields fields{c, position, slot->instanceId, slot->enabled, slot->legacyStateSourceVersion,
                                 slot->legacyStatePosition, slot->legacyStateIdentity};
        SessionManifestPlugin record;
        if (!sessionPluginRecord(fields, *slot->plugin, record)) continue;
        // Reached only for an accepted record. With slots A, an empty one and B, A is saved at 0
        // and B at 1; a plugin without a type id uses up no position either.
        ++position;
        out.plugins.push_back(std::move(record));
    }
}

}  // namespace

// The record is built in a local and moved to `out` at the end, so a refusal leaves `out` as it
// was.
bool sessionPluginRecord(const SessionSlotFields& slot, PluginBase& plugin, SessionManifestPlugin& out) {
    const char* typeId = plugin.typeId();
    if (typeId == nullptr || *typeId == '\0') return false;
    SessionManifestPlugin record;
    record.cable = slot.cable;
    record.position = slot.position;
    record.instanceId = slot.instanceId;
    record.identity = typeId;
    // Constructing a std::string from a null pointer is undefined, so a null format or path
    // becomes an empty text.
    record.format = plugin.format() != nullptr ? plugin.format() : "";
    record.path = plugin.path() != nullptr ? plugin.path() : "";
    // Both fields are cleared together. makeRestoredEffect takes an empty format as a built-in
    // effect, so such an entry is later looked up in the plugin registry by identity and becomes a
    // placeholder if the registry does not know it.
    if (record.path.empty() || !pluginPathMatchesFormat(record.format, record.path)) {
        record.format.clear();
        record.path.clear();
    }
    record.enabled = slot.enabled;
    if (slot.legacySourceVersion != 0) {
        record.hasLegacyState = true;
        record.legacyStateSourceVersion = slot.legacySourceVersion;
        record.legacyStatePosition = slot.legacyPosition;
        record.legacyStateIdentity = slot.legacyIdentity;
    }
    for (std::uint32_t i = 0; i < plugin.numParameters(); ++i) {
        const PluginParam* param = plugin.parameter(i);
        // applySavedParameters finds parameters by id, so one without an id could not be given its
        // value again.
        if (param == nullptr || param->id == nullptr || *param->id == '\0') continue;
        record.params.push_back(SessionManifestParam{param->id, param->value});
    }
    // Has to come after the loop, since it works on the collected parameters.
    paramSanitizer().sanitize(record);
    out = std::move(record);
    return true;
}

namespace {

// Fewer bytes than the parameter records take once written: each is at least
// {"kind":"param","cable":0,"position":0,"id":"","value":0}\n around its id. A session far
// past the limit is refused without writing it out.
std::size_t paramRecordsBytesAtLeast(const SessionManifest& manifest) {
    // The sample line above is 58 bytes with its newline, so 56 stays below it and the sum remains
    // a lower bound. A thousand parameters with ten-byte ids count as 66,000 bytes.
    constexpr std::size_t kParamRecordFixedBytes = 56;
    std::size_t bytes = 0;
    // find gives npos, the largest size, when an id has no NUL, so the minimum is then the full
    // length. An id of five bytes with a NUL at index 2 counts as 2.
    for (const SessionManifestPlugin& plugin : manifest.plugins) {
        for (const SessionManifestParam& param : plugin.params) {
            // The writer ends a text at its first NUL byte.
            bytes += kParamRecordFixedBytes + std::min(param.id.size(), param.id.find('\0'));
        }
    }
    return bytes;
}

}  // namespace

// A dry run: it edits a fresh snapshot and checks it, and neither the live chain nor the manifest
// file is touched.
bool sessionSavesWithChain(Engine::Impl* impl, std::uint32_t cable, std::vector<SessionManifestPlugin> records,
                           std::string* error) {
    SessionManifest manifest;
    if (!captureSessionSnapshot(impl, manifest)) {
        if (error != nullptr) *error = "engine is not initialized";
        return false;
    }
    // The cable's own records are all taken out before the new ones go in. The new records must
    // already carry the right cable and position, as neither is set here.
    std::erase_if(manifest.plugins, [&](const SessionManifestPlugin& plugin) { return plugin.cable == cable; });
    for (SessionManifestPlugin& record : records) manifest.plugins.push_back(std::move(record));
    std::string reason;
    if (!validateSessionManifest(manifest, &reason)) {
        if (error != nullptr) *error = reason;
        return false;
    }
    // The cheap lower bound is tested first, and || stops there when it is over the limit, so the
    // full text is built only for a session that might fit.
    if (paramRecordsBytesAtLeast(manifest) > kManifestMaxBytes ||
        serializeSessionManifest(manifest).size() > kManifestMaxBytes) {
        if (error != nullptr) *error = "the session would exceed the manifest's 8 MiB";
        return false;
    }
    return true;
}

bool captureSessionSnapshot(Engine::Impl* impl, SessionManifest& out) {
    if (impl == nullptr) return false;
    Engine::Impl& s = *impl;
    SessionManifest manifest;
    // Lock order is engineMutex, then mixMutex. engineMutex is recursive, so saveSessionManifest
    // can call this while already holding it.
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    {
        std::lock_guard<std::mutex> mix(s.mixMutex);
        manifest.monitorBus = s.selectedMonitorBus;
    }
    manifest.cables.reserve(kCables);
    for (std::uint32_t c = 0; c < kCables; ++c) manifest.cables.push_back(cableRecord(s, c));
    appendMix(s, manifest);
    // Sorting makes the saved order independent of the container and of the two passes in
    // appendMix, so an unchanged session gives the same lists.
    std::sort(manifest.buses.begin(), manifest.buses.end(),
              [](const SessionManifestBus& a, const SessionManifestBus& b) { return a.id < b.id; });
    std::sort(manifest.sends.begin(), manifest.sends.end(), [](const SessionManifestSend& a, const SessionManifestSend& b) {
        return std::tie(a.cable, a.busId) < std::tie(b.cable, b.busId);
    });
    for (std::uint32_t c = 0; c < kCables; ++c) appendChain(s, c, manifest);
    // `out` is replaced only here, when the snapshot is complete.
    out = std::move(manifest);
    return true;
}

bool saveSessionManifest(Engine::Impl* impl) {
    if (impl == nullptr) return false;
    const std::u16string path = sessionManifestPath();
    if (path.empty()) return false;
    // Held over the capture and the write together, so that of two saves at once the older
    // snapshot cannot overwrite the newer one.
    std::lock_guard<std::recursive_mutex> lock(impl->engineMutex);
    SessionManifest manifest;
    if (!captureSessionSnapshot(impl, manifest)) return false;
    std::string error;
    if (!saveSessionManifest(path, manifest, &error)) {
        logNarrow("[Engine] Session manifest save failed: %hs\n", error.c_str());
        return false;
    }
    return true;
}

bool Engine::captureSessionSnapshot(SessionManifest* out) {
    if (impl_ == nullptr || out == nullptr) return false;
    // The qualifier reaches the free function; without it the name would find this member first.
    return kova::captureSessionSnapshot(impl_, *out);
}

bool Engine::saveSessionManifest() { return kova::saveSessionManifest(impl_); }

bool Engine::exportSessionSnapshot(SessionManifest* out, std::string* error) {
    std::string scratch;
    // Lets the code below write its reason without testing for null each time. The text is cleared
    // at the start, so it is empty after a success.
    std::string& text = error != nullptr ? *error : scratch;
    text.clear();
    if (impl_ == nullptr) {
        text = kEngineNotInitialized;
        return false;
    }
    // The session is written and then read back, so the caller receives what the manifest file
    // yields, not the state in memory.
    if (!saveSessionManifest()) {
        text = "could not commit the live session snapshot";
        return false;
    }
    const std::u16string path = sessionManifestPath();
    if (path.empty()) {
        text = "session manifest path is unavailable";
        return false;
    }
    SessionManifest loaded;
    std::string loadError;
    // Anything but Loaded is a failure here, since a file has just been written. The loader's own
    // text is preferred when it gives one.
    if (loadSessionManifest(path, loaded, &loadError) != ManifestLoadStatus::Loaded) {
        text = loadError.empty() ? "committed session snapshot could not be validated" : loadError;
        return false;
    }
    // A null `out` is allowed; the call then only saves the session and checks that the file
    // loads.
    if (out != nullptr) *out = std::move(loaded);
    return true;
}

}  // namespace kova
