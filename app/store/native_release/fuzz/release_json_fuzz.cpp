// Any bytes through the strict reader, canonical or not (the first byte chooses), and the
// field validators over what it accepts. Refusals are failure words or the library's parse
// error; an accepted canonical text is its own serialisation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/store/native_release/fields.h"
#include "app/store/native_release/strict_json.h"

using namespace kova::native_release::detail;

namespace {

template <typename Call>
void refusedOnlyByWords(Call&& call) {
    try {
        call();
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool canonical = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    nlohmann::json value;
    try {
        value = parse(text, 24576, canonical);
    } catch (const nlohmann::json::exception&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (canonical && value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) != text) std::abort();
    if (!value.is_object()) return 0;
    for (const auto& item : value.items()) {
        const std::string key = item.key();
        refusedOnlyByWords([&] { readPositiveInteger(value, key, 9007199254740991ull); });
        refusedOnlyByWords([&] { readSha256Hex(value, key); });
        refusedOnlyByWords([&] {
            const std::string field = readBoundedString(value, key, 512);
            refusedOnlyByWords([&] { parseTimestamp(field); });
            refusedOnlyByWords([&] { validateVersion(field, false); });
            refusedOnlyByWords([&] {
                const std::uint32_t build = driverBuildFromVersion(field);
                if (build == 0 || build > 255999999u) std::abort();
            });
        });
    }
    return 0;
}
