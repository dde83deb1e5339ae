/*
 * Checks how an expected four-part version is parsed and how a driver's raw status reply is judged
 * against it. Replies are built as bytes at fixed offsets, and the length passed beside them
 * decides how much counts, so one buffer can stand for a short, legacy or full answer. The table
 * fixes the refusal texts and, where a reply has two faults, which one is reported.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "devnode/driver_replies.h"

namespace kova::devnode {
namespace {

struct StatusReply {
    std::uint8_t bytes[kStatusBufferBytes] = {};
    void put(std::size_t offset, std::uint32_t value) { std::memcpy(bytes + offset, &value, 4); }
};

// A full reply of a lifecycle driver: version word a.b.c, ABI 3/3, capability bit 0, build d.
StatusReply fullReply(std::uint32_t word, std::uint32_t build) {
    StatusReply r;
    // The word packs three parts, one byte each, so 0x1A080A is 26.8.10. The fourth part travels
    // separately at offset 120, so a reply needs at least 124 bytes to carry it.
    r.put(0, word);
    r.put(104, 3);
    r.put(108, 3);
    r.put(112, 1);
    r.put(120, build);
    return r;
}

// The first three parts stop at 255, one byte each, while the fourth may use all 32 bits. The last
// row overflows even 64 bits, so a parser that wraps round could wrongly accept it.
TEST(ExpectedDriverVer, OnlyExactFourPartVersionsParse) {
    struct Row {
        const char16_t* text;
        bool ok;
    };
    const Row rows[] = {
        {u"26.8.10.5", true},      {u"0.0.0.0", true},        {u"255.255.255.4294967295", true},
        {u"1.2.3", false},         {u"1.2.3.4.5", false},     {u"1.256.0.0", false},
        {u"", false},              {u".1.2.3", false},        {u"1.2.3.", false},
        {u"1..2.3", false},        {u"1.2.3.4294967296", false}, {u"1.2.3.-4", false},
        {u"1.2.3.4 ", false},      {u"256.0.0.0", false},     {u"1.2.3.99999999999999999999", false},
    };
    for (const Row& row : rows) {
        std::uint32_t parts[4] = {};
        EXPECT_EQ(parseExpectedDriverVer(row.text, parts), row.ok) << std::u16string(row.text).size();
    }
    std::uint32_t parts[4] = {};
    ASSERT_TRUE(parseExpectedDriverVer(u"26.8.10.5", parts));
    EXPECT_EQ(parts[0], 26u);
    EXPECT_EQ(parts[3], 5u);
}

TEST(StatusReplyCheck, EachReplyShapeHasItsVerdict) {
    const std::u16string abiText =
        u"RESIDENT IMAGE/ABI MISMATCH: loaded DriverVer is 26.8.10.%B but the activated package is 26.8.10.5; "
        u"resident driver ABI/capability handshake does not match the activated package";
    auto abi = [&](unsigned build) {
        std::u16string text = abiText;
        // The rows use builds 5 and 6 only; another number becomes a question mark, so a new row
        // needs its own case here.
        const std::u16string b = build == 5 ? u"5" : build == 6 ? u"6" : u"?";
        text.replace(text.find(u"%B"), 2, b);
        return text;
    };
    struct Row {
        const char* name;
        StatusReply reply;
        std::uint32_t returned;
        std::u16string expected;
        bool ok;
        std::u16string message;
    };
    StatusReply shm2 = fullReply(0x1A080A, 5);
    shm2.put(104, 2);
    StatusReply status2 = fullReply(0x1A080A, 5);
    status2.put(108, 2);
    StatusReply noCaps = fullReply(0x1A080A, 5);
    // Sets each bit except bit 0: a mere non-zero test of the capability word would let this reply
    // through.
    noCaps.put(112, 0xFFFFFFFEu);
    const Row rows[] = {
        {"old package on the version word alone", fullReply(0x1A0809, 0), 4, u"26.8.9.5", true, u""},
        {"lifecycle package with a full reply", fullReply(0x1A080A, 5), 124, u"26.8.10.5", true, u""},
        {"lifecycle package with a legacy reply", fullReply(0x1A080A, 5), 100, u"26.8.10.5", false,
         u"resident driver returned a legacy GET_STATUS payload for a package that requires the SHM v3 lifecycle ABI "
         u"and four-part loaded DriverVer identity"},
        {"another loaded build", fullReply(0x1A080A, 6), 128, u"26.8.10.5", false, abi(6)},
        {"shared-memory ABI 2", shm2, 128, u"26.8.10.5", false, abi(5)},
        {"status ABI 2", status2, 128, u"26.8.10.5", false, abi(5)},
        {"capability bit 0 clear", noCaps, 128, u"26.8.10.5", false, abi(5)},
        {"another version word in a short reply", fullReply(0x1A0809, 0), 4, u"26.8.10.5", false,
         u"RESIDENT IMAGE MISMATCH: driver reports 26.8.9 (0x001A0809) but the package being activated is 26.8.10.5. "
         u"PnP metadata is not proof -- the devnode restart did not load the new image."},
        {"three bytes", fullReply(0x1A080A, 5), 3, u"26.8.10.5", false,
         u"driver did not answer GET_STATUS (error 0x00000000); resident image cannot be proven"},
        {"malformed expectation", fullReply(0x1A080A, 5), 128, u"1.2.3.4294967296", false,
         u"expected driver version is not an exact four-part DriverVer"},
    };
    for (const Row& row : rows) {
        const CheckResult result = checkStatusReply(row.reply.bytes, row.returned, row.expected);
        EXPECT_EQ(result.ok, row.ok) << row.name;
        EXPECT_EQ(result.message, row.message) << row.name;
    }
}

}  // namespace
}  // namespace kova::devnode
