/*
 * Turns the raw reply bytes of the cable driver into verdicts. A status reply is judged in stages:
 * the expected version text is parsed first, then the version word in the reply must match it, and
 * only versions from kFirstLifecycleAbiWord on must also prove their ABI numbers and fourth
 * version part. A pool reply is decoded entry by entry and then handed to validateEndpointPool,
 * which demands the complete set of cable and direction pairs. The functions keep no state between
 * calls, and the first failed check decides the message.
 */
#include "devnode/driver_replies.h"

#include <cstring>

#include "kova/platform/text.h"

namespace kova::devnode {

namespace {

// The copy through memcpy allows an offset of any alignment. There is no bounds check, so the
// caller must keep offset + 4 within the buffer.
std::uint32_t readU32(const std::uint8_t* bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

CheckResult failFormatted(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = platform::formatWideV(format, args);
    va_end(args);
    return CheckResult::fail(platform::widen(text));
}

}  // namespace

// Reads one number per round and stores it when a point or the end of the text follows. On false,
// parts may already hold the numbers read so far, so callers must not use them.
bool parseExpectedDriverVer(std::u16string_view text, std::uint32_t (&parts)[4]) {
    std::size_t count = 0;
    std::size_t at = 0;
    for (;;) {
        // Reached with four parts only when another point followed the fourth, so "1.2.3.4." and
        // "1.2.3.4.5" are both refused here.
        if (count == 4) return false;
        std::uint64_t value = 0;
        std::size_t digits = 0;
        while (at < text.size() && text[at] != u'.') {
            const char16_t unit = text[at];
            if (unit < u'0' || unit > u'9') return false;
            value = value * 10 + static_cast<std::uint64_t>(unit - u'0');
            // Checked after each digit, so value is at most 0xFFFFFFFF before the next
            // multiplication and the 64-bit sum cannot wrap, however long the digit run is.
            if (value > 0xFFFFFFFFull) return false;
            ++digits;
            ++at;
        }
        // Refuses an empty part: empty text, "1..2.3" and the trailing point in "1.2.3." all
        // arrive here with no digits.
        if (digits == 0) return false;
        parts[count++] = static_cast<std::uint32_t>(value);
        if (at == text.size()) break;
        ++at;  // the point
    }
    // The first three parts are packed into one byte each by checkStatusReply, hence the limit of
    // 255. The fourth is compared as a full 32-bit number and may be larger.
    return count == 4 && parts[0] <= 255 && parts[1] <= 255 && parts[2] <= 255;
}

CheckResult checkStatusReply(const std::uint8_t (&reply)[kStatusBufferBytes], std::uint32_t returned,
                             std::u16string_view expected) {
    std::uint32_t parts[4] = {};
    if (!parseExpectedDriverVer(expected, parts)) {
        return CheckResult::fail(u"expected driver version is not an exact four-part DriverVer");
    }
    // A string_view need not end in a NUL, but the %ls arguments below do, so they take c_str() of
    // this copy.
    const std::u16string expectedText(expected);
    if (returned < 4) {
        return failFormatted(u"driver did not answer GET_STATUS (error 0x%08lX); resident image cannot be proven",
                             static_cast<platform::DWORD>(0));
    }
    const std::uint32_t expectedWord = parts[0] * 65536u + parts[1] * 256u + parts[2];
    const std::uint32_t word = readU32(reply, 0);
    const unsigned major = (word >> 16) & 0xFFu, minor = (word >> 8) & 0xFFu, patch = word & 0xFFu;
    // All 32 bits are compared although the printed version shows only the lower 24. A reply of
    // 0x011A080A would print as 26.8.10 and still be a mismatch, which is why the message carries
    // the hex word too.
    if (word != expectedWord) {
        return failFormatted(u"RESIDENT IMAGE MISMATCH: driver reports %u.%u.%u (0x%08X) but the package being "
                             u"activated is %ls. PnP metadata is not proof -- the devnode restart did not load the new "
                             u"image.",
                             major, minor, patch, word, expectedText.c_str());
    }
    if (expectedWord < kFirstLifecycleAbiWord) return CheckResult::pass();
    // The last field read below starts at byte 120 and is four bytes long, so 124 returned bytes
    // are the least that cover it.
    if (returned < kStatusFullReplyBytes) {
        return CheckResult::fail(
            u"resident driver returned a legacy GET_STATUS payload for a package that requires the SHM v3 lifecycle "
            u"ABI and four-part loaded DriverVer identity");
    }
    const std::uint32_t shm = readU32(reply, 104), status = readU32(reply, 108), caps = readU32(reply, 112),
                        build = readU32(reply, 120);
    if (shm == 3 && status == 3 && (caps & 1u) != 0 && build == parts[3]) return CheckResult::pass();
    return failFormatted(u"RESIDENT IMAGE/ABI MISMATCH: loaded DriverVer is %u.%u.%u.%u but the activated package is "
                         u"%ls; %ls",
                         major, minor, patch, build, expectedText.c_str(),
                         u"resident driver ABI/capability handshake does not match the activated package");
}

CheckResult decodeEndpointPool(const std::uint8_t (&reply)[kPoolBufferBytes], std::uint32_t returned,
                               std::vector<EndpointPoolEntry>& entries) {
    entries.clear();
    // This bound keeps the loop inside the buffer: 4 + 20 * 140 = 2804 bytes. A smaller count is
    // decoded and then refused by validateEndpointPool.
    if (returned < 4 || readU32(reply, 0) > kPoolEntries) {
        return CheckResult::fail(u"live endpoint-pool IOCTL returned a malformed payload");
    }
    const std::uint32_t count = readU32(reply, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        // An entry holds the cable at byte 0, the capture flag at 4 and the name from 12 on; 64
        // units of two bytes end exactly at 140.
        const std::uint8_t* entry = reply + 4 + kPoolEntryBytes * i;
        std::u16string name;
        bool terminated = false;
        for (std::size_t unit = 0; unit < kPoolNameUnits; ++unit) {
            char16_t c = 0;
            std::memcpy(&c, entry + 12 + unit * 2, 2);
            if (c == 0) {
                terminated = true;
                break;
            }
            name.push_back(c);
        }
        // The NUL must be among the 64 units, so an accepted name has at most 63. Entries decoded
        // before this failure stay in the caller's vector.
        if (!terminated) return CheckResult::fail(u"driver returned an unterminated subdevice name");
        entries.push_back({readU32(entry, 0), readU32(entry, 4) != 0, std::move(name)});
    }
    return validateEndpointPool(entries);
}

CheckResult validateEndpointPool(const std::vector<EndpointPoolEntry>& entries) {
    if (entries.size() != kPoolEntries) return CheckResult::fail(u"driver reported the wrong endpoint-pool size");
    // First index is the direction, 1 for capture, and second the cable: 2 * 10 slots for the 20
    // entries.
    bool seen[2][10] = {};
    for (const EndpointPoolEntry& entry : entries) {
        // Must come before the lookup below, which uses the cable as an array index.
        if (entry.cable >= 10) return CheckResult::fail(u"driver reported an out-of-range cable index");
        if (entry.subdeviceName.empty()) {
            return CheckResult::fail(u"driver reported an endpoint without a subdevice name");
        }
        bool& pair = seen[entry.capture ? 1 : 0][entry.cable];
        if (pair) return CheckResult::fail(u"driver reported a duplicate cable/flow identity");
        pair = true;
    }
    // Twenty distinct in-range pairs cover all twenty, so this cannot fail today; it stays
    // as the statement of what a complete pool is.
    for (const auto& flow : seen) {
        for (bool pair : flow) {
            if (!pair) return CheckResult::fail(u"driver omitted a cable/flow identity");
        }
    }
    return CheckResult::pass();
}

}  // namespace kova::devnode
