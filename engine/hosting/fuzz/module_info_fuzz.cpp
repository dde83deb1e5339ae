// moduleinfo.json texts, as any installed plug-in may ship them, through the summary reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/hosting/scan/module_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const kova::ModuleInfoSummary summary = kova::parseVst3ModuleInfo(text);
    if (summary.found == text.empty()) std::abort();
    if (summary.category.find('|') != std::string::npos) std::abort();
    (void)kova::splitModuleStem(summary.name);
    return 0;
}
