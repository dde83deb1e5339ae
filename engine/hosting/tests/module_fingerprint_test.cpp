/*
 * Checks the number that stands for the state of a plug-in module on disk, using files built in a
 * simulated world. Each test starts from one bundle with binaries, a moduleinfo.json and
 * resources. A bundle's value must move with its binaries and moduleinfo.json and ignore presets,
 * pictures and other files, while a single-file module follows its size and time. Shapes that are
 * too big, too deep, linked in the wrong place or no regular file or folder give no fingerprint at
 * all.
 */
#include "engine/hosting/scan/module_fingerprint.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/hosting/tests/plugin_tree.h"
#include "engine/ipc/transport/text_conversion.h"

namespace kova {
namespace {

using test::kVst3Root;

class ModuleFingerprintTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        test::putFile(world, bundle + "\\Contents\\x86_64-linux\\B.so", "linux binary");
        test::putFile(world, bundle + "\\Contents\\x86_64-win\\B.vst3", "windows binary");
        test::putFile(world, bundle + "\\Contents\\Resources\\moduleinfo.json", R"({"Name":"B"})");
        test::putFile(world, bundle + "\\Contents\\Resources\\preset.vstpreset", "preset");
        test::putFile(world, bundle + "\\Contents\\Resources\\picture.png", "png");
    }
    ModuleFingerprint of(const std::string& path) { return moduleFingerprint(utf8ToWide(path)); }
    // Keeps the bundle folder's own time, so that only what is inside it can tell.
    void keepingBundleTime(const std::function<void()>& change) {
        // The time has to be read before the change and written back after it.
        const auto time = std::filesystem::last_write_time(world.hostPath(bundle));
        change();
        std::filesystem::last_write_time(world.hostPath(bundle), time);
    }
    const std::string bundle = kVst3Root + "\\B.vst3";
};

TEST_F(ModuleFingerprintTest, WhatChangesTheValueOfABundle) {
    const ModuleFingerprint base = of(bundle);
    ASSERT_TRUE(base.ok);
    // Zero is what a failed fingerprint carries, so a good one must differ from it. With the top
    // bit clear the value also fits a signed 64-bit integer.
    EXPECT_NE(base.value, 0u);
    EXPECT_EQ(base.value >> 63, 0u);
    // Nothing changed in between, so a second run must give the same number.
    EXPECT_EQ(of(bundle).value, base.value);

    struct Case {
        const char* what;
        std::string file;
        std::string content;
        bool changes;
    };
    // The changes pile up in the one bundle, so the order of the rows matters. Edits of existing
    // files alter their length too, so a difference does not hang on file times alone. The new
    // readme.txt also touches the time of its Resources folder, which must not count.
    const Case cases[] = {
        {"a preset", "\\Contents\\Resources\\preset.vstpreset", "another preset", false},
        {"a picture", "\\Contents\\Resources\\picture.png", "another png", false},
        {"a new unrelated file", "\\Contents\\Resources\\readme.txt", "new", false},
        {"the Windows binary", "\\Contents\\x86_64-win\\B.vst3", "windows binary, new build", true},
        {"moduleinfo.json", "\\Contents\\Resources\\moduleinfo.json", R"({"Name":"B2"})", true},
        {"this platform's binary", "\\Contents\\x86_64-linux\\B.so", "linux binary, new build", true},
        {"a new Windows library", "\\Contents\\x86_64-win\\helper.dll", "dll", true},
        {"moduleinfo.json beside Resources", "\\Contents\\moduleinfo.json", "{}", true},
    };
    // Each row is compared with the state just before it. Measured against the first value, every
    // row after the first real change would look changed.
    std::uint64_t previous = base.value;
    for (const Case& c : cases) {
        keepingBundleTime([&] { test::putFile(world, bundle + c.file, c.content); });
        const ModuleFingerprint now = of(bundle);
        ASSERT_TRUE(now.ok) << c.what;
        EXPECT_EQ(now.value != previous, c.changes) << c.what;
        previous = now.value;
    }
}

TEST_F(ModuleFingerprintTest, ASingleFileModuleFollowsItsSizeAndTime) {
    const std::string file = kVst3Root + "\\One.vst3";
    test::putFile(world, file, "abc");
    const ModuleFingerprint first = of(file);
    ASSERT_TRUE(first.ok);
    // Three bytes become four, so the values differ even if both writes fall within one tick of
    // the file clock.
    test::putFile(world, file, "abcd");
    const ModuleFingerprint second = of(file);
    ASSERT_TRUE(second.ok);
    EXPECT_NE(first.value, second.value);
    EXPECT_EQ(second.value >> 63, 0u);
}

TEST_F(ModuleFingerprintTest, ShapesWithoutAFingerprint) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> build;
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}},
        {"513 relevant files",
         [&](const std::string& b) {
             // One more than the 512 accepted at the end of this test. The files are empty, so it
             // is their number that counts.
             for (int i = 0; i < 513; ++i) test::putFile(world, b + "\\Contents\\lib" + std::to_string(i) + ".dll", "");
         }},
        {"a relevant link",
         [&](const std::string& b) {
             test::putFile(world, b + "\\Contents\\real.bin", "x");
             // The link's own name makes it relevant, not its target: M.so leads to real.bin and
             // is refused, while other-link further down leads to a library and does no harm.
             test::putLink(world, b + "\\Contents\\x86_64-linux\\M.so", b + "\\Contents\\real.bin");
         }},
        {"16 385 entries",
         [&](const std::string& b) {
             test::putFolder(world, b + "\\Contents\\many");
             const std::string host = world.hostPath(b + "\\Contents\\many");
             // None of these names is a relevant one; the walk is bounded by all entries, not just
             // by those that enter the value.
             for (int i = 0; i < 16384; ++i) test::writeFile(host + "/" + std::to_string(i), "");
         }},
        {"an entry 17 folders deep",
         [&](const std::string& b) {
             std::string p = b;
             // The file at the bottom is irrelevant as well, yet the depth alone rules the module
             // out; 16 folders still pass below.
             for (int i = 0; i < 17; ++i) p += "\\d";
             test::putFile(world, p + "\\x.txt", "");
         }},
        {"the module path is a link",
         [&](const std::string& b) {
             // The target would be a proper bundle, so the failure comes from the link at the
             // module path itself.
             test::putFile(world, "C:\\Elsewhere\\M.vst3\\Contents\\x86_64-linux\\M.so", "x");
             test::putLink(world, b, "C:\\Elsewhere\\M.vst3");
         }},
        {"a FIFO", [&](const std::string& b) { ASSERT_TRUE(test::putFifo(world, b)); }},
        {"a socket", [&](const std::string& b) { ASSERT_TRUE(test::putSocket(world, b)); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Every shape gets its own module path, so nothing is left over from the case before.
        const std::string b = kVst3Root + "\\M" + std::to_string(n++) + ".vst3";
        c.build(b);
        const ModuleFingerprint f = of(b);
        EXPECT_FALSE(f.ok) << c.what;
        EXPECT_EQ(f.value, 0u) << c.what;
    }
    // Right at the bounds it still works.
    const std::string edge = kVst3Root + "\\Edge.vst3";
    // One bundle holds 512 relevant files, a file 16 folders deep and a link with an unrelated
    // name, all at once.
    for (int i = 0; i < 512; ++i) test::putFile(world, edge + "\\Contents\\lib" + std::to_string(i) + ".dll", "");
    std::string deep = edge;
    for (int i = 0; i < 16; ++i) deep += "\\d";
    test::putFile(world, deep + "\\x.txt", "");
    test::putLink(world, edge + "\\Contents\\other-link", edge + "\\Contents\\lib0.dll");
    EXPECT_TRUE(of(edge).ok);
}

}  // namespace
}  // namespace kova
