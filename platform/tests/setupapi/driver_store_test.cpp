/*
 * Publishes INF packages into the driver store, looks them up and uninstalls them, following the
 * names and errors the calls give. The put helper writes a source file, copy publishes it and
 * hands back the store's name, and readDriverStoreRecord shows what the store kept. A package is
 * known by its bytes and not by its folder. Policy text stays in force until it is replaced, so
 * the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kova/platform/base.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/setupapi/driver_store.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class DriverStoreTest : public kova::test::SimWorldTest {
protected:
    // The version is the only part of the content that varies: two folders with the same version
    // hold identical bytes, and a new version makes a different package. The return value is the
    // Windows path of the file, not the host path.
    std::u16string put(const std::string& folder, const std::string& version) {
        const std::string host = world.hostPath("C:\\" + folder + "\\kova_audio.inf");
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::ofstream(host, std::ios::binary)
            << "[Version]\nSignature=\"$Windows NT$\"\nDriverVer=01/15/2025," << version << "\n";
        return u"C:\\" + std::u16string(folder.begin(), folder.end()) + u"\\kova_audio.inf";
    }
    // Replaces the whole policy; an empty text leaves a lone line break, which puts no knob in
    // force.
    void setPolicy(const std::string& text) {
        std::filesystem::create_directories(world.root() + "/policy");
        std::ofstream(world.root() + "/policy/driver-store") << text << "\n";
    }
    // Fills published even when the copy fails, because ERROR_FILE_EXISTS comes with the name of
    // the package already there. Without a component it is emptied, so no name from an earlier
    // call survives.
    BOOL copy(const std::u16string& source, std::u16string& published, DWORD style = SP_COPY_NOOVERWRITE) {
        char16_t buffer[260] = {};
        char16_t* component = nullptr;
        const BOOL ok = SetupCopyOEMInfW(source.c_str(), nullptr, SPOST_PATH, style, buffer, 260, nullptr, &component);
        published = component != nullptr ? std::u16string(component) : std::u16string();
        return ok;
    }
};

TEST_F(DriverStoreTest, PublishesNewPackagesAndAnswersFileExistsForTheSameBytes) {
    const std::u16string first = put("A", "1.0.0.1");
    std::u16string name;
    ASSERT_TRUE(copy(first, name));
    EXPECT_EQ(name, u"oem0.inf");
    DriverStoreRecord record;
    ASSERT_TRUE(readDriverStoreRecord(u"OEM0.INF", record));
    EXPECT_EQ(record.originalName, u"kova_audio.inf");
    EXPECT_EQ(record.sourcePath, first);
    // A SHA-256 digest has 32 bytes, written here as two hex digits each.
    EXPECT_EQ(record.sha256.size(), 64u);
    EXPECT_NE(GetFileAttributesW(u"C:\\Windows\\INF\\oem0.inf"), INVALID_FILE_ATTRIBUTES);

    // The same bytes from another folder are the same package.
    const std::u16string again = put("B", "1.0.0.1");
    EXPECT_FALSE(copy(again, name));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(name, u"oem0.inf");
    // Style 0 leaves out SP_COPY_NOOVERWRITE, so the same duplicate now succeeds, still as
    // oem0.inf and without taking a new number.
    EXPECT_TRUE(copy(again, name, 0));
    EXPECT_EQ(name, u"oem0.inf");

    const std::u16string other = put("C", "1.0.0.2");
    ASSERT_TRUE(copy(other, name));
    EXPECT_EQ(name, u"oem1.inf");

    // Removed, its number is the next one handed out, and a second removal finds nothing.
    ASSERT_TRUE(SetupUninstallOEMInfW(u"oem0.inf", SUOI_FORCEDELETE, nullptr));
    EXPECT_FALSE(readDriverStoreRecord(u"oem0.inf", record));
    EXPECT_FALSE(SetupUninstallOEMInfW(u"oem0.inf", SUOI_FORCEDELETE, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // oem1.inf is still published, so getting 0 again shows that numbering fills the gap and does
    // not count on from the highest.
    ASSERT_TRUE(copy(first, name));
    EXPECT_EQ(name, u"oem0.inf");
}

TEST_F(DriverStoreTest, RefusalsAndKnobs) {
    const std::u16string source = put("A", "1.0.0.1");
    char16_t small[8];
    DWORD required = 0;
    EXPECT_FALSE(SetupCopyOEMInfW(source.c_str(), nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, small, 8, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The folder takes 15 characters, the name 8 and the terminator 1. The name is worked out for
    // the answer, but the lookup below shows that nothing was published.
    EXPECT_EQ(required, 24u);  // "C:\Windows\INF\oem0.inf" and its terminator
    DriverStoreRecord record;
    EXPECT_FALSE(readDriverStoreRecord(u"oem0.inf", record));

    std::u16string name;
    EXPECT_FALSE(copy(u"C:\\A\\missing.inf", name));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(SetupCopyOEMInfW(source.c_str(), nullptr, 7, SP_COPY_NOOVERWRITE, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // An uninstall takes a bare store name: neither the original name of a package nor a full path
    // into the INF folder is accepted.
    EXPECT_FALSE(SetupUninstallOEMInfW(u"kova_audio.inf", SUOI_FORCEDELETE, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetupUninstallOEMInfW(u"C:\\Windows\\INF\\oem0.inf", 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Nothing is published as oem0.inf at this point, yet the error concerns the flags, so they
    // are checked before the lookup.
    EXPECT_FALSE(SetupUninstallOEMInfW(u"oem0.inf", 4, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);

    // The copy reports success but hands back the source's own name, and the store gains no
    // record.
    setPolicy("copy invalid-name");
    ASSERT_TRUE(copy(source, name));
    EXPECT_EQ(name, u"kova_audio.inf");
    EXPECT_FALSE(readDriverStoreRecord(u"oem0.inf", record));

    setPolicy("copy error 5");
    EXPECT_FALSE(copy(source, name));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Ends the copy error so that a real package exists for the uninstall knob to refuse.
    setPolicy("");
    ASSERT_TRUE(copy(source, name));
    setPolicy("uninstall error 1168");
    EXPECT_FALSE(SetupUninstallOEMInfW(name.c_str(), SUOI_FORCEDELETE, nullptr));
    EXPECT_EQ(GetLastError(), 1168u);
    EXPECT_TRUE(readDriverStoreRecord(name, record));
}

}  // namespace
}  // namespace kova::platform
