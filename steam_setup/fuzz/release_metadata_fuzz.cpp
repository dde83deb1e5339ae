// The release metadata check over arbitrary bytes: it never throws, gives one of its messages
// on every refusal, and accepts nothing for another build's interface versions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "steam_setup/release/release_metadata.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::steam_setup;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string digest(64, u'a');
    const ExpectedDriverRelease expected{u"01/15/2025", u"1.2.3.4", digest, digest, digest, std::u16string(64, u'A')};
    std::u16string error;
    const bool accepted = checkReleaseMetadata(bytes, expected, 3, 3, &error);
    check(accepted == error.empty());
    check(accepted || error.rfind(u"release metadata ", 0) == 0);
    // Another build's interface versions never pass what this one passes.
    if (accepted) check(!checkReleaseMetadata(bytes, expected, 4, 3));
    return 0;
}
