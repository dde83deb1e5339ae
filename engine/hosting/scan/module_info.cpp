/*
 * Derives provisional names and a category from text alone, either the JSON of a bundle or the
 * stem of a file name, and touches no files itself.
 */
#include "engine/hosting/scan/module_info.h"

#include "engine/hosting/hosts/json_fields.h"

namespace kova {

ModuleInfoSummary parseVst3ModuleInfo(const std::string& text) {
    ModuleInfoSummary info;
    if (text.empty()) return info;
    info.found = true;
    info.name = jsonStringField(text, "Name");
    info.vendor = jsonStringField(text, "Vendor");
    std::string joined;
    for (const std::string& sub : jsonStringArrayField(text, "Sub Categories")) {
        if (sub == "Instrument") info.isInstrument = true;
        // The bar is the separator normaliseVst3Category cuts at: "Fx", "Delay" and "Stereo" join
        // to "Fx|Delay|Stereo" and come back as "Delay".
        if (!joined.empty()) joined += "|";
        joined += sub;
    }
    info.category = normaliseVst3Category(joined);
    return info;
}

std::pair<std::string, std::string> splitModuleStem(const std::string& stem) {
    if (stem.size() >= 3) {
        const std::size_t dash = stem.find(" - ");
        if (dash != std::string::npos) return {stem.substr(0, dash), stem.substr(dash + 3)};
        // Splits at the first small letter followed by a capital, leaving at least two characters
        // for the name: "AcmeReverb" splits at k = 4, while "AcmeQ" stays whole.
        for (std::size_t k = 1; k + 2 <= stem.size(); ++k) {
            const char before = stem[k - 1];
            const char at = stem[k];
            if (before >= 'a' && before <= 'z' && at >= 'A' && at <= 'Z') return {stem.substr(0, k), stem.substr(k)};
        }
    }
    return {std::string(), stem};
}

std::string normaliseVst3Category(const std::string& category) {
    std::string t = category;
    // A bare "Fx" has no bar after it and is kept as the category.
    if (t.rfind("Fx|", 0) == 0) t.erase(0, 3);
    const std::size_t bar = t.find('|');
    if (bar != std::string::npos) t.erase(bar);
    return t;
}

}  // namespace kova
