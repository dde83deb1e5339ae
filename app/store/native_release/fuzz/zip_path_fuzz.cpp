// Any member name: a refusal is "zip_path"; an accepted name is its own normal form, and
// every component of it is a portable, in-folder name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "app/store/native_release/fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The name as stored: its bytes up to the first NUL.
    const auto* bytes = reinterpret_cast<const char*>(data);
    const std::string name(bytes, strnlen(bytes, size));
    std::string normal;
    try {
        normal = kova::native_release::detail::normalizeZipPath(name);
    } catch (const std::runtime_error& error) {
        if (std::strcmp(error.what(), "zip_path") != 0) std::abort();
        return 0;
    }
    if (normal.empty() || normal.front() == '/' || normal.back() == '/' || normal.find('\\') != std::string::npos) {
        std::abort();
    }
    const std::string wrapped = "/" + normal + "/";
    for (const char* bad : {"//", "/./", "/../"}) {
        if (wrapped.find(bad) != std::string::npos) std::abort();
    }
    if (kova::native_release::detail::normalizeZipPath(normal) != normal) std::abort();
    return 0;
}
