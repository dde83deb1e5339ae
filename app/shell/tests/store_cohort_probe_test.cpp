// The application's cohort probe as an installer runs it: KOVA.exe of a store installation in
// the world, versioned and signed by the maker, its bridge and SDK libraries beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "kova/build_settings.h"
#include "tests/support/build_paths.h"
#include "tests/support/store_install.h"

namespace {

namespace fs = std::filesystem;

// Every case builds its own world and a complete installation, applies one change and runs the
// program as a child process, so no case sees another's files. Any loader failure ends with exit
// code 20, and the report must still be written, because the status is read from it.
TEST(StoreCohortProbe, TheInstalledProgramReportsItsLoader) {
    struct Case {
        const char* name;
        std::function<void(const kova::test::StoreInstall&)> change;
        unsigned exitCode;
        // Matched as raw text in the report, so the space after the colon counts.
        const char* loaderStatus;
    };
    const Case cases[] = {
        {"the installation as shipped", [](const kova::test::StoreInstall&) {}, 0, "\"loaderStatus\": \"verified\""},
        {"the SDK one byte longer",
         [](const kova::test::StoreInstall& install) {
             // Append mode keeps the existing bytes and adds one, so only the file's length and
             // last byte differ from the shipped library.
             std::ofstream(install.hostPath("ui\\native\\steam_api64.dll"), std::ios::app) << 'x';
         },
         20, "\"loaderStatus\": \"vendor_bytes_rejected\""},
        {"no bridge",
         [](const kova::test::StoreInstall& install) { fs::remove(install.hostPath("ui\\native\\kova_steam.dll")); }, 20,
         "\"loaderStatus\": \"module_missing\""},
        {"the bridge signed with a second maker certificate",
         [](const kova::test::StoreInstall& install) {
             // The file is the same bridge at the same path; only the signing certificate differs.
             ASSERT_TRUE(install.installFile(kova::test::StoreInstall::bridgeLibrary(), "ui\\native\\kova_steam.dll",
                                             "maker-second"));
         },
         20, "\"loaderStatus\": \"module_identity_rejected\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kova::test::SimWorld world;
        kova::test::StoreInstall install(world);
        ASSERT_TRUE(install.installAll(kova::test::buildTreeDir() + "/bin/app/KOVA.exe"));
        install.installManifest(kova::build::steamAppId);
        // The change comes after the full installation and the manifest, so it is the sole
        // difference from the shipped state.
        c.change(install);
        fs::create_directories(world.hostPath("C:\\Reports"));
        const kova::test::ChildResult result =
            kova::test::runChild(world, install.hostPath("KOVA.exe"), {"--kova-cohort-probe", "--report", "C:\\Reports\\r.json"});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out;
        const std::string report = kova::test::readFile(world.hostPath("C:\\Reports\\r.json"));
        EXPECT_NE(report.find(c.loaderStatus), std::string::npos) << report;
        // Expected in every row, the verified one included: a loader that passes does not make
        // Steam available here.
        EXPECT_NE(report.find("\"state\": \"steam_unavailable\", \"steamManaged\": true"), std::string::npos) << report;
    }
}

}  // namespace
