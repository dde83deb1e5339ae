// What the store tells of a published INF's origin, and the refusals of an uninstall.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kova/platform/devices/device_world.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/setupapi/driver_store.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class DriverStoreRecords : public kova::test::SimWorldTest {
protected:
    // Writes an INF under its host path, publishes it under its Windows path and returns the last
    // component of the destination, such as oem0.inf. The component points into the local buffer,
    // so its text is copied out before returning; a null component gives an empty string.
    std::u16string publishOne() {
        const std::string host = world.hostPath("C:\\Pkg\\kova_audio.inf");
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::ofstream(host, std::ios::binary)
            << "[Version]\nSignature=\"$Windows NT$\"\nCatalogFile=kova_audio.cat\nDriverVer=01/15/2025,1.0.0.1\n";
        char16_t buffer[260] = {};
        char16_t* component = nullptr;
        EXPECT_TRUE(SetupCopyOEMInfW(u"C:\\Pkg\\kova_audio.inf", nullptr, SPOST_PATH, 0, buffer, 260, nullptr,
                                     &component));
        return component != nullptr ? std::u16string(component) : std::u16string();
    }
    // Gets the original names in three calls: a size query, a read of the INF information into a
    // buffer of that size, and a query on that information. It returns false at the first step
    // that fails, leaving both outputs unchanged.
    bool original(const std::u16string& path, std::u16string& inf, std::u16string& catalog) {
        DWORD needed = 0;
        // With no buffer the call must fail even for a good file; ERROR_INSUFFICIENT_BUFFER then
        // means that needed is valid, and another error that the file cannot be read.
        EXPECT_FALSE(SetupGetInfInformationW(path.c_str(), INFINFO_INF_NAME_IS_ABSOLUTE, nullptr, 0, &needed));
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
        // Rounds the bytes up to whole 64-bit words, so 20 bytes take 3 words. Words and not bytes
        // keep the storage aligned for the structure laid over it.
        std::vector<std::uint64_t> storage((needed + 7) / 8);
        auto* info = reinterpret_cast<SP_INF_INFORMATION*>(storage.data());
        if (!SetupGetInfInformationW(path.c_str(), INFINFO_INF_NAME_IS_ABSOLUTE, info, needed, nullptr)) return false;
        SP_ORIGINAL_FILE_INFO_W file{};
        file.cbSize = sizeof file;
        if (!SetupQueryInfOriginalFileInformationW(info, 0, nullptr, &file)) return false;
        inf = file.OriginalInfName;
        catalog = file.OriginalCatalogName;
        return true;
    }
};

TEST_F(DriverStoreRecords, APublishedInfAnswersItsOriginalNames) {
    const std::u16string name = publishOne();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the number open.
    ASSERT_EQ(name.rfind(u"oem", 0), 0u);
    std::u16string inf, catalog;
    ASSERT_TRUE(original(u"C:\\Windows\\INF\\" + name, inf, catalog));
    EXPECT_EQ(inf, u"kova_audio.inf");
    EXPECT_EQ(catalog, u"kova_audio.cat");
    // An INF that is not published answers its own name.
    ASSERT_TRUE(original(u"C:\\Pkg\\kova_audio.inf", inf, catalog));
    EXPECT_EQ(inf, u"kova_audio.inf");
    // A wrong size of the record is refused.
    DWORD needed = 0;
    SetupGetInfInformationW(u"C:\\Pkg\\kova_audio.inf", INFINFO_INF_NAME_IS_ABSOLUTE, nullptr, 0, &needed);
    std::vector<std::uint64_t> storage((needed + 7) / 8);
    auto* info = reinterpret_cast<SP_INF_INFORMATION*>(storage.data());
    ASSERT_TRUE(SetupGetInfInformationW(u"C:\\Pkg\\kova_audio.inf", INFINFO_INF_NAME_IS_ABSOLUTE, info, needed, nullptr));
    SP_ORIGINAL_FILE_INFO_W file{};
    file.cbSize = 1040;
    EXPECT_FALSE(SetupQueryInfOriginalFileInformationW(info, 0, nullptr, &file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetupGetInfInformationW(u"C:\\Pkg\\none.inf", INFINFO_INF_NAME_IS_ABSOLUTE, nullptr, 0, &needed));
    // The error must differ from the one of a size query, since original takes that one as proof
    // that the file can be read.
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(DriverStoreRecords, APackageInUseIsRefusedUnlessForced) {
    const std::u16string name = publishOne();
    pnp::DeviceNode node;
    node.instanceId = u"ROOT\\MEDIA\\0000";
    node.hardwareIds = {u"Root\\KovaAudio"};
    node.bound = true;
    // This name ties the node to the published package. With the node bound and present, an
    // uninstall without the force flag is refused.
    node.package.publishedName = name;
    ASSERT_TRUE(pnp::writeDevices({node}));
    EXPECT_FALSE(SetupUninstallOEMInfW(name.c_str(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INF_IN_USE_BY_DEVICES);
    // A node that is gone does not hold it.
    node.present = false;
    ASSERT_TRUE(pnp::writeDevices({node}));
    std::filesystem::create_directories(world.root() + "/policy");
    // Under this knob the uninstall reports success but leaves the INF on disk, so the package is
    // still there for the real removal below.
    std::ofstream(world.root() + "/policy/driver-store") << "uninstall keep\n";
    EXPECT_TRUE(SetupUninstallOEMInfW(name.c_str(), 0, nullptr));
    EXPECT_TRUE(std::filesystem::exists(world.hostPath("C:\\Windows\\INF\\" + std::string(name.begin(), name.end()))));
    // Deleting the policy file ends the knob. The next uninstall then truly removes the package,
    // which the last call proves by finding nothing.
    std::filesystem::remove(world.root() + "/policy/driver-store");
    EXPECT_TRUE(SetupUninstallOEMInfW(name.c_str(), 0, nullptr));
    EXPECT_FALSE(SetupUninstallOEMInfW(name.c_str(), 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace kova::platform
