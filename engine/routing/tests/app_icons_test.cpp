/*
 * Checks the icon replies from end to end: small executables are built in the simulated world,
 * requested through appIconsReply, and the JSON rows, decoded pixels, disk cache files and memory
 * cache are compared with expectations. An answer can come from memory, from a cache file or from
 * a fresh render, so tests reset the memory cache, edit the file or move the fake clock to force
 * one source. The two IconPixels tests call the pixel and encoding functions directly. Tests that
 * build executables skip themselves when the resource tools are absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/process/persistence/json.h"
#include "engine/routing/catalogue_replies.h"
#include "engine/routing/icon_cache_file.h"
#include "engine/routing/icon_render.h"
#include "engine/routing/icons_testing.h"
#include "engine/routing/tests/catalogue_fixtures.h"
#include "engine/routing/tests/icon_fixtures.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/shell/icons.h"
#include "kova/platform/shell/pe_icons.h"
#include "kova/platform/shell/wic.h"
#include "kova/platform/world.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

namespace p = kova::platform;
using catalogue_test::IcoEntry;

std::atomic<std::uint64_t> gIconTicks{5000};
std::uint64_t iconTicks() { return gIconTicks.load(); }

// FNV-1a 64 from the engine's start value, written out here on its own.
std::string expectedCacheName(const std::string& path) {
    std::uint64_t h = 0x14650fb0739d0383ull;
    for (char c : path) {
        // Without the cast a signed char holding a byte of 0x80 or more would be sign-extended and
        // flip the upper 56 bits as well. The path is hashed as spelt, so the same path with
        // forward slashes or in another case gets a different file name.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.txt", static_cast<unsigned long long>(h));
    return name;
}

class AppIconsTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        // The memory cache, the clock and the injected imaging failures outlive a test, so each
        // test of this fixture starts and ends by resetting them.
        resetIconMemoryCacheForTesting();
        gIconTicks = 5000;
        setIconClockForTesting(&iconTicks);
        p::wic_host::clearFailures();
        world.kovaDataDir();  // the engine's folder exists; the cache makes only its own level
    }
    void TearDown() override {
        setIconClockForTesting(nullptr);
        resetIconMemoryCacheForTesting();
        p::wic_host::clearFailures();
    }
    // An executable (resource-only PE) with one icon group of these entries; no entries:
    // an executable without icons.
    std::string exe(const std::string& windowsPath, const std::vector<IcoEntry>& entries) {
        if (!catalogue_test::haveResourceTools()) return {};
        const std::string work = world.root() + "/fixtures";
        std::filesystem::create_directories(work);
        const std::string host = world.hostPath(windowsPath);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::string rc = catalogue_test::versionRc({{{0x0409, 1200, "Fixture"}}});
        if (!entries.empty()) {
            const std::string ico = "icon" + std::to_string(++icons_) + ".ico";
            test::writeFile(work + "/" + ico, catalogue_test::icoFile(entries));
            rc += "1 ICON \"" + ico + "\"\n";
        }
        EXPECT_TRUE(catalogue_test::buildResourcePe(rc, work, host));
        return host;
    }
    static std::string request(const std::vector<std::string>& paths) { return appIconsReply(paths); }
    static std::vector<std::pair<std::string, std::string>> icons(const std::string& reply) {
        std::vector<std::pair<std::string, std::string>> out;
        std::string data;
        EXPECT_TRUE(findJsonMember(reply, "data", &data)) << reply;
        // Cuts each object at the next closing brace, which works because the objects are flat and
        // the paths used here contain no brace.
        for (std::size_t at = data.find("{\"path\":"); at != std::string::npos; at = data.find("{\"path\":", at + 1)) {
            const std::size_t end = data.find('}', at);
            const std::string object = data.substr(at, end - at + 1);
            out.emplace_back(getJsonString(object, "path"), getJsonString(object, "iconPngBase64"));
        }
        return out;
    }
    static p::pe::IconImage decoded(const std::string& base64) {
        std::string png;
        p::pe::IconImage image;
        EXPECT_TRUE(base64Decode(base64, png));
        EXPECT_TRUE(p::pe::decodePngBgra(reinterpret_cast<const std::uint8_t*>(png.data()), png.size(), image));
        return image;
    }
    std::string cacheFile(const std::string& path) const {
        return world.hostPath(std::string(test::SimWorld::kLocalAppData) + "\\KOVA\\icon-cache\\" + expectedCacheName(path));
    }
    int icons_ = 0;
};

TEST_F(AppIconsTest, OnlyDriveLetterPathsOfExistingExecutablesAmongTheFirst64) {
    if (!catalogue_test::haveResourceTools()) GTEST_SKIP() << "binutils-mingw-w64-x86-64 is not installed";
    exe("C:\\Apps\\App.EXE", {catalogue_test::alphaEntry()});
    std::filesystem::create_directories(world.hostPath("C:\\Apps\\x.exe"));
    EXPECT_EQ(request({}), "{\"ok\":true,\"data\":[]}");
    EXPECT_EQ(appIconsReply(std::vector<std::string>{}), "{\"ok\":true,\"data\":[]}");
    // Only the first and last paths qualify. The others lack the separator after the drive, name a
    // network share, have nothing before the extension, are a directory or do not exist.
    const auto rows = icons(request({"C:/Apps/App.EXE", "C:App.exe", "\\\\server\\share\\app.exe", "C:\\.exe",
                                     "C:\\Apps\\x.exe", "C:\\Apps\\missing.exe", "C:\\Apps\\App.EXE"}));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, "C:/Apps/App.EXE");
    EXPECT_EQ(rows[1].first, "C:\\Apps\\App.EXE");
    EXPECT_TRUE(iconMemoryHasForTesting("C:/Apps/App.EXE") && iconMemoryHasForTesting("C:\\Apps\\App.EXE"));
    EXPECT_TRUE(test::fileExists(cacheFile("C:/Apps/App.EXE")) && test::fileExists(cacheFile("C:\\Apps\\App.EXE")));

    // The limit counts requested paths, not found ones: 64 missing files use it up, so the
    // existing file at positions 65 to 70 goes unanswered.
    std::vector<std::string> seventy(64, "C:\\Apps\\missing.exe");
    for (int i = 0; i < 6; ++i) seventy.push_back("C:\\Apps\\App.EXE");
    EXPECT_EQ(request(seventy), "{\"ok\":true,\"data\":[]}");
}

// Fault mended: a request spelt in another case than the file's name is answered, as on Windows.
TEST_F(AppIconsTest, PathsSpeltInAnotherCaseAreAnswered) {
    if (!catalogue_test::haveResourceTools()) GTEST_SKIP() << "binutils-mingw-w64-x86-64 is not installed";
    exe("C:\\Apps\\Player\\player.exe", {catalogue_test::alphaEntry()});
    // Three of the four are answered, each under the spelling it was asked with; the equal icons
    // show that they reached one file.
    const auto rows = icons(request({"C:\\Apps\\Player\\player.EXE", "c:\\APPS\\player\\Player.exe",
                                     "C:\\Apps\\Player\\player.exe", "C:\\Apps\\Player\\other.EXE"}));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].first, "C:\\Apps\\Player\\player.EXE");
    EXPECT_EQ(rows[1].first, "c:\\APPS\\player\\Player.exe");
    EXPECT_EQ(rows[0].second, rows[2].second);
    EXPECT_EQ(rows[1].second, rows[2].second);
}

TEST_F(AppIconsTest, PixelsAlphaExactMaskToAlphaAndTheGenericIconLast) {
    if (!catalogue_test::haveResourceTools()) GTEST_SKIP() << "binutils-mingw-w64-x86-64 is not installed";
    const IcoEntry alpha = catalogue_test::alphaEntry();
    const IcoEntry masked = catalogue_test::maskedEntry();
    IcoEntry png = catalogue_test::alphaEntry();
    png.bits = 0;
    IcoEntry small = catalogue_test::alphaEntry(32);
    // The 32-pixel entry comes first, so a width of 64 below shows that the larger entry is chosen
    // whatever the order.
    exe("C:\\Px\\alpha.exe", {small, alpha});
    exe("C:\\Px\\masked.exe", {masked});
    exe("C:\\Px\\png.exe", {png});
    exe("C:\\Px\\scaled.exe", {small});
    exe("C:\\Px\\none.exe", {});
    const auto rows = icons(request({"C:\\Px\\alpha.exe", "C:\\Px\\masked.exe", "C:\\Px\\png.exe", "C:\\Px\\scaled.exe",
                                     "C:\\Px\\none.exe"}));
    ASSERT_EQ(rows.size(), 5u);
    const p::pe::IconImage a = decoded(rows[0].second);
    ASSERT_EQ(a.width, 64u);
    EXPECT_EQ(a.bgra, alpha.bgra);
    const p::pe::IconImage m = decoded(rows[1].second);
    ASSERT_EQ(m.bgra.size(), masked.bgra.size());
    bool maskRight = true;
    for (std::size_t i = 0; i < masked.mask.size(); ++i) {
        // A mask value of 1 means transparent: alpha 0, otherwise 255. Of the colours only blue,
        // the first byte of each pixel, is compared.
        maskRight = maskRight && m.bgra[i * 4 + 3] == (masked.mask[i] ? 0 : 255) && m.bgra[i * 4] == masked.bgra[i * 4];
    }
    EXPECT_TRUE(maskRight);
    EXPECT_EQ(decoded(rows[2].second).bgra, png.bgra);
    const p::pe::IconImage s = decoded(rows[3].second);
    EXPECT_EQ(s.width, 64u);  // the 32 × 32 entry, scaled
    EXPECT_EQ(std::vector<std::uint8_t>(s.bgra.begin(), s.bgra.begin() + 4),
              std::vector<std::uint8_t>(small.bgra.begin(), small.bgra.begin() + 4));
    const p::pe::IconImage generic = decoded(rows[4].second);
    EXPECT_EQ(generic.width, 32u);  // the shell's generic icon for executables
    EXPECT_EQ(generic.bgra[3], 0);
    // Alpha of the centre pixel: row 16, column 16 of 32 gives pixel 528, byte 528 × 4 + 3 = 2115.
    // Byte 3 above is the corner's alpha.
    EXPECT_EQ(generic.bgra[(16 * 32 + 16) * 4 + 3], 255);
}

TEST_F(AppIconsTest, DiskCacheFilesAreCheckedAndRewrittenWhenStaleOrCorrupt) {
    if (!catalogue_test::haveResourceTools()) GTEST_SKIP() << "binutils-mingw-w64-x86-64 is not installed";
    const std::string path = "C:\\Cache\\app.exe";
    const std::string host = exe(path, {catalogue_test::alphaEntry()});
    const auto first = icons(request({path}));
    ASSERT_EQ(first.size(), 1u);
    const std::string file = cacheFile(path);
    const std::string content = test::readFile(file);
    // The first line with its newline: a format tag, the executable's size and a further value;
    // the base64 icon follows directly.
    const std::string header = content.substr(0, content.find('\n') + 1);
    ASSERT_EQ(header.rfind("kova-icon-v1 " + std::to_string(std::filesystem::file_size(host)) + " ", 0), 0u) << header;
    EXPECT_EQ(content.substr(header.size()), first[0].second);

    // Eight signature bytes and three more, not a real picture. It cannot equal a rendered icon,
    // so getting it back proves that the answer came from the file.
    const std::string served = base64Encode(reinterpret_cast<const std::uint8_t*>("\x89PNG\r\n\x1a\nxyz"), 11);
    // Each refused row breaks one rule. "too long" is filled to kIconCacheFileLimit + 1 bytes, one
    // over the limit; "not a png" is proper base64 whose decoded bytes lack the PNG signature.
    struct Row {
        const char* label;
        std::string content;
        bool served;
    } rows[] = {
        {"valid", header + served, true},
        {"another size", "kova-icon-v1 1 2\n" + served, false},
        {"header only", header, false},
        {"too long", header + std::string(kIconCacheFileLimit + 1 - header.size(), 'A'), false},
        {"not base64", header + "!!!!" + served, false},
        {"not a png", header + base64Encode(reinterpret_cast<const std::uint8_t*>("GIF89a.."), 8), false},
    };
    for (const Row& row : rows) {
        // Otherwise memory would answer and the file would not be read.
        resetIconMemoryCacheForTesting();
        test::writeFile(file, row.content);
        const auto got = icons(request({path}));
        ASSERT_EQ(got.size(), 1u) << row.label;
        EXPECT_EQ(got[0].second == served, row.served) << row.label;
        EXPECT_EQ(test::readFile(file) == row.content, row.served) << row.label;  // rewritten after the render
    }
    // A replaced executable is rendered again although its old file is still there.
    resetIconMemoryCacheForTesting();
    test::writeFile(file, header + served);
    // The new icon changes the executable, so the old header no longer matches it; the file must
    // then carry another header.
    exe(path, {catalogue_test::maskedEntry()});
    const auto replaced = icons(request({path}));
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_NE(replaced[0].second, served);
    EXPECT_NE(test::readFile(file).substr(0, header.size()), header);

    // Without LOCALAPPDATA there is no disk cache.
    resetIconMemoryCacheForTesting();
    // Removed first, so that its absence at the end shows that nothing was written. The variable
    // is saved and put back so that the change ends with this test.
    std::filesystem::remove(file);
    const std::u16string local = p::environmentVariable(u"LOCALAPPDATA");
    ASSERT_TRUE(p::SetEnvironmentVariableW(u"LOCALAPPDATA", nullptr));
    EXPECT_EQ(icons(request({path})).size(), 1u);
    ASSERT_TRUE(p::SetEnvironmentVariableW(u"LOCALAPPDATA", local.c_str()));
    EXPECT_FALSE(test::fileExists(file));
}

TEST_F(AppIconsTest, MemoryCacheNegativeEntriesAndEviction) {
    if (!catalogue_test::haveResourceTools()) GTEST_SKIP() << "binutils-mingw-w64-x86-64 is not installed";
    const std::string path = "C:\\Neg\\app.exe";
    exe(path, {catalogue_test::alphaEntry()});
    p::wic_host::failStep(p::wic_host::Step::CreateFactory, -1);
    EXPECT_TRUE(icons(request({path})).empty());
    p::wic_host::clearFailures();
    // One tick short of 1800000 after the failure at 5000. The imaging failure is already cleared,
    // so an empty reply can only come from the stored negative entry; one tick more and it is
    // rendered again.
    gIconTicks = 5000 + 1799999;
    EXPECT_TRUE(icons(request({path})).empty());  // still the negative entry
    gIconTicks = 5000 + 1800000;
    EXPECT_EQ(icons(request({path})).size(), 1u);

    // 257 stores at different times: the first leaves memory, its file serves it again.
    resetIconMemoryCacheForTesting();
    const std::string hostExe = world.hostPath(path);
    for (int i = 0; i < 257; ++i) {
        const std::string copy = "C:\\Many\\a" + std::to_string(i) + ".exe";
        std::filesystem::create_directories(std::filesystem::path(world.hostPath(copy)).parent_path());
        std::filesystem::copy_file(hostExe, world.hostPath(copy), std::filesystem::copy_options::overwrite_existing);
        // A tick of its own for each store makes a0 the oldest without a tie. The 257th store
        // exceeds the 256 entries kept, so a0 goes and a1 stays.
        gIconTicks = 10000000 + static_cast<std::uint64_t>(i);
        ASSERT_EQ(icons(request({copy})).size(), 1u);
    }
    EXPECT_EQ(iconMemoryEntriesForTesting(), 256u);
    EXPECT_FALSE(iconMemoryHasForTesting("C:\\Many\\a0.exe"));
    EXPECT_TRUE(iconMemoryHasForTesting("C:\\Many\\a1.exe"));
    EXPECT_EQ(icons(request({"C:\\Many\\a0.exe"})).size(), 1u);
}

TEST_F(AppIconsTest, WorkerCountFollowsTheProcessorCount) {
    if (!catalogue_test::haveResourceTools()) GTEST_SKIP() << "binutils-mingw-w64-x86-64 is not installed";
    ASSERT_TRUE(p::ensureWorldDir("policy"));
    const std::string host = exe("C:\\W\\app.exe", {catalogue_test::alphaEntry(16)});
    std::vector<std::u16string> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(u"C:\\W\\app.exe");
    // Worker threads expected: none with 4 or 5 processors, 8 for 20 paths with 12, and not more
    // than there are paths, as 12 processors with 3 paths give 3 and 64 with 20 give 20.
    struct Row {
        const char* cpus;
        std::size_t paths;
        unsigned threads;
    } rows[] = {{"4", 20, 0}, {"5", 20, 0}, {"12", 20, 8}, {"12", 3, 3}, {"64", 20, 20}};
    for (const Row& row : rows) {
        test::writeFile(p::worldPath("policy/cpus"), row.cpus);
        const std::vector<std::u16string> paths(twenty.begin(), twenty.begin() + static_cast<long>(row.paths));
        const std::vector<std::string> out = renderIconsInParallel(paths);
        EXPECT_EQ(lastIconWorkerThreadsForTesting(), row.threads) << row.cpus << " cpus";
        ASSERT_EQ(out.size(), row.paths);
        for (const std::string& icon : out) EXPECT_FALSE(icon.empty());
    }
}

TEST(IconPixels, IconToBgraUsesTheMaskOnlyWithoutAlpha) {
    const std::vector<std::uint8_t> clear(4 * 4, 0), opaque = {1, 2, 3, 200};
    std::vector<std::uint8_t> withAlpha;
    for (int i = 0; i < 4; ++i) withAlpha.insert(withAlpha.end(), opaque.begin(), opaque.end());
    const std::vector<std::uint8_t> mask = {1, 0, 0, 1};
    std::uint32_t w = 9, h = 9;
    p::HICON keep = p::icon_host::makeIcon(2, 2, withAlpha, mask);
    // The alpha values are 200, so the mask is left unused and the pixels come back unchanged.
    EXPECT_EQ(iconToBgra(keep, w, h), withAlpha);
    EXPECT_EQ(w, 2u);
    p::HICON masked = p::icon_host::makeIcon(2, 2, clear, mask);
    const std::vector<std::uint8_t> pixels = iconToBgra(masked, w, h);
    ASSERT_EQ(pixels.size(), 16u);
    // With alpha all zero the mask decides: pixel 0 has mask 1 and gets alpha 0 at byte 3, pixel 1
    // has mask 0 and gets 255 at byte 7.
    EXPECT_EQ(pixels[3], 0);
    EXPECT_EQ(pixels[7], 255);
    p::icon_host::failGetDIBits(false, true);  // the mask cannot be read: alpha stays 0
    EXPECT_EQ(iconToBgra(masked, w, h)[7], 0);
    // Here the colour bits cannot be read, which unlike an unreadable mask leaves no picture:
    // empty pixels and width 0.
    p::icon_host::failGetDIBits(true, false);
    EXPECT_TRUE(iconToBgra(masked, w, h).empty());
    EXPECT_EQ(w, 0u);
    p::icon_host::failGetDIBits(false, false);
    p::icon_host::failGetDC(true);
    EXPECT_TRUE(iconToBgra(masked, w, h).empty());
    p::icon_host::failGetDC(false);
    EXPECT_TRUE(iconToBgra(nullptr, w, h).empty());
    p::DestroyIcon(keep);
    p::DestroyIcon(masked);
}

TEST(IconPixels, EveryFailingImagingStepGivesNoPng) {
    const std::vector<std::uint8_t> pixels(8 * 8 * 4, 0x7F);
    // S_OK, not S_FALSE: COM must not be initialised on this thread yet, and the call is balanced
    // at the end.
    ASSERT_EQ(p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED), p::S_OK);
    ASSERT_FALSE(encodePngWic(pixels.data(), 8, 8).empty());
    // Fails one step at a time, up to StreamRead; a step added after it needs a new upper bound.
    // Clearing before the next round keeps an earlier failure from hiding the later step.
    for (int step = 1; step <= static_cast<int>(p::wic_host::Step::StreamRead); ++step) {
        p::wic_host::failStep(static_cast<p::wic_host::Step>(step), 1);
        EXPECT_TRUE(encodePngWic(pixels.data(), 8, 8).empty()) << step;
        p::wic_host::clearFailures();
    }
    p::CoUninitialize();
    // Six bytes fill two groups of three and give eight characters without padding; two bytes give
    // three characters and one equals sign.
    EXPECT_EQ(base64Encode(reinterpret_cast<const std::uint8_t*>("foobar"), 6), "Zm9vYmFy");
    EXPECT_EQ(base64Encode(reinterpret_cast<const std::uint8_t*>("fo"), 2), "Zm8=");
}

}  // namespace
}  // namespace kova
