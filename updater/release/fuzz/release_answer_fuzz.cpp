// Arbitrary bodies as the release authority's answer. An answer that matches confirms exactly
// the version and channel asked for, the plan's digest, and a size within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/release/release_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::updater;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::uint64_t authorized = 0;
    const ReleaseAnswer answer = checkReleaseAnswer(body, u"engine", u"2.0.1", u"stable",
                                                    u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                                    authorized);
    if (answer != ReleaseAnswer::Matches) {
        if (authorized != 0) std::abort();
        return 0;
    }
    if (authorized < 1 || authorized > kMaxAuthorizedArchiveBytes) std::abort();
    if (body.find("2.0.1") == std::string_view::npos || body.find("stable") == std::string_view::npos) std::abort();
    return 0;
}
