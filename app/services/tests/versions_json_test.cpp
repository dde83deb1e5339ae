/*
 * Checks how the installed versions file is read from the application folder of a simulated
 * Windows machine. Each case writes the file and reads it back: an object within the size and
 * nesting bounds comes through, and everything else gives a void value.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/services/install_folders.h"
#include "app/services/versions_json.h"
#include "tests/support/deep_json.h"
#include "tests/support/sim_world.h"

namespace {

class VersionsJson : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        // The file is written through the host's path for the folder, while the code under test is
        // given the Windows path. Both must name the same folder or every read would find nothing.
        folder = world.hostPath("C:\\Program Files\\KOVA");
        std::filesystem::create_directories(folder);
        kova::bridge::setApplicationFolderForTesting(u"C:\\Program Files\\KOVA");
    }
    void TearDown() override { kova::bridge::setApplicationFolderForTesting({}); }
    void write(const std::string& text) { kova::test::writeFile(folder + "/versions.json", text); }

    std::string folder;
};

// An object padded with spaces to exactly `size` bytes.
std::string objectOfSize(std::size_t size) {
    std::string text = "{\"app\":\"0.1.9\"}";
    // The spaces go in after the opening brace, where JSON allows them. The text has 15 bytes, so
    // a size of 65536 adds 65521 spaces; a size below 15 would wrap the unsigned subtraction.
    text.insert(1, size - text.size(), ' ');
    return text;
}

TEST_F(VersionsJson, ReadsOnlyAnObjectOfAtMost64KiB) {
    // Has to come before the first write, while the folder is still empty.
    EXPECT_TRUE(readVersionsJson().isVoid());  // missing
    struct Row {
        std::string text;
        bool object;
    };
    const Row rows[] = {
        {"{\"app\":\"0.1.9\",\"engine\":\"0.1.9\"}", true},
        {objectOfSize(65536), true},
        {objectOfSize(65537), false},
        {"[1,2]", false},
        {"", false},
        {"\"0.1.9\"", false},
        {"{\"app\":", false},
    };
    for (const Row& row : rows) {
        write(row.text);
        const juce::var versions = readVersionsJson();
        EXPECT_EQ(versions.getDynamicObject() != nullptr, row.object) << row.text.size();
        if (row.object) {
            EXPECT_EQ(versions["app"].toString(), "0.1.9");
        } else {
            EXPECT_TRUE(versions.isVoid());
        }
    }
}

TEST_F(VersionsJson, NestingPastTheBoundIsNoObject) {
    const std::string valid = "{\"app\":\"0.1.9\"}";
    const std::vector<kova::test::DeepJsonCase> rows = kova::test::pastTheBound(valid);
    for (const kova::test::DeepJsonCase& row : rows) {
        write(row.text);
        EXPECT_TRUE(readVersionsJson().isVoid()) << row.what;
    }
    // The same object nested exactly to the bound is still read, so the refusals above come from
    // depth alone.
    write(kova::test::atDepth(valid, kova::test::kBound, true));
    EXPECT_EQ(readVersionsJson()["app"].toString(), "0.1.9");
}

}  // namespace
