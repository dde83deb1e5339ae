// The saved mix session, "engine_session.ndjson": its records, the checked line format
// with its closing checksum, the rules every saved or loaded manifest meets, and the
// reader and writer with the ".bak" of the previous good file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/effects/session_manifest_plugin.h"
#include "engine/process/persistence/json.h"

namespace kova {

struct SessionManifestCable {
    std::uint32_t index = 0;
    std::uint8_t topology = 0;  // CableKind: 0 application cable, 1 MIDI channel, 2 input channel
    float gain = 1.0f;
    bool muted = true;
    std::int32_t midiDevice = -1;
    std::int32_t midiFilter = -1;
    std::string instrumentFormat;
    std::string instrumentPath;
    bool instrumentEnabled = true;
    std::string inputDevice;
    std::string instrumentClassUid;
    std::string midiDeviceName;
    std::string midiDeviceInterface;
};

struct SessionManifestBus {
    std::string id;
    float gain = 1.0f;
    bool muted = false;
    std::string outputDevice;
    bool gainSet = true;
};

struct SessionManifestSend {
    std::uint32_t cable = 0;
    std::string busId;
    float gain = 1.0f;
    bool muted = false;
};

struct SessionManifest {
    std::uint32_t version = 5;
    std::int32_t monitorBus = 0;
    std::vector<SessionManifestCable> cables;
    std::vector<SessionManifestBus> buses;
    std::vector<SessionManifestSend> sends;
    std::vector<SessionManifestPlugin> plugins;
};

enum class ManifestLoadStatus : std::uint32_t { Loaded = 0, Missing = 1, Invalid = 2, Unreadable = 3 };

inline constexpr std::size_t kManifestMaxBytes = 8388608;
inline constexpr std::size_t kManifestMaxLines = 4097122;
inline constexpr std::uint32_t kManifestVersion = 5;
inline constexpr std::size_t kManifestMaxParams = 4096;
inline constexpr float kManifestParamLimit = 1e9f;
inline constexpr std::size_t kManifestMaxParamIdBytes = 1024;
inline constexpr std::size_t kManifestMaxPathBytes = 32768;       // paths and device texts
inline constexpr std::size_t kManifestMaxIdentityBytes = 262144;  // type and class ids

// --- rules and legacy instance ids ---
bool validateSessionManifest(const SessionManifest& manifest, std::string* error);
bool parseBusId(std::string_view text, std::uint32_t* index);
bool isValidManifestGain(float gain);
std::string legacyInstanceKey(std::uint32_t sourceVersion, std::uint32_t cable, std::uint32_t position,
                              std::string_view identity);
std::string migrateLegacyInstanceId(std::uint32_t sourceVersion, std::uint32_t cable, std::uint32_t position,
                                    std::string_view identity);
std::string toHex64(std::uint64_t value);

// --- line format ---
std::string serializeSessionManifest(const SessionManifest& manifest);
// Parses, upgrades and validates the bytes of one file. `manifest` is replaced only on
// success; `error` receives the first refusal's text.
bool parseSessionManifestText(std::string_view text, SessionManifest& manifest, std::string* error);
std::uint64_t manifestChecksum(std::string_view bytes);

// One record's members, looked up by their raw key.
const std::string* findManifestField(const std::vector<JsonMember>& record, std::string_view key);
bool readManifestString(const std::vector<JsonMember>& record, std::string_view key, std::string& output,
                        std::size_t maxBytes);
bool readManifestInt(const std::vector<JsonMember>& record, std::string_view key, std::int32_t& output);
bool readManifestFloat(const std::vector<JsonMember>& record, std::string_view key, float& output);

// --- files ---
std::u16string sessionManifestPath();
ManifestLoadStatus parseSessionManifest(const std::u16string& path, SessionManifest& manifest, std::string* error,
                                        std::string* fileText);
ManifestLoadStatus loadSessionManifest(const std::u16string& path, SessionManifest& manifest, std::string* error);
bool saveSessionManifest(const std::u16string& path, const SessionManifest& manifest, std::string* error);

}  // namespace kova
