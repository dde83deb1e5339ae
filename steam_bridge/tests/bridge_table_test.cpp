/*
 * Checks the function table that KovaSteam_GetApi hands out and the built library as a file. The
 * table tests prefill a table with a known byte, call the function in this process and look at
 * what changed. The others read the file at bridgeLibraryPath() with nm, readelf and the
 * platform's resource reader. No client state is involved, so these are plain tests without the
 * fixture class.
 */
#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "kova/platform/system/pe_resources.h"
#include "kova/platform/system/version_info.h"
#include "steam_bridge/tests/bridge_fixture.h"
#include "steam_bridge/tests/bridge_paths.h"

namespace kova::steam::test {
namespace {

// Returns what the command wrote to standard output. The exit status is dropped and a pipe that
// fails to open gives an empty string, so a missing tool shows up as a text mismatch in the
// caller.
std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
    return out;
}

TEST(BridgeTable, RefusalsWriteNothing) {
    struct Case {
        std::uint32_t version, size;
        bool table;
    };
    // Each case breaks one condition and keeps the others right: no table, a version other than 1,
    // or a size other than 104. A size of 105 is refused too, so a larger table is not accepted as
    // compatible.
    const Case cases[] = {{1, 104, false}, {2, 104, true}, {0, 104, true}, {1, 96, true}, {1, 105, true}, {1, 0, true}};
    for (const Case& c : cases) {
        KovaSteamApi table;
        std::memset(&table, 0xAB, sizeof table);
        EXPECT_EQ(KovaSteam_GetApi(c.version, c.size, c.table ? &table : nullptr), 2) << c.version << "/" << c.size;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&table);
        for (std::size_t i = 0; i < sizeof table; ++i) ASSERT_EQ(bytes[i], 0xAB) << "byte " << i;
    }
}

TEST(BridgeTable, FillsEveryByteWithElevenSlotsInsideTheLibrary) {
    KovaSteamApi table;
    std::memset(&table, 0xCC, sizeof table);
    ASSERT_EQ(KovaSteam_GetApi(1, 104, &table), 0);
    EXPECT_EQ(table.size, 104u);
    EXPECT_EQ(table.version, 1u);
    EXPECT_EQ(table.appId, std::uint64_t{kAppId});
    Dl_info library{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&KovaSteam_GetApi), &library), 0);
    void* slots[kKovaSteamApiSlots];
    // The slots start at byte 16, after the size, the version and the 8-byte app ID: 16 + 11 * 8 =
    // 104.
    std::memcpy(slots, reinterpret_cast<const char*>(&table) + 16, sizeof slots);
    std::set<void*> distinct;
    for (void* slot : slots) {
        ASSERT_NE(slot, nullptr);
        Dl_info info{};
        // A slot left at 0xCC would pass the null check above, but no loaded module contains such
        // an address, so the lookup fails.
        ASSERT_NE(::dladdr(slot, &info), 0);
        // Equal base addresses mean the same loaded module, so a slot pointing into the SDK or the
        // test program is caught.
        EXPECT_EQ(info.dli_fbase, library.dli_fbase) << info.dli_fname;
        distinct.insert(slot);
    }
    // The set drops duplicates, so two slots sharing one function would make the count too small.
    EXPECT_EQ(distinct.size(), kKovaSteamApiSlots);
}

TEST(BridgeTable, TheLibraryExportsOnlyItsTableFunctionAndNeedsTheSdkBySoname) {
    const std::string exported =
        commandOutput("nm -D --defined-only '" + bridgeLibraryPath() + "' | awk '{print $3}'");
    // Compared as a whole, so one more exported symbol fails the test.
    EXPECT_EQ(exported, "KovaSteam_GetApi\n");
    const std::string dynamic = commandOutput("readelf -d '" + bridgeLibraryPath() + "'");
    EXPECT_NE(dynamic.find("Library soname: [kova_steam.dll]"), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("Shared library: [steam_api64.dll]"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
    // Needs its own search, because "RUNPATH" does not contain "RPATH".
    EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
    const std::string sdk = commandOutput("readelf -d '" + sdkLibraryPath() + "'");
    EXPECT_NE(sdk.find("Library soname: [steam_api64.dll]"), std::string::npos) << sdk;
}

TEST(BridgeTable, CarriesItsVersionResource) {
    FILE* file = std::fopen(bridgeLibraryPath().c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    platform::pe::ResourceReader reader;
    // The callback uses the open file, so fclose comes after the last call on the reader.
    const bool opened = reader.open(
        [file](std::uint64_t offset, void* out, std::size_t n) {
            return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(out, 1, n, file) == n;
        },
        static_cast<std::uint64_t>(size));
    ASSERT_TRUE(opened);
    const auto versions = reader.list(platform::pe::kRtVersion);
    ASSERT_EQ(versions.size(), 1u);
    const std::vector<std::uint8_t> block = reader.data(versions[0]);
    std::fclose(file);
    auto text = [&](const char16_t* key) {
        void* value = nullptr;
        platform::UINT length = 0;
        // The value points into the block, so the text is copied out. The length includes the
        // terminating zero, and the test for 0 keeps length - 1 from wrapping round.
        if (!platform::VerQueryValueW(block.data(), key, &value, &length) || length == 0) return std::u16string();
        return std::u16string(static_cast<const char16_t*>(value), length - 1);
    };
    EXPECT_EQ(text(u"\\StringFileInfo\\040904b0\\FileVersion"), u"0.1.9.0");
    EXPECT_EQ(text(u"\\StringFileInfo\\040904b0\\ProductVersion"), u"0.1.9.0");
    EXPECT_EQ(text(u"\\StringFileInfo\\040904b0\\OriginalFilename"), u"kova_steam.dll");
    EXPECT_EQ(text(u"\\StringFileInfo\\040904b0\\ProductName"), u"KOVA");
    EXPECT_FALSE(text(u"\\StringFileInfo\\040904b0\\CompanyName").empty());
}

}  // namespace
}  // namespace kova::steam::test
