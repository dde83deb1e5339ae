/*
 * Checks loading an IVF index from a Windows path, from opening the file to the line logged on
 * stdout. Each test places bytes, hand-built or from a fixture, under C:\voices in the simulated
 * world, loads them through loadLogged and then compares both the log text and the index's record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/voice/retrieval/faiss_ivf_flat.h"
#include "engine/voice/tests/index_file_writer.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

std::string faissFixture(const std::string& name) { return test::buildTreeDir() + "/engine/voice/test_fixtures/" + name; }

class FaissIvfFileTest : public test::SimWorldTest {
protected:
    // Copies `bytes` to C:\voices\<name> and returns the Windows path.
    std::u16string place(const std::string& name, const std::string& bytes) {
        const std::string host = world.hostPath("C:\\voices\\" + name);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        test::writeFile(host, bytes);
        // Widening char by char is right for ASCII names only, which is what the tests pass.
        return u"C:\\voices\\" + std::u16string(name.begin(), name.end());
    }
    std::u16string placeFixture(const std::string& name) { return place(name, test::readFile(faissFixture(name))); }

    // Captures stdout around the load alone, so log holds just what this call printed and replaces
    // the text of an earlier call. Nothing may return between the capture and its matching get.
    bool loadLogged(FaissIvfFlat& index, const std::u16string& path, std::string& log) {
        CaptureStdout();
        const bool ok = index.load(path.c_str());
        log = GetCapturedStdout();
        return ok;
    }
};

TEST_F(FaissIvfFileTest, LoadsThroughTheDrivePathAndLogsTheRecord) {
    test::IvfFile file = test::ivfFileWithLists(768, {0});
    // A metric above 1 makes the writer add the metric argument, so this also covers a longer
    // header; 2 is still logged as L2.
    file.metric = 2;
    FaissIvfFlat index;
    std::string log;
    ASSERT_TRUE(loadLogged(index, place("empty.index", file.bytes()), log));
    EXPECT_THAT(log, HasSubstr("[FaissIvfFlat] loaded: d=768 ntotal=0 nlist=1 nprobe_default=1 metric=L2\n"));
    EXPECT_TRUE(index.loaded());
    EXPECT_EQ(index.record().d, 768u);
}

TEST_F(FaissIvfFileTest, AFailedLoadKeepsTheRecordItHad) {
    FaissIvfFlat index;
    std::string log;
    ASSERT_TRUE(loadLogged(index, place("good.index", test::ivfFileWithLists(4, {2, 3}).bytes()), log));
    // A copy, not a reference, so the later comparisons would notice a change made by either
    // failed load.
    const FaissIvfRecord before = index.record();

    EXPECT_FALSE(loadLogged(index, u"C:\\voices\\missing.index", log));
    EXPECT_THAT(log, HasSubstr("[FaissIvfFlat] open failed\n"));
    std::string bytes = test::ivfFileWithLists(8, {1, 1}).bytes();
    // The file ends with the 8-byte id of the last vector, so dropping 3 bytes leaves every
    // earlier field whole. The load fails only at its very end, when a careless reader would
    // already have overwritten the old record.
    bytes.resize(bytes.size() - 3);
    EXPECT_FALSE(loadLogged(index, place("cut.index", bytes), log));
    EXPECT_THAT(log, HasSubstr("[FaissIvfFlat] truncated file\n"));
    EXPECT_EQ(index.record().d, before.d);
    EXPECT_EQ(index.record().lists, before.lists);
    EXPECT_EQ(index.record().centroids, before.centroids);
}

struct FaissWrittenRow {
    const char* file;
    std::uint64_t d, ntotal, nlist;
    const char* metric;
};

TEST_F(FaissIvfFileTest, LoadsWhatFaissWrites) {
    const FaissWrittenRow rows[] = {
        {"ivf16_d768.index", 768, 2000, 16, "L2"},
        {"ivf8_ip.index", 16, 400, 8, "IP"},
        {"ivf8_direct_map.index", 16, 400, 8, "L2"},
        {"ivf8_d256.index", 256, 400, 8, "L2"},
        {"ivf8_sparse.index", 8, 7, 8, "L2"},  // "sprs": two of eight lists filled
        {"ivf1_empty.index", 8, 0, 1, "L2"},   // "sprs" with no pairs
        {"ivf2_d8_direct_map.index", 8, 12, 2, "L2"},
    };
    for (const FaissWrittenRow& row : rows) {
        FaissIvfFlat index;
        std::string log;
        ASSERT_TRUE(loadLogged(index, placeFixture(row.file), log)) << row.file << ": " << log;
        EXPECT_EQ(index.record().d, row.d) << row.file;
        EXPECT_EQ(index.record().ntotal, row.ntotal) << row.file;
        EXPECT_EQ(index.record().nlist, row.nlist) << row.file;
        EXPECT_THAT(log, HasSubstr(std::string("metric=") + row.metric + "\n")) << row.file;
        std::uint64_t stored = 0;
        // Lists hold flat floats, so dividing by d gives vectors; the sum shows that no list was
        // lost or read twice.
        for (const auto& list : index.record().lists) stored += list.size() / row.d;
        EXPECT_EQ(stored, row.ntotal) << row.file;
    }
}

}  // namespace
}  // namespace kova
