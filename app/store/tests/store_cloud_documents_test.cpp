// What the page's three cloud functions do with documents from a hostile machine of the same
// account or from a page that cut a text badly, in a world with a store installation and the
// stand-in store client: the read, the write and the conflict copy judge by one rule, nothing
// is uploaded that the read refuses, and a cloud file the read refuses is kept before a write
// replaces it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/store/cloud/conflict_copies.h"
#include "app/store/tests/store_page_fixture.h"
#include "tests/support/deep_json.h"

namespace kova::steam {
namespace {

using namespace page_test;

juce::String asText(const std::string& bytes) { return juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size())); }

class StoreCloudDocuments : public StorePage {
protected:
    juce::File folder;
    juce::int64 now = 1772325005000;  // 2026-03-01 00:30:05 UTC

    void SetUp() override {
        StorePage::SetUp();
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        setStoreClocksForTests({}, [this] { return now; });
        folder = juce::File(juce::String(world.hostPath("C:\\Users\\user\\AppData\\Roaming\\KOVA")));
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
        StorePage::TearDown();
    }
    void clearCloud() {
        fs::remove_all(world.root() + "/steam/cloud");
        folder.deleteRecursively();
        setClient("");
        steam.clearLog();
    }
    std::string write(const juce::String& text) { return call("steamCloudWrite", args({text, kAccountText.c_str()})); }
    std::string keep(const juce::String& text) { return call("steamCloudKeepCopy", args({text})); }
    std::string read() { return call("steamCloudRead", args({kAccountText.c_str()})); }
    std::string readOk(const std::string& text) const {
        return R"({"ok":true,"data":{"result":"ok","text":)" + kova::json::toString(juce::var(asText(text))).toStdString() + "}}";
    }
    juce::Array<juce::File> copies(const char* prefix) const {
        return folder.findChildFiles(juce::File::findFiles, false, juce::String(prefix) + "*.json");
    }
    static std::string bytesOf(const juce::File& file) {
        juce::MemoryBlock block;
        file.loadFileAsData(block);
        return std::string(static_cast<const char*>(block.getData()), block.getSize());
    }
};

const std::string kCopyError = R"({"ok":false,"error":"the conflict copy could not be written"})";

// Nesting far past the bound, from a cloud file or from the page, is refused by all three and
// the program goes on; a document at the bound passes all three.
TEST_F(StoreCloudDocuments, NoDocumentTooDeepIsReadWrittenOrKept) {
    const std::string valid = R"({"schema":"com.kova.settings","version":2})";
    std::vector<test::DeepJsonCase> rows = test::pastTheBound(valid);
    rows.push_back({"at the bound", test::atDepth(valid, test::kBound, true)});
    for (const test::DeepJsonCase& row : rows) {
        SCOPED_TRACE(row.what);
        const bool passes = row.what == "at the bound";
        clearCloud();
        steam.setCloudFile(kAccount, row.text);
        EXPECT_EQ(read(), passes ? readOk(row.text) : readWord("invalid"));
        clearCloud();
        EXPECT_EQ(write(asText(row.text)), readWord(passes ? "ok" : "invalid"));
        EXPECT_EQ(steam.logCount("write "), passes ? 1 : 0);
        const std::string copy = keep(asText(row.text));
        if (passes) EXPECT_EQ(copy.rfind(R"({"ok":true,"data":")", 0), 0u) << copy;
        else EXPECT_EQ(copy, kCopyError);
    }
}

// A lone surrogate in the page's text is refused as "invalid" and by the copy, and the good
// cloud file stays; whole characters of every length go up and read back as they were.
TEST_F(StoreCloudDocuments, NothingIsUploadedOrKeptThatTheReadWouldRefuse) {
    struct Row {
        const char* what;
        std::vector<juce::juce_wchar> name;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"a lone high surrogate (half of a cut emoji)", {'a', 0xD83C, 'b'}, false},
        {"a lone low surrogate", {'a', 0xDFB5}, false},
        {"a pair as two code points", {0xD83C, 0xDFB5}, false},
        {"an emoji", {'a', 0x1F3B5}, true},
        {"two, three and four bytes", {0xE9, 0x20AC, 0x1F3B5, 0xFFFD}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        clearCloud();
        steam.setCloudFile(kAccount, kDocumentUtf8);
        juce::String text = R"({"schema":"com.kova.settings","version":2,"name":")";
        for (const juce::juce_wchar c : row.name) text += juce::String::charToString(c);
        text += "\"}";
        EXPECT_EQ(write(text), readWord(row.valid ? "ok" : "invalid"));
        EXPECT_EQ(steam.logCount("write "), row.valid ? 1 : 0);
        const std::string bytes(text.toRawUTF8(), text.getNumBytesAsUTF8());
        EXPECT_EQ(steam.cloudFile(kAccount), row.valid ? bytes : kDocumentUtf8);
        EXPECT_EQ(read(), readOk(row.valid ? bytes : kDocumentUtf8));
        const std::string copy = keep(text);
        if (row.valid) EXPECT_EQ(copy.rfind(R"({"ok":true,"data":")", 0), 0u) << copy;
        else EXPECT_EQ(copy, kCopyError);
        EXPECT_EQ(copies("cloud-conflict-").size(), row.valid ? 1 : 0);
    }
}

// Whatever the read refuses, a newer release's settings above all, is kept as it is before a
// write replaces it; a valid cloud file, or none, makes no such copy.
TEST_F(StoreCloudDocuments, ACloudFileTheReadRefusesIsKeptByteForByteBeforeTheWrite) {
    const std::string valid = R"({"schema":"com.kova.settings","version":2})";
    struct Row {
        const char* what;
        std::string cloud;  // empty: no cloud file
        bool kept;
    };
    const std::vector<Row> rows = {
        {"a newer release's version 3", R"({"schema":"com.kova.settings","version":3,"theme":"from-a-newer-release"})", true},
        {"a byte-order mark", "\xEF\xBB\xBF" + kDocumentUtf8, true},
        {"too deep", test::atDepth(valid, test::kBound + 1, false), true},
        {"bytes that are no UTF-8", "{\"schema\":\"com.kova.settings\",\"version\":2,\"n\":\"\xFF\xC3\"}", true},
        {"version true", R"({"schema":"com.kova.settings","version":true})", true},
        {"a valid file", kDocumentUtf8, false},
        {"no file", "", false},
        {"one byte, which no release reads", "{", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        clearCloud();
        if (!row.cloud.empty()) steam.setCloudFile(kAccount, row.cloud);
        EXPECT_EQ(write(asText(valid)), readWord("ok"));
        EXPECT_EQ(steam.cloudFile(kAccount), valid);
        const juce::Array<juce::File> kept = copies("cloud-refused-");
        ASSERT_EQ(kept.size(), row.kept ? 1 : 0);
        if (row.kept) {
            EXPECT_EQ(kept[0].getFileName(), "cloud-refused-20260301-003005.json");
            EXPECT_EQ(bytesOf(kept[0]), row.cloud);
        }
        // The next write replaces a valid file: no other copy.
        EXPECT_EQ(write(kDocument), readWord("ok"));
        EXPECT_EQ(copies("cloud-refused-").size(), row.kept ? 1 : 0);
    }
}

TEST_F(StoreCloudDocuments, ARefusedCloudFileThatCannotBeKeptIsNeverReplaced) {
    const std::string newer = R"({"schema":"com.kova.settings","version":3})";
    // A file where the settings folder belongs: the copy cannot be made, so nothing is written.
    clearCloud();
    steam.setCloudFile(kAccount, newer);
    ASSERT_TRUE(folder.replaceWithText("in the way"));
    EXPECT_EQ(write(kDocument), readWord("steam_unavailable"));
    EXPECT_EQ(steam.logCount("write "), 0);
    EXPECT_EQ(steam.cloudFile(kAccount), newer);
    ASSERT_TRUE(folder.deleteFile());

    // The cloud file cannot be read before the write: nothing is written either.
    setClient(R"(,"shortRead":true)");
    EXPECT_EQ(write(kDocument), readWord("steam_unavailable"));
    EXPECT_EQ(steam.logCount("write "), 0);
    EXPECT_EQ(steam.cloudFile(kAccount), newer);

    // Kept, then the store's write fails; the page writes again later: one copy is enough.
    setClient(R"(,"fileWrite":false)");
    EXPECT_EQ(write(kDocument), readWord("quota_exceeded"));
    EXPECT_EQ(steam.cloudFile(kAccount), newer);
    setClient("");
    now += 60000;
    EXPECT_EQ(write(kDocument), readWord("ok"));
    EXPECT_EQ(steam.cloudFile(kAccount), kDocumentUtf8);
    const juce::Array<juce::File> kept = copies("cloud-refused-");
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(bytesOf(kept[0]), newer);
}

TEST_F(StoreCloudDocuments, TheCopyIsTheWholeFileWhateverSizeTheStoreReports) {
    const std::string newer = R"({"schema":"com.kova.settings","version":3,"name":"another release"})";
    // The store reports the size of the file's first bytes (it changed since): all of it is kept.
    clearCloud();
    steam.setCloudFile(kAccount, newer);
    setClient(R"(,"fileSize":11)");
    EXPECT_EQ(write(kDocument), readWord("ok"));
    juce::Array<juce::File> kept = copies("cloud-refused-");
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(bytesOf(kept[0]), newer);

    // It reports more than the file holds: a short read, and the write does not go ahead.
    clearCloud();
    steam.setCloudFile(kAccount, newer);
    setClient(R"(,"fileSize":200)");
    EXPECT_EQ(write(kDocument), readWord("steam_unavailable"));
    EXPECT_EQ(steam.logCount("write "), 0);
    EXPECT_EQ(steam.cloudFile(kAccount), newer);
    EXPECT_EQ(copies("cloud-refused-").size(), 0);
}

// A write over the file this process wrote or found readable does not read it again while the
// store's size and time still describe it; a file another machine wrote since is read first.
TEST_F(StoreCloudDocuments, AWriteReadsTheCloudFileOnlyWhenAnotherMachineMayHaveWrittenIt) {
    clearCloud();
    EXPECT_EQ(write(kDocument), readWord("ok"));
    EXPECT_EQ(write(kDocument), readWord("ok"));
    EXPECT_EQ(steam.logCount("read "), 0);
    const std::string newer = R"({"schema":"com.kova.settings","version":3,"from":"another machine"})";
    steam.setCloudFile(kAccount, newer);
    EXPECT_EQ(write(kDocument), readWord("ok"));
    EXPECT_EQ(steam.logCount("read "), 1);
    const juce::Array<juce::File> kept = copies("cloud-refused-");
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(bytesOf(kept[0]), newer);
}

// Every copy is kept whole, but only the newest few stay: a machine that keeps meeting a newer
// release's file does not fill the settings folder.
TEST_F(StoreCloudDocuments, OnlyTheNewestRefusedCopiesAreKept) {
    clearCloud();
    std::vector<std::string> clouds;
    for (int i = 0; i < 8; ++i) {
        clouds.push_back(R"({"schema":"com.kova.settings","version":3,"n":)" + std::to_string(i) + "}");
        steam.setCloudFile(kAccount, clouds.back());
        now += 60000;
        ASSERT_EQ(write(kDocument), readWord("ok"));
    }
    const juce::Array<juce::File> kept = copies("cloud-refused-");
    ASSERT_EQ(kept.size(), 5);
    std::vector<std::string> held;
    for (const juce::File& file : kept) held.push_back(bytesOf(file));
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, std::vector<std::string>(clouds.begin() + 3, clouds.end()));
}

// The three callers agree on every text: a document the rule takes is read, written and kept;
// one it refuses is none of these.
TEST_F(StoreCloudDocuments, ReadWriteAndCopyJudgeByOneRule) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {R"({"version":2,"schema":"com.kova.settings"})", true},
        {" \n{\"schema\":\"com.kova.settings\",\"version\":2}\r\n", true},
        {R"({"schema":"com.kova.settings","version":2,"name":"a\ud800b"})", true},  // JSON.stringify's escape
        {R"({"schema":"com.kova.settings","version":true})", false},
        {R"({"schema":"com.kova.settings","version":"2"})", false},
        {R"({"schema":"com.kova.settings","version":18446744073709551618})", false},
        {R"({"schema":"com.kova.settings","version":2} trailing {{{)", false},
    };
    for (const auto& [text, valid] : rows) {
        SCOPED_TRACE(text);
        clearCloud();
        steam.setCloudFile(kAccount, text);
        EXPECT_EQ(read(), valid ? readOk(text) : readWord("invalid"));
        clearCloud();
        EXPECT_EQ(write(asText(text)), readWord(valid ? "ok" : "invalid"));
        EXPECT_EQ(steam.logCount("write "), valid ? 1 : 0);
        EXPECT_EQ(keep(asText(text)) == kCopyError, !valid);
    }
}

}  // namespace
}  // namespace kova::steam
