// VirtualQuery over this process's mappings, and module handles by name.
#include <gtest/gtest.h>

#include <memory>

#include "kova/platform/faults/faults.h"
#include "kova/platform/processes/memory.h"
#include "kova/platform/processes/modules.h"

using namespace kova::platform;

namespace {

// Asks VirtualQuery about program code, a heap block and an unmapped address, then looks up
// modules by name and tries restricted loads. This empty function only lends its address as a
// sample of the program's own code. A query that succeeds returns 48, the size of the filled
// structure, and a refused one returns 0. GetLastError is read straight after the call it belongs
// to.
void codeOfThisProgram() {}

TEST(VirtualQueryTest, CodeOfTheProgramIsExecutableImage) {
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(reinterpret_cast<const void*>(&codeOfThisProgram), &info, sizeof info), 48u);
    EXPECT_EQ(info.Type, MEM_IMAGE);
    EXPECT_EQ(info.State, MEM_COMMIT);
    EXPECT_EQ(info.AllocationBase, GetModuleHandleW(nullptr));
    EXPECT_EQ(info.Protect, PAGE_EXECUTE_READ);
    EXPECT_LE(info.BaseAddress, reinterpret_cast<const void*>(&codeOfThisProgram));
    EXPECT_GT(info.RegionSize, 0u);
}

TEST(VirtualQueryTest, HeapIsPrivateReadWriteAndAShortBufferIsRefused) {
    auto block = std::make_unique<char[]>(1 << 20);
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(block.get(), &info, sizeof info), 48u);
    EXPECT_NE(info.Type, MEM_IMAGE);
    EXPECT_EQ(info.Protect, PAGE_READWRITE);
    // One byte less than the 48 the structure takes, so the call is refused.
    EXPECT_EQ(VirtualQuery(block.get(), &info, 47), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(VirtualQuery(block.get(), nullptr, 48), 0u);
}

TEST(VirtualQueryTest, AnUnmappedAddressIsFree) {
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(reinterpret_cast<const void*>(0x1000), &info, sizeof info), 48u);
    // An address with nothing mapped is still an answered query: the call returns 48 and the state
    // carries the result.
    EXPECT_EQ(info.State, MEM_FREE);
    EXPECT_EQ(info.AllocationBase, nullptr);
}

TEST(ModuleNames, ALoadedLibraryIsFoundByItsSonameAndNothingIsLoaded) {
    EXPECT_NE(GetModuleHandleW(u"libc.so.6"), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"kova_steam.dll"), nullptr);
    EXPECT_EQ(GetLastError(), 126u);
    EXPECT_EQ(GetModuleHandleW(u"/usr/lib/x86_64-linux-gnu/libc.so.6"), nullptr) << "a name, not a path";
}

TEST(ModuleNames, RestrictedLoadsTakeOnlyTheirFlagPair) {
    EXPECT_EQ(LoadLibraryExW(u"C:\\none.dll", nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LoadLibraryExW(u"C:\\none.dll", nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32),
              nullptr);
    // With both flags the load still fails, so a null result alone proves nothing; an error other
    // than the one above shows that the flags were accepted.
    EXPECT_NE(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
