/*
 * Feeds hand-built endpoint-pool replies to decodeEndpointPool and fixes its verdicts, texts and
 * decoded entries. healthyPool gives twenty valid entries behind a count, and the cases spoil
 * single fields through PoolReply, whose helpers write at raw offsets. Cable plus flow is the
 * identity that must not repeat.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "devnode/driver_replies.h"

namespace kova::devnode {
namespace {

struct PoolReply {
    std::uint8_t bytes[kPoolBufferBytes] = {};
    std::uint8_t* entry(std::size_t i) { return bytes + 4 + kPoolEntryBytes * i; }
    void put(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }
    // Clears the field first so that no tail of a longer name remains, then copies without adding
    // a terminator. Sixty-three units leave a zero at the end; 64 fill the field and leave none,
    // which is how the unterminated case is made.
    void name(std::size_t i, std::u16string_view text) {
        std::memset(entry(i) + 12, 0, kPoolNameUnits * 2);
        std::memcpy(entry(i) + 12, text.data(), std::min<std::size_t>(text.size(), kPoolNameUnits) * 2);
    }
};

// What the driver answers: render cables 0-9, then capture cables 0-9.
PoolReply healthyPool() {
    PoolReply r;
    r.put(r.bytes, 20);
    for (std::size_t i = 0; i < 20; ++i) {
        // Entry 14 becomes cable 4 with flow 1: entries i and i + 10 share a cable and differ in
        // flow.
        r.put(r.entry(i), static_cast<std::uint32_t>(i % 10));
        r.put(r.entry(i) + 4, i < 10 ? 0 : 1);
        r.put(r.entry(i) + 8, 0xDEADBEEF);  // reserved, not read
        r.name(i, i < 10 ? u"WaveRender" : u"WaveCapture");
    }
    return r;
}

// A count of 19 gets the pool-size text, whereas 21 is refused as a malformed payload. The
// returned length only has to cover the four-byte count: 4 passes, 3 does not.
TEST(EndpointPool, EachMalformedPoolHasItsText) {
    struct Row {
        const char* name;
        std::function<void(PoolReply&)> change;
        std::uint32_t returned;
        std::u16string message;
    };
    const Row rows[] = {
        {"twenty valid", [](PoolReply&) {}, kPoolBufferBytes, u""},
        {"returned length shorter than the entries", [](PoolReply&) {}, 4, u""},
        {"capture cable 3 twice", [](PoolReply& r) { r.put(r.entry(14), 3); }, kPoolBufferBytes,
         u"driver reported a duplicate cable/flow identity"},
        {"count 19", [](PoolReply& r) { r.put(r.bytes, 19); }, kPoolBufferBytes,
         u"driver reported the wrong endpoint-pool size"},
        {"count 21", [](PoolReply& r) { r.put(r.bytes, 21); }, kPoolBufferBytes,
         u"live endpoint-pool IOCTL returned a malformed payload"},
        {"three bytes", [](PoolReply&) {}, 3, u"live endpoint-pool IOCTL returned a malformed payload"},
        {"unterminated name at entry 7", [](PoolReply& r) { r.name(7, std::u16string(64, u'x')); }, kPoolBufferBytes,
         u"driver returned an unterminated subdevice name"},
        {"cable 10", [](PoolReply& r) { r.put(r.entry(4), 10); }, kPoolBufferBytes,
         u"driver reported an out-of-range cable index"},
        {"empty name", [](PoolReply& r) { r.name(12, u""); }, kPoolBufferBytes,
         u"driver reported an endpoint without a subdevice name"},
    };
    for (const Row& row : rows) {
        PoolReply reply = healthyPool();
        row.change(reply);
        std::vector<EndpointPoolEntry> entries;
        const CheckResult result = decodeEndpointPool(reply.bytes, row.returned, entries);
        EXPECT_EQ(result.ok, row.message.empty()) << row.name;
        EXPECT_EQ(result.message, row.message) << row.name;
    }
}

TEST(EndpointPool, AnyNonZeroFlowReadsAsCaptureAndNamesEndAtTheirTerminator) {
    PoolReply reply = healthyPool();
    // Entry 15 is capture cable 5 already, so its identity must stay the same with flow 7.
    reply.put(reply.entry(15) + 4, 7);
    reply.name(3, std::u16string(63, u'n'));
    std::vector<EndpointPoolEntry> entries;
    ASSERT_TRUE(decodeEndpointPool(reply.bytes, kPoolBufferBytes, entries).ok);
    ASSERT_EQ(entries.size(), 20u);
    EXPECT_TRUE(entries[15].capture);
    EXPECT_EQ(entries[15].cable, 5u);
    EXPECT_FALSE(entries[2].capture);
    EXPECT_EQ(entries[3].subdeviceName.size(), 63u);
    EXPECT_EQ(entries[12].subdeviceName, u"WaveCapture");
}

// Entry 15 already holds capture cable 5. If only a flow of 1 meant capture, the changed entry 5
// would not clash with it.
TEST(EndpointPool, FlowSevenCollidesWithTheCaptureEntryOfItsCable) {
    PoolReply reply = healthyPool();
    reply.put(reply.entry(5) + 4, 7);  // render cable 5 now reads as capture cable 5
    std::vector<EndpointPoolEntry> entries;
    EXPECT_EQ(decodeEndpointPool(reply.bytes, kPoolBufferBytes, entries).message,
              u"driver reported a duplicate cable/flow identity");
}

}  // namespace
}  // namespace kova::devnode
