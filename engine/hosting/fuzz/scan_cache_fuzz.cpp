// Scan cache texts, as a damaged or hostile file may hold them, through the tolerant reader
// and its field extractors. Outside a world no module has a stamp, so what the reader keeps
// (quarantines by path) must come back unchanged through the writer and the reader again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/hosting/hosts/json_fields.h"
#include "engine/hosting/scan/plugin_scan_cache.h"
#include "platform/web_view/common/utf8_form.h"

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
    if (!kova::web::isWellFormedUtf8(again)) std::abort();
    const std::vector<kova::PluginScanEntry> reread = kova::parsePluginScanCache(again);
    if (reread.size() != entries.size() || kova::pluginScanCacheText(reread) != again) std::abort();
    // Entries of well-formed UTF-8 come back unchanged; the others with U+FFFD in their texts.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const kova::PluginScanEntry& e = entries[i];
        bool utf8 = true;
        for (const std::string* text : {&e.id, &e.classUid, &e.name, &e.vendor, &e.format, &e.path, &e.category, &e.subtitle})
            utf8 = utf8 && kova::web::isWellFormedUtf8(*text);
        if (utf8 && !(reread[i] == e)) std::abort();
    }
    return 0;
}
