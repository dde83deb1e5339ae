// The cache file's text: the writer's exact layout and the tolerant reader, which keeps only
// the entries whose module is still the one that was probed.
#include <cstdio>
#include <map>

#include "engine/hosting/hosts/json_fields.h"
#include "engine/hosting/scan/module_fingerprint.h"
#include "engine/hosting/scan/plugin_scan_cache.h"
#include "engine/ipc/transport/text_conversion.h"
#include "engine/process/persistence/json.h"
#include "kova/platform/files/file_status.h"

namespace kova {

namespace p = kova::platform;

namespace {

void appendEscaped(std::string& out, const std::string& value) {
    out.push_back('"');
    appendJsonStringBody(out, value);
    out.push_back('"');
}

// Leaves a comma after the member, so something must always follow it; the stamp closes each
// object without one.
void appendMember(std::string& out, const char* key, const std::string& value) {
    out += "\"";
    out += key;
    out += "\":";
    appendEscaped(out, value);
    out += ",";
}

void appendFlag(std::string& out, const char* key, bool value) {
    out += "\"";
    out += key;
    out += value ? "\":true," : "\":false,";
}

// Returns 0 when the module has no fingerprint. The reader never accepts 0 as a match, so an
// ordinary entry written with it is dropped on the next read and its module is probed again.
std::uint64_t fingerprintStamp(const std::string& path) {
    const ModuleFingerprint fingerprint = moduleFingerprint(utf8ToWide(path));
    return fingerprint.ok ? fingerprint.value : 0;
}

// Version 5 stamps are the module's plain last-write time.
std::uint64_t lastWriteStamp(const std::string& path) {
    const std::u16string wide = utf8ToWide(path);
    p::FILE_STATUS_INFO status{};
    // 0 stands for no stamp here too, so both stamp functions can feed the same comparison in the
    // reader.
    if (wide.empty() || !p::GetFileStatusW(wide.c_str(), p::TRUE, &status)) return 0;
    return status.lastWriteTime;
}

}  // namespace

std::string pluginScanCacheText(const std::vector<PluginScanEntry>& entries) {
    std::string out = "{\"version\":6,\"plugins\":[";
    std::map<std::string, std::uint64_t> stamps;
    bool first = true;
    for (const PluginScanEntry& e : entries) {
        auto found = stamps.find(e.path);
        // The entries of one module share its path, so a module with twenty classes is
        // fingerprinted once for the whole text.
        if (found == stamps.end()) found = stamps.emplace(e.path, fingerprintStamp(e.path)).first;
        if (!first) out += ",";
        first = false;
        out += "{";
        appendMember(out, "id", e.id);
        appendMember(out, "classUid", e.classUid);
        appendMember(out, "name", e.name);
        appendMember(out, "vendor", e.vendor);
        appendMember(out, "format", e.format);
        appendMember(out, "path", e.path);
        appendMember(out, "category", e.category);
        appendMember(out, "subtitle", e.subtitle);
        appendFlag(out, "isInstrument", e.isInstrument);
        appendFlag(out, "probed", e.probed);
        appendFlag(out, "blacklisted", e.blacklisted);
        // The longest result fits: 8 characters of key, 20 for the lowest signed 64-bit number,
        // the brace and the terminator make 30.
        char stamp[32];
        // A stamp with its top bit set is written as a negative number, for example 2^64 - 1 as
        // -1. The reader's cast to unsigned turns -1 back into the same 64 bits.
        std::snprintf(stamp, sizeof stamp, "\"mtime\":%lld}", static_cast<long long>(found->second));
        out += stamp;
    }
    out += "]}";
    return out;
}

std::vector<PluginScanEntry> parsePluginScanCache(const std::string& text) {
    return parsePluginScanCache(text, [](const PluginScanEntry&) { return true; });
}

std::vector<PluginScanEntry> parsePluginScanCache(const std::string& text,
                                                  const std::function<bool(const PluginScanEntry&)>& wanted) {
    std::vector<PluginScanEntry> result;
    if (text.empty()) return result;
    const std::int64_t version = jsonIntField(text, "version");
    // A file of another version counts as an empty cache, so its modules are simply probed again.
    if (version != 5 && version != 6) return result;
    const std::size_t start = text.find("\"plugins\"");
    if (start == std::string::npos) return result;

    std::vector<std::string> objects;
    bool inString = false;
    bool escaped = false;
    std::size_t depth = 0;
    std::size_t open = 0;
    // Cuts the list into one string per top-level object. Braces and brackets inside strings are
    // skipped, so a name such as "A}B" does not end its object, and an escaped quote does not end
    // its string. The scan begins on the opening quote of the key "plugins", which therefore
    // passes as an ordinary string.
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            if (depth == 0) open = i;
            ++depth;
        } else if (c == '}') {
            // An object is kept only once its closing brace is seen, so the unfinished last object
            // of a cut-off text is dropped while those before it survive.
            if (depth == 1) objects.push_back(text.substr(open, i - open + 1));
            if (depth > 0) --depth;
        } else if (c == ']' && depth == 0) {
            // The end of the plug-in list; whatever follows in the file is not read.
            break;
        }
    }

    std::map<std::string, std::uint64_t> stamps;
    for (const std::string& object : objects) {
        PluginScanEntry e;
        e.id = jsonStringField(object, "id");
        e.classUid = jsonStringField(object, "classUid");
        e.name = jsonStringField(object, "name");
        e.vendor = jsonStringField(object, "vendor");
        e.format = jsonStringField(object, "format");
        e.path = jsonStringField(object, "path");
        e.category = jsonStringField(object, "category");
        e.subtitle = jsonStringField(object, "subtitle");
        e.isInstrument = jsonBoolField(object, "isInstrument");
        e.probed = jsonBoolField(object, "probed");
        e.blacklisted = jsonBoolField(object, "blacklisted");
        const auto mtime = static_cast<std::uint64_t>(jsonIntField(object, "mtime"));
        if (version == 5) {
            // From version 5 only quarantines carry over, reduced to module level. Everything else
            // is dropped and so gets probed afresh.
            if (!e.blacklisted) continue;
            e.classUid.clear();
            e.isInstrument = false;
            e.probed = false;
        }
        // The scanner looks entries up by path and tells them apart by format, so an entry lacking
        // either, or an id, is of no use.
        if (e.id.empty() || e.format.empty() || e.path.empty()) continue;
        if (!wanted(e)) continue;
        auto found = stamps.find(e.path);
        if (found == stamps.end()) {
            // The stamp must be of the kind the file's version wrote: a fingerprint compared with
            // a version 5 write time would not match, and the old quarantine would be lost.
            found = stamps.emplace(e.path, version == 6 ? fingerprintStamp(e.path) : lastWriteStamp(e.path)).first;
        }
        const std::uint64_t stamp = found->second;
        // A quarantine of a module that has no stamp (a linked path, an unwalkable bundle)
        // holds by path until the module gets one; everything else needs a matching stamp.
        const bool current = stamp != 0 && stamp == mtime;
        // Both sides must be 0. A quarantine saved with stamp 0 lapses as soon as the module
        // yields a real stamp, say 77, because then neither condition holds and the module is
        // probed again.
        const bool stamplessQuarantine = e.blacklisted && mtime == 0 && stamp == 0;
        if (current || stamplessQuarantine) result.push_back(std::move(e));
    }
    return result;
}

}  // namespace kova
