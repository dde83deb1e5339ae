/*
 * Runs the IVF index reader over in-memory files and checks what it accepts, what it refuses and
 * with which message. Each case starts from a consistent file made by ivfFileWithLists, changes
 * some fields, turns it into bytes and passes them through a MemoryByteSource. Refusals must leave
 * the output record as it was, and two tests use an allocation probe to show that sizes promised
 * by a file do not drive memory use.
 */
#include "engine/voice/retrieval/faiss_ivf_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/voice/tests/index_file_writer.h"
#include "tests/support/realtime_probe.h"

namespace kova {
namespace {

using test::IvfFile;
using test::ivfFileWithLists;

struct ReadOutcome {
    bool ok = false;
    std::string message;
    FaissIvfRecord record;
};

// Starts each read with a fresh record, so a record.d of 0 after a refusal means the reader did
// not fill it in.
ReadOutcome readBytes(const std::string& bytes) {
    ReadOutcome outcome;
    MemoryByteSource source(bytes.data(), bytes.size());
    outcome.ok = readFaissIvfFlat(source, outcome.record, outcome.message);
    return outcome;
}

const std::string kMismatch = "[FaissIvfFlat] invlist header mismatch (nlist/code_size/sizes)\n";

struct RefusalRow {
    const char* name;
    std::function<void(IvfFile&)> change;
    std::string message;
};

// Lists of 2 and 3 vectors of 4 floats: ntotal 5, 8 centroid floats and a code size of 16. The
// expected messages below are built on these numbers.
IvfFile twoListFile() { return ivfFileWithLists(4, {2, 3}); }

TEST(FaissIvfReader, RefusesEachDamagedFieldWithItsMessage) {
    // Each row has to pass the checks that come before the one it targets, since only the first
    // failure is reported. For d 4096 and nlist 524289 both are within their own limits, but the
    // product is 2^31 + 4096. Sizes 4 and 6 reach 10 against an ntotal of 9. Negative values are
    // printed as unsigned 64-bit, so -1 shows as 2^64 - 1, and a magic is printed as a
    // little-endian number, so "IxF2" becomes 0x32467849.
    const RefusalRow rows[] = {
        {"another index type", [](IvfFile& f) { f.magic = "IxF2"; },
         "[FaissIvfFlat] not IndexIVFFlat: magic 0x32467849 (expected 0x6C467749)\n"},
        {"d 0", [](IvfFile& f) { f.d = 0; }, "[FaissIvfFlat] implausible header: d=0 ntotal=5 nlist=2\n"},
        {"d 8193", [](IvfFile& f) { f.d = 8193; }, "[FaissIvfFlat] implausible header: d=8193 ntotal=5 nlist=2\n"},
        {"d -1", [](IvfFile& f) { f.d = -1; },
         "[FaissIvfFlat] implausible header: d=18446744073709551615 ntotal=5 nlist=2\n"},
        {"nlist 0", [](IvfFile& f) { f.nlist = 0; }, "[FaissIvfFlat] implausible header: d=4 ntotal=5 nlist=0\n"},
        {"nlist 2^20 + 1", [](IvfFile& f) { f.nlist = (1u << 20) + 1; },
         "[FaissIvfFlat] implausible header: d=4 ntotal=5 nlist=1048577\n"},
        {"ntotal 2^26 + 1", [](IvfFile& f) { f.ntotal = (1 << 26) + 1; },
         "[FaissIvfFlat] implausible header: d=4 ntotal=67108865 nlist=2\n"},
        {"negative ntotal", [](IvfFile& f) { f.ntotal = -1; },
         "[FaissIvfFlat] implausible header: d=4 ntotal=18446744073709551615 nlist=2\n"},
        {"nlist x d above 2^31", [](IvfFile& f) { f.d = 4096; f.nlist = 524289; f.ntotal = 0; },
         "[FaissIvfFlat] implausible header: d=4096 ntotal=0 nlist=524289\n"},
        {"ntotal x d above 2^31", [](IvfFile& f) { f.d = 64; f.ntotal = (1 << 26); },
         "[FaissIvfFlat] implausible header: d=64 ntotal=67108864 nlist=2\n"},
        {"product quantizer", [](IvfFile& f) { f.quantizerMagic = "IxPQ"; },
         "[FaissIvfFlat] unexpected quantizer magic 0x51507849 (expected IxF2 or IxFI)\n"},
        {"quantizer d differs, count matches", [](IvfFile& f) { f.quantizerD = 2; },
         "[FaissIvfFlat] centroid count mismatch: got 8, expected 8\n"},
        {"centroid count", [](IvfFile& f) { f.centroidCount = 4; f.centroids.resize(4); },
         "[FaissIvfFlat] centroid count mismatch: got 4, expected 8\n"},
        {"direct map 2^26 + 1", [](IvfFile& f) { f.directMapType = 1; f.directMapCount = (1 << 26) + 1; },
         "[FaissIvfFlat] implausible directmap size 67108865\n"},
        {"hash-table direct map", [](IvfFile& f) {
             // The reader skips the five direct map entries but not a hash table's second array.
             // It then takes the first 4 bytes of that array's count, 3, for the inverted list
             // magic, hence 0x00000003 in the message.
             f.directMapType = 2;
             f.directMap = {0, 1, 2, 3, 4};
             const std::uint64_t pairs = 3;
             f.afterDirectMap.assign(reinterpret_cast<const char*>(&pairs), 8);
             // Three pairs of 16 bytes, matching the count, so the second array itself is well
             // formed.
             f.afterDirectMap.append(48, '\1');
         },
         "[FaissIvfFlat] expected ilar invlists, got 0x00000003\n"},
        {"not ilar", [](IvfFile& f) { f.invlistsMagic = "ilor"; }, "[FaissIvfFlat] expected ilar invlists, got 0x726F6C69\n"},
        {"code size", [](IvfFile& f) { f.codeSize = 8; }, kMismatch},
        {"nlist again", [](IvfFile& f) { f.nlistAgain = 3; }, kMismatch},
        {"size count", [](IvfFile& f) { f.sizeCount = 1; }, kMismatch},
        {"sizes cross ntotal", [](IvfFile& f) { f = ivfFileWithLists(4, {4, 6}); f.ntotal = 9; },
         "[FaissIvfFlat] invlist sizes exceed ntotal (9)\n"},
        {"sizes sum below ntotal", [](IvfFile& f) { f.ntotal = 6; }, "[FaissIvfFlat] invlist sizes sum 5 != ntotal 6\n"},
        {"truncated ids", [](IvfFile& f) { f.listIds = {{0, 1}, {2, 3}}; }, "[FaissIvfFlat] truncated file\n"},
        {"sprs odd count", [](IvfFile& f) { f.layout = "sprs"; f.sizes = {0, 2, 1}; }, kMismatch},
        {"sprs above 2 nlist", [](IvfFile& f) { f.layout = "sprs"; f.sizes = {0, 2, 1, 3}; f.sizeCount = 6; }, kMismatch},
        {"sprs list named twice", [](IvfFile& f) { f.layout = "sprs"; f.sizes = {1, 2, 1, 3}; }, kMismatch},
        {"sprs list beyond nlist", [](IvfFile& f) { f.layout = "sprs"; f.sizes = {0, 2, 2, 3}; }, kMismatch},
    };
    for (const RefusalRow& row : rows) {
        // Built anew for each row, so that one row's damage does not carry over to the next.
        IvfFile file = twoListFile();
        row.change(file);
        const ReadOutcome outcome = readBytes(file.bytes());
        EXPECT_FALSE(outcome.ok) << row.name;
        EXPECT_EQ(outcome.message, row.message) << row.name;
        EXPECT_EQ(outcome.record.d, 0u) << row.name;
    }
}

TEST(FaissIvfReader, LoadsHandBuiltVariants) {
    {
        IvfFile file = ivfFileWithLists(768, {0});
        const ReadOutcome outcome = readBytes(file.bytes());
        ASSERT_TRUE(outcome.ok) << outcome.message;
        EXPECT_EQ(outcome.record.d, 768u);
        EXPECT_EQ(outcome.record.ntotal, 0u);
        EXPECT_EQ(outcome.record.nlist, 1u);
    }
    {
        IvfFile file = twoListFile();
        // Metrics above 1 put an extra float after each of the two headers. If the reader missed
        // either, all later fields would shift by 4 bytes and the nprobe of 7 or the list magic
        // would come out wrong.
        file.metric = 2;
        file.metricArgument = 1.5f;
        file.quantizerMetric = 3;
        file.nprobe = 7;
        const ReadOutcome outcome = readBytes(file.bytes());
        ASSERT_TRUE(outcome.ok) << outcome.message;
        EXPECT_EQ(outcome.record.metric, 2u);
        EXPECT_EQ(faissIvfLoadedLine(outcome.record),
                  "[FaissIvfFlat] loaded: d=4 ntotal=5 nlist=2 nprobe_default=7 metric=L2\n");
    }
    {
        IvfFile file = twoListFile();
        // An array direct map with one entry per vector has to be skipped for the lists behind it
        // to be found.
        file.directMapType = 1;
        file.directMap = {0, 1, 2, 3, 4};
        file.metric = 0;
        const ReadOutcome outcome = readBytes(file.bytes());
        ASSERT_TRUE(outcome.ok) << outcome.message;
        EXPECT_EQ(faissIvfLoadedLine(outcome.record),
                  "[FaissIvfFlat] loaded: d=4 ntotal=5 nlist=2 nprobe_default=1 metric=IP\n");
        // Three vectors of 4 floats. The writer numbers ids across lists, so list 0 takes 0 and 1,
        // and list 1 starts at 2.
        EXPECT_EQ(outcome.record.lists[1].size(), 12u);
        EXPECT_EQ(outcome.record.ids[1], (std::vector<std::int64_t>{2, 3, 4}));
    }
}

TEST(FaissIvfReader, SparseLayoutPlacesEachListByItsIndex) {
    // The writer stores data for the non-empty lists only, so the bytes after the sizes are the
    // same in both layouts: one vector for list 1, then two for list 3.
    IvfFile file = ivfFileWithLists(2, {0, 1, 0, 2});
    const IvfFile full = file;
    file.layout = "sprs";
    // Reads as list 3 with 2 vectors and list 1 with 1. Taking the data in pair order would give
    // list 3 the vector that belongs to list 1.
    file.sizes = {3, 2, 1, 1};  // pairs need not be in list order; the data always is
    const ReadOutcome sparse = readBytes(file.bytes());
    const ReadOutcome reference = readBytes(full.bytes());
    ASSERT_TRUE(sparse.ok) << sparse.message;
    ASSERT_TRUE(reference.ok);
    EXPECT_EQ(sparse.record.lists, reference.record.lists);
    EXPECT_EQ(sparse.record.ids, reference.record.ids);
    EXPECT_EQ(sparse.record.lists[3].size(), 4u);
    EXPECT_TRUE(sparse.record.lists[0].empty());
}

// Every prefix of a valid file is refused, leaves the output alone, and allocates no more than
// the bytes it was given could justify.
TEST(FaissIvfReader, EveryTruncationIsRefusedWithBoundedAllocation) {
    IvfFile file = ivfFileWithLists(3, {2, 0, 1});
    // The metric argument, the direct map and an empty middle list are all present, so the cuts
    // also fall inside the optional parts.
    file.metric = 2;
    file.directMapType = 1;
    file.directMap = {0, 1, 2};
    const std::string bytes = file.bytes();
    // The whole file must load, or the refusals below would prove nothing about the cut.
    ASSERT_TRUE(readBytes(bytes).ok);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        const std::string prefix = bytes.substr(0, cut);
        FaissIvfRecord record;
        // A marker that is neither the default nor the file's d of 3, so any write to the record
        // shows.
        record.d = 99;
        std::string message;
        MemoryByteSource source(prefix.data(), prefix.size());
        // Started after the prefix and source exist and stopped before the checks, so that only
        // the reader's own allocations are counted.
        test::RealtimeProbe probe;
        const bool ok = readFaissIvfFlat(source, record, message);
        const test::RealtimeCounts counts = probe.stop();
        EXPECT_FALSE(ok) << cut;
        EXPECT_EQ(record.d, 99u) << cut;
        EXPECT_TRUE(record.centroids.empty()) << cut;
        EXPECT_LE(counts.bytes, 4096u) << cut;
    }
}

// A header that promises 2^26 vectors of 32 floats (8 GiB) in a file of a few hundred bytes
// fails as truncated without reserving the promised memory.
TEST(FaissIvfReader, PromisedListLargerThanTheFileIsNotAllocated) {
    IvfFile file = ivfFileWithLists(32, {1});
    // 2^26 is the largest ntotal accepted, and times 32 it is exactly 2^31, which is not above the
    // limit. The header therefore passes, and the reader gets as far as the list data before it
    // fails.
    file.ntotal = 1 << 26;
    file.sizes = {1u << 26};
    const std::string bytes = file.bytes();
    test::RealtimeProbe probe;
    const ReadOutcome outcome = readBytes(bytes);
    const test::RealtimeCounts counts = probe.stop();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "[FaissIvfFlat] truncated file\n");
    EXPECT_LE(counts.bytes, 64u * 1024u);
}

}  // namespace
}  // namespace kova
