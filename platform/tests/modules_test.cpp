/*
 * Exercises the Windows-style module calls on a POSIX host: symbol lookup through the program's
 * own handle and through loaded libraries, the path and flag forms a load accepts, and the pairing
 * of loads with frees. Results are judged by the returned handle together with GetLastError, so a
 * failing call must be followed directly by the check of its code. The tests that load a real
 * module copy an installed CLAP plugin into the simulated C: drive first, and skip themselves
 * where that plugin is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/modules.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

TEST(Modules, ExportsAreFoundThroughTheProgramsHandleOnly) {
    HMODULE program = GetModuleHandleW(nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_NE(GetProcAddress(program, "pthread_create"), nullptr);  // a library the program links
    // Cleared first, so that the code read below can only come from this failed lookup.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(program, "kovaNoSuchExport_DML"), nullptr);
    EXPECT_EQ(GetLastError(), 127u);
    // A non-null value that no load returned has to be recognised as no module; it must end in
    // ERROR_INVALID_HANDLE and not in a symbol search.
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1000), "pthread_create"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetProcAddress(nullptr, "pthread_create"), nullptr);
}

// A library shipped beside the program is named by its Windows name alone; anything else is
// no such library (this program's run path holds none of them).
TEST(Modules, OnlyTheNameOfALibraryShippedBesideTheProgramIsLoadedThatWay) {
    // A missing library, a full path and a name without its extension all give the same error, so
    // the form of the name is not reported separately.
    for (const char16_t* name : {u"nosuch.dll", u"C:\\engine\\onnxruntime.dll", u"onnxruntime", u""}) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
    SetLastError(0);
    // The accepted name with one more search flag: the complaint is about the flags, although the
    // library is absent too.
    EXPECT_EQ(LoadLibraryExW(u"onnxruntime.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Modules, AProgramOutsideTheWorldsDrivesHasNoFileName) {
    test::SimWorld world;
    char16_t name[MAX_PATH] = u"unchanged";
    SetLastError(0);
    // A null module stands for the program itself. Its file lies outside the drives of the
    // simulated world, so no Windows path can name it.
    EXPECT_EQ(GetModuleFileNameW(nullptr, name, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The program's explicit handle is not taken in place of null here, though GetProcAddress
    // accepts it.
    EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), name, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Modules, LoadedModulesExportTheirOwnSymbols) {
    test::SimWorld world;
    const std::string source = "/usr/lib/clap/ZamComp.clap";
    if (!std::filesystem::exists(source)) GTEST_SKIP() << "zam-plugins is not installed";
    std::filesystem::create_directories(world.hostPath("C:\\mods"));
    std::filesystem::copy(source, world.hostPath("C:\\mods\\ZamComp.clap"));
    // Has the right extension and exists, so the load below fails because of its content and not
    // its path.
    test::writeFile(world.hostPath("C:\\mods\\text.clap"), "not a module");

    HMODULE module = LoadLibraryExW(u"C:\\mods\\ZamComp.clap", nullptr, 0);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "clap_entry"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "kovaNoSuchExport_DML"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    // One load allows one free; after it the handle is no longer known.
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The file is the one that loaded above, so the refusal is due to the flag value alone.
    EXPECT_EQ(LoadLibraryExW(u"C:\\mods\\ZamComp.clap", nullptr, 0x10), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LoadLibraryExW(u"C:\\mods\\text.clap", nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), 126u);
    // The same file by a relative path: the load wants a path with its drive.
    EXPECT_EQ(LoadLibraryExW(u"mods\\ZamComp.clap", nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(Modules, EveryLoadOfOneFileIsFreedOnce) {
    test::SimWorld world;
    const std::string source = "/usr/lib/clap/ZamComp.clap";
    if (!std::filesystem::exists(source)) GTEST_SKIP() << "zam-plugins is not installed";
    std::filesystem::create_directories(world.hostPath("C:\\mods"));
    std::filesystem::copy(source, world.hostPath("C:\\mods\\ZamComp.clap"));

    // The two loads differ in their flags and must still share one handle, since the file is the
    // same.
    HMODULE first = LoadLibraryExW(u"C:\\mods\\ZamComp.clap", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    HMODULE second = LoadLibraryExW(u"C:\\mods\\ZamComp.clap", nullptr, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first, second);
    EXPECT_TRUE(FreeLibrary(first));
    // Two loads minus one free leaves one, so symbols must still resolve; the free after this uses
    // up the last, and a third fails.
    EXPECT_NE(GetProcAddress(second, "clap_entry"), nullptr);
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_FALSE(FreeLibrary(second));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace kova::platform
