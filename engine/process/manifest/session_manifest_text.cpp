/*
 * Turns a session manifest into text with one JSON object per line, and reads such text back.
 * Writing emits a header, then cables, buses, sends and plugins with their parameters, and last a
 * checksum over all the bytes before it. Parsing splits the text into lines and hands each record
 * to one ManifestReader, which fills a local manifest and remembers the header's version, because
 * that decides which fields are required. Version, checksum, id upgrade and validation follow in
 * that order, and only then is the caller's manifest replaced.
 */
#include <algorithm>
#include <cfloat>
#include <charconv>
#include <map>
#include <utility>

#include "engine/process/persistence/fnv1a64.h"
#include "engine/process/manifest/session_manifest.h"

namespace kova {

namespace {

// Nine significant decimal digits are enough to tell any two 32-bit floats apart.
constexpr int kFloatDigits = 9;
// These four limits are applied when reading, after JSON decoding; the write helpers below do not
// check them.
constexpr std::size_t kMaxKindBytes = 16;
constexpr std::size_t kMaxFormatText = 16;
constexpr std::size_t kMaxBusId = 16;
constexpr std::size_t kMaxInstanceId = 64;

void writeFloat(JsonWriter& writer, const char* key, float value) {
    writer.key(key);
    writer.number(value, kFloatDigits, 0.0f);
}

void writeText(JsonWriter& writer, const char* key, const std::string& value) {
    writer.key(key);
    writer.string(value);
}

void writeBool(JsonWriter& writer, const char* key, bool value) {
    writer.key(key);
    writer.boolean(value);
}

void writeUnsigned(JsonWriter& writer, const char* key, std::uint64_t value) {
    writer.key(key);
    writer.uint64(value);
}

void writeSigned(JsonWriter& writer, const char* key, std::int64_t value) {
    writer.key(key);
    writer.int64(value);
}

// Puts "kind" first in each line for readability only: the reader finds fields by key, so their
// order carries no meaning.
void beginRecord(JsonWriter& writer, const char* kind) {
    writer.beginObject();
    writeText(writer, "kind", kind);
}

// Closes the object by hand so that the line feed lands right after the brace. Clearing needComma
// lets the next record start without a leading comma.
void endRecord(JsonWriter& writer) {
    writer.out += "}\n";
    writer.needComma = false;
}

// Writes the fields of every supported version unconditionally, since the reader refuses a cable
// that lacks a field its header version requires.
void writeCable(JsonWriter& w, const SessionManifestCable& cable) {
    beginRecord(w, "cable");
    writeUnsigned(w, "index", cable.index);
    writeUnsigned(w, "topology", cable.topology);
    writeFloat(w, "gain", cable.gain);
    writeBool(w, "muted", cable.muted);
    writeSigned(w, "midiDevice", cable.midiDevice);
    writeText(w, "midiDeviceName", cable.midiDeviceName);
    writeText(w, "midiDeviceInterface", cable.midiDeviceInterface);
    writeSigned(w, "midiFilter", cable.midiFilter);
    writeText(w, "instrumentFormat", cable.instrumentFormat);
    writeText(w, "instrumentPath", cable.instrumentPath);
    writeText(w, "instrumentClassUid", cable.instrumentClassUid);
    writeBool(w, "instrumentEnabled", cable.instrumentEnabled);
    writeText(w, "inputDevice", cable.inputDevice);
    endRecord(w);
}

// Parameters are not nested in the plugin's object but follow as records of their own, tied to it
// by cable and position. The plugin line has to come first, because the reader refuses a parameter
// whose plugin it has not met.
void writePlugin(JsonWriter& w, const SessionManifestPlugin& plugin) {
    beginRecord(w, "plugin");
    writeUnsigned(w, "cable", plugin.cable);
    writeUnsigned(w, "position", plugin.position);
    writeText(w, "instanceId", plugin.instanceId);
    writeText(w, "identity", plugin.identity);
    writeText(w, "format", plugin.format);
    writeText(w, "path", plugin.path);
    writeBool(w, "enabled", plugin.enabled);
    // The three legacy fields go out together or not at all; the reader treats one or two of them
    // as an error.
    if (plugin.hasLegacyState) {
        writeUnsigned(w, "legacyStateSourceVersion", plugin.legacyStateSourceVersion);
        writeUnsigned(w, "legacyStatePosition", plugin.legacyStatePosition);
        writeText(w, "legacyStateIdentity", plugin.legacyStateIdentity);
    }
    endRecord(w);
    for (const SessionManifestParam& param : plugin.params) {
        beginRecord(w, "param");
        writeUnsigned(w, "cable", plugin.cable);
        writeUnsigned(w, "position", plugin.position);
        writeText(w, "id", param.id);
        writeFloat(w, "value", param.value);
        endRecord(w);
    }
}

using Record = std::vector<JsonMember>;

// Compares the raw JSON token, so just the bare words true and false pass. A missing key or a
// number such as 1 gives false and leaves output alone.
bool readBool(const Record& record, std::string_view key, bool& output) {
    const std::string* raw = findManifestField(record, key);
    if (raw == nullptr) return false;
    if (*raw == "true") {
        output = true;
        return true;
    }
    if (*raw == "false") {
        output = false;
        return true;
    }
    return false;
}

// Goes through a signed 32-bit read, so the accepted range is 0 to 2147483647; output is written
// only on success.
bool readNonNegative(const Record& record, std::string_view key, std::uint32_t& output) {
    std::int32_t value = 0;
    if (!readManifestInt(record, key, value) || value < 0) return false;
    output = static_cast<std::uint32_t>(value);
    return true;
}

// Reads one record type; `version` decides which fields the file carries.
class ManifestReader {
public:
    // Keeps a reference, so the manifest must outlive the reader. Records are added as they
    // arrive, which means a refused text leaves that manifest partly filled.
    explicit ManifestReader(SessionManifest& out) : out_(out) {}

    // Returns nullptr when the record was taken, otherwise a literal saying why not. The
    // "checksum" kind is not known here: the parse loop has to handle it before calling.
    const char* record(const Record& record, const std::string& kind, bool first) {
        if (kind == "header") return header(record, first);
        if (kind == "cable") return cable(record);
        if (kind == "bus") return bus(record);
        if (kind == "send") return send(record);
        if (kind == "plugin") return plugin(record);
        if (kind == "param") return param(record);
        return "unknown session manifest record";
    }

    bool hasHeader() const { return headerSeen_; }
    std::int32_t version() const { return version_; }

private:
    // The header must be the first line, since later records are read according to its version.
    // Version 0 and versions that are too new pass here and are refused once all lines have been
    // read.
    const char* header(const Record& record, bool first) {
        if (!first || headerSeen_) return "invalid session manifest header";
        std::int32_t version = 0;
        std::int32_t monitorBus = 0;
        if (!readManifestInt(record, "version", version) || version < 0 ||
            !readManifestInt(record, "monitorBus", monitorBus)) {
            return "invalid session manifest header";
        }
        headerSeen_ = true;
        version_ = version;
        out_.monitorBus = monitorBus;
        return nullptr;
    }

    const char* cable(const Record& r) {
        SessionManifestCable cable;
        std::int32_t topology = 0;
        // The chain stops at the first missing or malformed field. Topology is read as a full int
        // and checked against 0 to 2 first, because narrowing straight to a byte would turn 256
        // into a valid-looking 0.
        bool ok = readNonNegative(r, "index", cable.index) && readManifestInt(r, "topology", topology) &&
                  topology >= 0 && topology <= 2 && readManifestFloat(r, "gain", cable.gain) &&
                  readBool(r, "muted", cable.muted) && readManifestInt(r, "midiDevice", cable.midiDevice) &&
                  readManifestInt(r, "midiFilter", cable.midiFilter) &&
                  readManifestString(r, "instrumentFormat", cable.instrumentFormat, kMaxFormatText) &&
                  readManifestString(r, "instrumentPath", cable.instrumentPath, kManifestMaxPathBytes) &&
                  readBool(r, "instrumentEnabled", cable.instrumentEnabled) &&
                  readManifestString(r, "inputDevice", cable.inputDevice, kManifestMaxPathBytes);
        // Fields added by later versions are required from that version on. A version 2 file must
        // carry the class uid, while its missing device name and interface keep the struct's
        // defaults.
        if (ok && version_ >= 2) ok = readManifestString(r, "instrumentClassUid", cable.instrumentClassUid, kManifestMaxIdentityBytes);
        if (ok && version_ >= 3) ok = readManifestString(r, "midiDeviceName", cable.midiDeviceName, kManifestMaxPathBytes);
        if (ok && version_ >= 4) {
            ok = readManifestString(r, "midiDeviceInterface", cable.midiDeviceInterface, kManifestMaxPathBytes);
        }
        if (!ok) return "invalid cable record";
        cable.topology = static_cast<std::uint8_t>(topology);
        out_.cables.push_back(std::move(cable));
        return nullptr;
    }

    const char* bus(const Record& r) {
        SessionManifestBus bus;
        bool ok = readManifestString(r, "id", bus.id, kMaxBusId) && readManifestFloat(r, "gain", bus.gain) &&
                  readBool(r, "muted", bus.muted) &&
                  readManifestString(r, "outputDevice", bus.outputDevice, kManifestMaxPathBytes);
        // The writer emits gainSet only when it is false, so absence is normal and keeps the
        // struct's default. If the key is present, it must hold a proper boolean.
        if (ok && findManifestField(r, "gainSet") != nullptr) ok = readBool(r, "gainSet", bus.gainSet);
        if (!ok) return "invalid bus record";
        out_.buses.push_back(std::move(bus));
        return nullptr;
    }

    // Checks only the form of the fields; the cable number and bus id are not matched here against
    // the records read so far.
    const char* send(const Record& r) {
        SessionManifestSend send;
        if (!readNonNegative(r, "cable", send.cable) || !readManifestString(r, "busId", send.busId, kMaxBusId) ||
            !readManifestFloat(r, "gain", send.gain) || !readBool(r, "muted", send.muted)) {
            return "invalid send record";
        }
        out_.sends.push_back(std::move(send));
        return nullptr;
    }

    const char* plugin(const Record& r) {
        SessionManifestPlugin plugin;
        bool ok = readNonNegative(r, "cable", plugin.cable) && readNonNegative(r, "position", plugin.position) &&
                  readManifestString(r, "identity", plugin.identity, kManifestMaxIdentityBytes) &&
                  readManifestString(r, "format", plugin.format, kMaxFormatText) &&
                  readManifestString(r, "path", plugin.path, kManifestMaxPathBytes) && readBool(r, "enabled", plugin.enabled);
        // Older files have no instance id; upgradeLegacyIds derives one for them after the whole
        // text has been read.
        if (ok && version_ >= 5) ok = readManifestString(r, "instanceId", plugin.instanceId, kMaxInstanceId);
        if (!ok) return "invalid plugin record";
        if (version_ >= 5) {
            // Counts how many of the three legacy fields exist. Three are read and set
            // hasLegacyState, none is an ordinary plugin, and a count of 1 or 2 refuses the
            // record, because the old id cannot be rebuilt from part of them.
            const int present = (findManifestField(r, "legacyStateSourceVersion") != nullptr) +
                                (findManifestField(r, "legacyStatePosition") != nullptr) +
                                (findManifestField(r, "legacyStateIdentity") != nullptr);
            if (present == 3) {
                if (!readNonNegative(r, "legacyStateSourceVersion", plugin.legacyStateSourceVersion) ||
                    !readNonNegative(r, "legacyStatePosition", plugin.legacyStatePosition) ||
                    !readManifestString(r, "legacyStateIdentity", plugin.legacyStateIdentity, kManifestMaxIdentityBytes)) {
                    return "invalid legacy plugin-state migration fields";
                }
                plugin.hasLegacyState = true;
            } else if (present != 0) {
                return "invalid legacy plugin-state migration fields";
            }
        }
        // Stores the index the plugin is about to get, which is the vector's size before the push:
        // the third plugin gets 2. The emplace must therefore stay ahead of the push_back. It
        // fails when the same cable and position were already taken.
        if (!slots_.emplace(std::make_pair(plugin.cable, plugin.position), out_.plugins.size()).second) {
            return "duplicate plugin record";
        }
        out_.plugins.push_back(std::move(plugin));
        return nullptr;
    }

    const char* param(const Record& r) {
        std::uint32_t cable = 0;
        std::uint32_t position = 0;
        SessionManifestParam param;
        if (!readNonNegative(r, "cable", cable) || !readNonNegative(r, "position", position) ||
            !readManifestString(r, "id", param.id, kManifestMaxParamIdBytes) ||
            !readManifestFloat(r, "value", param.value)) {
            return "invalid parameter record";
        }
        // The lookup finds plugins already read, so a parameter line may stand anywhere after its
        // plugin, not just directly below it.
        const auto slot = slots_.find({cable, position});
        if (slot == slots_.end()) return "parameter precedes its plugin";
        std::vector<SessionManifestParam>& params = out_.plugins[slot->second].params;
        // Tested before the push, so a plugin can hold exactly kManifestMaxParams parameters and
        // the next one is refused.
        if (params.size() >= kManifestMaxParams) return "too many plugin parameters";
        params.push_back(std::move(param));
        return nullptr;
    }

    SessionManifest& out_;
    bool headerSeen_ = false;
    // Stays 0 until a header is accepted. Records read without one are treated as the oldest
    // layout, and the text is refused at the end through hasHeader.
    std::int32_t version_ = 0;
    // Maps cable and position to an index in out_.plugins. An index stays valid when the vector
    // grows and moves its elements; a pointer would not.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> slots_;
};

// Returns false so that a caller can set the message and leave in one statement; error may be
// null.
bool rejectText(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
    return false;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects hex digits only, which the caller checks first, and at most 16 of them, since more would
// shift the leading ones out.
std::uint64_t parseHex64(std::string_view text) {
    std::uint64_t value = 0;
    for (char c : text) {
        // Setting bit 0x20 turns an upper-case letter into lower case: 'B' becomes 'b', and 'b' -
        // 'a' + 10 is 11. Digits sort below the letters in ASCII, so one comparison separates the
        // two cases.
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

// Parses one line into its members; false for anything but a well-formed record.
bool parseRecord(std::string_view line, Record& record, std::string& kind) {
    // front and back need a non-empty line, which the caller ensures by refusing blank ones first.
    // Spaces outside the braces make the record malformed.
    if (line.front() != '{' || line.back() != '}') return false;
    if (!parseJsonObjectMembers(line, &record) || record.empty()) return false;
    // Refuses empty and repeated keys. findManifestField returns the first match, so a second
    // value under the same key would otherwise be ignored silently.
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (record[i].key.empty()) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (record[j].key == record[i].key) return false;
        }
    }
    return readManifestString(record, "kind", kind, kMaxKindBytes);
}

// Gives plugins from older files an instance id and finishes the change for newer files that still
// carry an old key. The version argument is the one read from the file, not the current one.
void upgradeLegacyIds(SessionManifest& manifest, std::int32_t version) {
    for (SessionManifestPlugin& plugin : manifest.plugins) {
        if (version >= 5) {
            // From version 5 on the stored id is kept, unless it equals the legacy key built from
            // the plugin's own legacy fields; then it is replaced by the migrated id. The legacy
            // fields themselves stay as they are.
            if (plugin.hasLegacyState &&
                plugin.instanceId == legacyInstanceKey(plugin.legacyStateSourceVersion, plugin.cable,
                                                       plugin.legacyStatePosition, plugin.legacyStateIdentity)) {
                plugin.instanceId = migrateLegacyInstanceId(plugin.legacyStateSourceVersion, plugin.cable,
                                                            plugin.legacyStatePosition, plugin.legacyStateIdentity);
            }
            continue;
        }
        // Before version 5 the id is derived from the file's version, cable, position and
        // identity. The same inputs are kept in the legacy fields, so the next save writes them
        // along with the new id.
        const auto source = static_cast<std::uint32_t>(version);
        plugin.instanceId = migrateLegacyInstanceId(source, plugin.cable, plugin.position, plugin.identity);
        plugin.hasLegacyState = true;
        plugin.legacyStateSourceVersion = source;
        plugin.legacyStatePosition = plugin.position;
        plugin.legacyStateIdentity = plugin.identity;
    }
}

}  // namespace

std::uint64_t manifestChecksum(std::string_view bytes) { return fnv1a64(bytes); }

// Returns the raw JSON text of the value, with strings still encoded. The pointer leads into the
// record and is valid only while that record is unchanged.
const std::string* findManifestField(const std::vector<JsonMember>& record, std::string_view key) {
    for (const JsonMember& member : record) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

bool readManifestString(const std::vector<JsonMember>& record, std::string_view key, std::string& output,
                        std::size_t maxBytes) {
    const std::string* raw = findManifestField(record, key);
    std::string decoded;
    // The limit applies to the decoded text, so escape sequences do not count at their written
    // length. Output is assigned only after all checks, and keeps its old value on failure.
    if (raw == nullptr || !decodeJsonStringValue(*raw, &decoded) || lengthAgainstLimit(decoded) > maxBytes) return false;
    // The writer ends a text at NUL, so a text holding one could never be written back whole.
    if (decoded.find('\0') != std::string::npos) return false;
    output = std::move(decoded);
    return true;
}

bool readManifestInt(const std::vector<JsonMember>& record, std::string_view key, std::int32_t& output) {
    const std::string* raw = findManifestField(record, key);
    if (raw == nullptr || raw->empty()) return false;
    const std::string_view text = *raw;
    const std::size_t digitsFrom = text.front() == '-' ? 1 : 0;
    // A lone minus sign has no digits to read.
    if (digitsFrom == text.size()) return false;
    // Allows digits only, which refuses fractions and exponents such as 1.5 or 1e3 as well as
    // quoted numbers.
    for (std::size_t i = digitsFrom; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    std::int32_t value = 0;
    // from_chars reports values outside 32 bits as an error: 2147483647 passes and 2147483648 does
    // not.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
    output = value;
    return true;
}

bool readManifestFloat(const std::vector<JsonMember>& record, std::string_view key, float& output) {
    const std::string* raw = findManifestField(record, key);
    if (raw == nullptr || raw->empty()) return false;
    const std::string_view text = *raw;
    // Turns away strings, true, false and null by their first character before the number scanner
    // runs.
    if (text.front() != '-' && (text.front() < '0' || text.front() > '9')) return false;
    std::size_t position = 0;
    // The scanner must consume the entire text, so anything trailing after a number is refused.
    if (!scanJsonNumber(text, position) || position != text.size()) return false;
    // Parsed as double so that the range can be tested before narrowing. For example, 1e39 fits a
    // double but exceeds FLT_MAX and is refused here, since converting it to float would be
    // undefined; 1e400 already fails in from_chars.
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
    if (value > static_cast<double>(FLT_MAX) || value < -static_cast<double>(FLT_MAX)) return false;
    output = static_cast<float>(value);
    return true;
}

std::string serializeSessionManifest(const SessionManifest& manifest) {
    JsonWriter w;
    beginRecord(w, "header");
    // Writes the current version whatever manifest.version holds, because the records below are
    // always in the current layout.
    writeUnsigned(w, "version", kManifestVersion);
    writeSigned(w, "monitorBus", manifest.monitorBus);
    endRecord(w);
    for (const SessionManifestCable& cable : manifest.cables) writeCable(w, cable);
    for (const SessionManifestBus& bus : manifest.buses) {
        beginRecord(w, "bus");
        writeText(w, "id", bus.id);
        writeFloat(w, "gain", bus.gain);
        writeBool(w, "muted", bus.muted);
        writeText(w, "outputDevice", bus.outputDevice);
        if (!bus.gainSet) writeBool(w, "gainSet", false);
        endRecord(w);
    }
    for (const SessionManifestSend& send : manifest.sends) {
        beginRecord(w, "send");
        writeUnsigned(w, "cable", send.cable);
        writeText(w, "busId", send.busId);
        writeFloat(w, "gain", send.gain);
        writeBool(w, "muted", send.muted);
        endRecord(w);
    }
    for (const SessionManifestPlugin& plugin : manifest.plugins) writePlugin(w, plugin);
    // Must be taken before the checksum record is begun: it covers all text so far, including the
    // line feed that ends the last record. The parser hashes the same range.
    const std::uint64_t checksum = manifestChecksum(w.out);
    beginRecord(w, "checksum");
    writeText(w, "value", toHex64(checksum));
    endRecord(w);
    // w.out is a member of a local object, so without the move it would be copied into the return
    // value.
    return std::move(w.out);
}

// Leaves manifest untouched unless it returns true, as all work is done on a local copy. The error
// text may be null.
bool parseSessionManifestText(std::string_view text, SessionManifest& manifest, std::string* error) {
    if (text.find('\0') != std::string_view::npos) return rejectText(error, "session manifest contains NUL bytes");
    // Line starts; a last line without a line feed counts, a final line feed opens none.
    std::vector<std::size_t> starts;
    // Collects line starts first, so the loop below knows which line is the last. "a\nb" gives 0
    // and 2, while "a\n" gives only 0.
    for (std::size_t at = 0; at < text.size();) {
        starts.push_back(at);
        if (starts.size() > kManifestMaxLines) return rejectText(error, "too many session manifest records");
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    SessionManifest parsed;
    ManifestReader reader(parsed);
    bool checksumSeen = false;
    std::uint64_t storedChecksum = 0;
    std::size_t checksumStart = 0;
    Record record;
    std::string kind;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (checksumSeen) return rejectText(error, "invalid session manifest checksum record");
        std::size_t end = text.find('\n', starts[i]);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(starts[i], end - starts[i]);
        // A carriage return before the line feed is tolerated for parsing, but the checksum is
        // taken over the raw bytes. Converting line endings after a save therefore breaks the
        // match from version 3 on.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return rejectText(error, "blank session manifest record");
        if (!parseRecord(line, record, kind)) return rejectText(error, "malformed session manifest record");
        if (kind == "checksum") {
            std::string value;
            // The checksum record needs a header of version 3 to 5 before it, must be the last
            // line and must hold exactly 16 hex digits. A version 1 or 2 file that contains one is
            // refused.
            const std::int32_t version = reader.version();
            if (!reader.hasHeader() || version < 3 || version > 5 || i + 1 != starts.size() ||
                !readManifestString(record, "value", value, 16) || value.size() != 16 ||
                !std::all_of(value.begin(), value.end(), isHexDigit)) {
                return rejectText(error, "invalid session manifest checksum record");
            }
            checksumSeen = true;
            storedChecksum = parseHex64(value);
            // The offset of this line is also the length of the text that the checksum covers.
            checksumStart = starts[i];
            continue;
        }
        if (const char* refusal = reader.record(record, kind, i == 0)) return rejectText(error, refusal);
    }
    const std::int32_t version = reader.version();
    // Versions 1 to 5 are readable. Version 3 and later must have a matching checksum, while 1 and
    // 2 go without.
    if (!reader.hasHeader() || version <= 0 || version > 5) return rejectText(error, "unsupported manifest version");
    if (version >= 3 && (!checksumSeen || storedChecksum != manifestChecksum(text.substr(0, checksumStart)))) {
        return rejectText(error, "session manifest checksum does not match");
    }
    // Runs before the version is overwritten, because it needs the file's own number, and before
    // validation, so that the upgraded ids are what gets checked.
    upgradeLegacyIds(parsed, version);
    parsed.version = kManifestVersion;
    if (!validateSessionManifest(parsed, error)) return false;
    manifest = std::move(parsed);
    return true;
}

}  // namespace kova
