// Scan cache texts, as a damaged or hostile file may hold them, through the tolerant reader
// and its field extractors. Outside a world no module has a stamp, so what the reader keeps
// (quarantines by path) must come back unchanged through the writer and the reader again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/hosting/json_fields.h"
#include "engine/hosting/plugin_scan_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"version", "plugins", "id", "name", "mtime"}) {
        (void)kova::jsonStringField(text, key);
        (void)kova::jsonStringArrayField(text, key);
        (void)kova::jsonBoolField(text, key);
        (void)kova::jsonIntField(text, key);
    }
    const std::vector<kova::PluginScanEntry> entries = kova::parsePluginScanCache(text);
    if (entries.empty()) return 0;
    const std::string again = kova::pluginScanCacheText(entries);
    if (kova::parsePluginScanCache(again) != entries) std::abort();
    return 0;
}
