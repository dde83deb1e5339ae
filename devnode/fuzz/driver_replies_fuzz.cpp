// Arbitrary driver replies: the first byte picks the request, the next two the returned
// length, a few more the expected DriverVer text; the rest fills the reply buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devnode/driver_replies.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::devnode;
    // The first four bytes are the header read below; shorter inputs cannot fill it.
    if (size < 4) return 0;
    const bool pool = (data[0] & 1) != 0;
    const std::uint32_t returned = static_cast<std::uint32_t>(data[1]) | (static_cast<std::uint32_t>(data[2]) << 8);
    // Gives 0 to 23 units, enough for the longest accepted text without leading zeros,
    // "255.255.255.4294967295" with 22.
    const std::size_t textUnits = data[3] % 24;
    std::size_t at = 4;
    std::u16string expected;
    // Stops at the end of the input as well, so at never passes size and size - at below cannot
    // wrap.
    for (std::size_t i = 0; i < textUnits && at < size; ++i) expected.push_back(static_cast<char16_t>(data[at++]));
    if (pool) {
        std::uint8_t reply[kPoolBufferBytes] = {};
        std::memcpy(reply, data + at, std::min(size - at, sizeof reply));
        std::vector<EndpointPoolEntry> entries;
        // The two length bytes can say up to 65535; the clamp keeps the length within what the
        // buffer can hold.
        const CheckResult result = decodeEndpointPool(reply, std::min<std::uint32_t>(returned, kPoolBufferBytes), entries);
        // A verdict carries a message exactly when it is a failure.
        check(result.ok == result.message.empty());
        if (result.ok) {
            check(entries.size() == kPoolEntries);
            for (const EndpointPoolEntry& e : entries) check(e.cable < 10 && !e.subdeviceName.empty() && e.subdeviceName.size() < kPoolNameUnits);
        }
    } else {
        std::uint8_t reply[kStatusBufferBytes] = {};
        std::memcpy(reply, data + at, std::min(size - at, sizeof reply));
        const CheckResult result = checkStatusReply(reply, std::min<std::uint32_t>(returned, kStatusBufferBytes), expected);
        check(result.ok == result.message.empty());
        std::uint32_t parts[4] = {};
        // A pass implies that the expected text parses and that at least the version word was
        // returned. The unclamped length serves here, since clamping to 128 cannot change whether
        // it reaches 4.
        if (result.ok) check(parseExpectedDriverVer(expected, parts) && returned >= 4);
    }
    return 0;
}
