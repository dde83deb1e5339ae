// The listing record walker on synthetic batches laid out as Windows lays them out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "updater/privileged_input/privileged_input.h"

namespace kova::privileged_input {
namespace {

// Builds listing buffers by hand and feeds them to appendDirectoryRecords, to pin down which
// layouts, names and counts it accepts. This is the size of a record's fixed part, after which the
// name begins. batchOf writes a chain of records and lets a test falsify its offsets and lengths;
// chainedFrom places one record near the buffer's end and points a first record at it. The walker
// gets the full 65536 bytes each time, so the edge cases are computed from that size.
constexpr std::size_t kFixed = 104;

struct Record {
    std::u16string name;
    std::uint32_t attributes = 0x20;
    std::uint32_t next = 0;          // 0 = computed (8-aligned), unless last
    std::uint32_t nameBytes = 0xFFFFFFFFu;  // 0xFFFFFFFF = the name's length
};

// Records one after another from `start`; the last one's NextEntryOffset is 0 unless given.
std::vector<std::uint8_t> batchOf(const std::vector<Record>& records, std::size_t start = 0,
                                  std::uint32_t lastNext = 0) {
    std::vector<std::uint8_t> batch(kListingBufferBytes, 0);
    std::size_t offset = start;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        const std::uint32_t bytes = static_cast<std::uint32_t>(r.name.size() * 2);
        // Rounds up to the next multiple of 8: "abc" takes 104 + 6 = 110 bytes, so the step is
        // 112.
        const std::uint32_t step = static_cast<std::uint32_t>((kFixed + bytes + 7) & ~std::size_t{7});
        // The last record takes `lastNext`; a `next` of its own is ignored.
        const std::uint32_t next = i + 1 == records.size() ? lastNext : (r.next ? r.next : step);
        // Only the declared length can be false; the real name is still written whole.
        const std::uint32_t declared = r.nameBytes == 0xFFFFFFFFu ? bytes : r.nameBytes;
        std::memcpy(&batch[offset], &next, 4);
        std::memcpy(&batch[offset + 56], &r.attributes, 4);
        std::memcpy(&batch[offset + 60], &declared, 4);
        std::memcpy(&batch[offset + kFixed], r.name.data(), bytes);
        offset += next ? next : step;
    }
    return batch;
}

// `start` must leave room for the first record, which is written over the zeroed front of the
// buffer.
std::vector<std::uint8_t> chainedFrom(std::size_t start, const std::u16string& tail) {
    // A first record whose NextEntryOffset jumps to `start`, where a one-record tail sits.
    std::vector<std::uint8_t> batch = batchOf({{tail}}, start);
    const std::uint32_t jump = static_cast<std::uint32_t>(start);
    const std::uint32_t bytes = 2;
    const char16_t name = u'a';
    std::memcpy(&batch[0], &jump, 4);
    std::memcpy(&batch[60], &bytes, 4);
    std::memcpy(&batch[kFixed], &name, 2);
    return batch;
}

TEST(DirectoryRecords, AcceptsRecordsAndSkipsDots) {
    std::vector<Directory::Entry> entries;
    // The dot names must be skipped rather than refused as bad names, leaving two entries.
    const auto batch = batchOf({{u"."}, {u".."}, {u"engine", 0x10}, {u"KOVA.exe", 0x20}});
    ASSERT_TRUE(appendDirectoryRecords(batch.data(), batch.size(), entries, 10));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, u"engine");
    EXPECT_EQ(entries[0].attributes, 0x10u);
    EXPECT_EQ(entries[1].name, u"KOVA.exe");
}

TEST(DirectoryRecords, RefusesEveryBrokenLayout) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> batch;
        bool accepted;
    };
    std::vector<Case> cases;
    // 65424 + 104 = 65528, and the 8 bytes of "tail" end exactly at 65536.
    cases.push_back({"record at offset 65424 is the last allowed", chainedFrom(65424, u"tail"), true});
    // Here the fixed part alone ends at 65536, leaving no room for a name.
    cases.push_back({"record at offset 65432", chainedFrom(65432, u""), false});
    // Five bytes cannot be whole UTF-16 units.
    cases.push_back({"odd name length", batchOf({{u"abc", 0x20, 0, 5}}), false});
    // Declares 65434 bytes where 65432 follow the fixed part.
    cases.push_back({"name longer than the bytes left", batchOf({{u"abc", 0x20, 0, 65536 - kFixed + 2}}), false});
    // Such an offset would start the next record inside this one; 8 shows that alignment alone is
    // not enough.
    for (std::uint32_t next : {1u, 8u, 103u}) {
        cases.push_back({"NextEntryOffset below the fixed part", batchOf({{u"a", 0x20, next}, {u"b"}}), false});
    }
    cases.push_back({"NextEntryOffset past the buffer", batchOf({{u"a"}}, 0, 65537), false});
    // Inside the range but with no byte left for a record.
    cases.push_back({"NextEntryOffset to the buffer's end", batchOf({{u"a"}}, 0, 65536), false});
    // Lower case counts as reserved too, and the good name before it does not save the batch.
    cases.push_back({"a reserved name", batchOf({{u"ok"}, {u"con"}}), false});
    cases.push_back({"a name with a slash", batchOf({{u"a/b"}}), false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Directory::Entry> entries;
        EXPECT_EQ(appendDirectoryRecords(c.batch.data(), c.batch.size(), entries, 100), c.accepted);
    }
}

TEST(DirectoryRecords, MaximumCountIsExact) {
    std::vector<Record> three = {{u"a"}, {u"b"}, {u"c"}};
    const auto batch = batchOf(three);
    std::vector<Directory::Entry> entries;
    EXPECT_TRUE(appendDirectoryRecords(batch.data(), batch.size(), entries, 3));
    // The maximum covers entries already in the vector, so it must be emptied before the second
    // call.
    entries.clear();
    EXPECT_FALSE(appendDirectoryRecords(batch.data(), batch.size(), entries, 2));
}

}  // namespace
}  // namespace kova::privileged_input
