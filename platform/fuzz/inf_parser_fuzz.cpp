// Any bytes as an INF file: read without fault; a document read holds only what its limits
// allow, and every section name can be found again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "setupapi/inf_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace inf = kova::platform::inf;
    inf::Document document;
    unsigned line = 0;
    std::uint32_t error = 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!inf::parseInf(bytes, document, line, error)) {
        if (error == 0 || !document.sections.empty()) std::abort();
        return 0;
    }
    for (const inf::Section& section : document.sections) {
        if (section.name.size() > inf::kMaxSectionName) std::abort();
        if (document.findSection(section.name) < 0) std::abort();
        for (const inf::Line& l : section.lines) {
            if (l.key.size() > inf::kMaxFieldLength || l.number == 0) std::abort();
            for (const auto& field : l.fields) {
                if (field.size() > inf::kMaxFieldLength) std::abort();
            }
        }
    }
    return 0;
}
