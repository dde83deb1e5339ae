// Which edition a copy is, from the world's registry, the program's place, the app manifest
// and the environment, as the runtime derives it before any session.
#include "app/store/install_detection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kova/build_settings.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::steam {
namespace {

namespace fs = std::filesystem;
namespace reg = kova::platform::registry_host;

// The paths are Windows paths and stay so in what the code under test sees; SimWorld::hostPath
// turns them into places on the test machine.
const std::string kLibrary = "C:\\Program Files (x86)\\Steam\\steamapps";
const std::string kStoreExe = kLibrary + "\\common\\KOVA\\KOVA.exe";
const std::string kStandaloneExe = "C:\\Program Files\\KOVA\\KOVA.exe";
const std::u16string kKey = u"Software\\KOVA\\Steam";

// Gives the raw bytes of a registry text, two for each UTF-16 unit. The terminator is two more
// zero bytes and can be left off, which setString offers no way to do.
std::vector<platform::BYTE> wide(const std::u16string& text, bool terminated = true) {
    std::vector<platform::BYTE> bytes(reinterpret_cast<const platform::BYTE*>(text.data()),
                                      reinterpret_cast<const platform::BYTE*>(text.data() + text.size()));
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// Writes the two entries the tests rely on, the app id and the folder name, in the tab-separated
// form of Steam's manifests.
std::string manifestFor(const std::string& folder) {
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::to_string(kova::build::steamAppId) + "\"\n\t\"installdir\"\t\t\"" +
           folder + "\"\n}\n";
}

// The manifest lies beside the "common" folder and carries the app id in its name. A fresh world
// has none of these folders, so they are made first.
void writeManifest(const test::SimWorld& world, const std::string& content) {
    const std::string path = world.hostPath(kLibrary + "\\appmanifest_" + std::to_string(kova::build::steamAppId) + ".acf");
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class InstallDetection : public test::SimWorldTest {
protected:
    // An id inherited from the shell that runs the tests would make a standalone copy unresolved,
    // as the second row of Editions shows.
    void SetUp() override {
        ::unsetenv("SteamAppId");
        ::unsetenv("SteamGameId");
    }
    // Ends the override before program_, whose characters it was given, is destroyed with the
    // fixture.
    void TearDown() override {
        platform::overrideModuleFileName(nullptr);
        ::unsetenv("SteamAppId");
        ::unsetenv("SteamGameId");
    }
    // Detects anew at each call, so registry, files and environment have to be in place before it
    // is asked.
    RuntimeContext context() { return deriveRuntimeContext(detectSteamInstall(), false, kova::build::steamAppId); }

    std::u16string program_;
};

// Each row builds one machine and checks the kind together with the permissions that follow from
// it. A hint that contradicts the others or cannot be read leads to unresolved, not back to
// standalone.
TEST_F(InstallDetection, Editions) {
    const std::u16string storeFolder = platform::widen(kLibrary + "\\common\\KOVA");
    // `managed` stands apart from `kind` because the two can part: with differing ids a proven
    // store copy is unresolved and still managed.
    struct Case {
        const char* name;
        std::string exe;
        std::function<void(const test::SimWorld&)> setUp;
        RuntimeKind kind;
        bool managed;
    };
    // An id that is present but unusable is not treated as absent: 4294967296 is 2^32, one past 32
    // bits, and like "0" or "31a" it makes the copy unresolved. Lying in a store library is not
    // enough either; it takes the manifest or the registry's folder to make the copy a managed
    // one.
    const Case cases[] = {
        {"standalone", kStandaloneExe, [](const test::SimWorld&) {}, RuntimeKind::standalone, false},
        {"standalone started with the store's id",
         kStandaloneExe, [](const test::SimWorld&) { ::setenv("SteamAppId", std::to_string(kova::build::steamAppId).c_str(), 1); },
         RuntimeKind::unresolved, false},
        {"the two ids differ", kStoreExe,
         [](const test::SimWorld& w) {
             // The manifest alone would give steam_unavailable, as a later row shows, so the
             // change to unresolved comes from the ids.
             writeManifest(w, manifestFor("KOVA"));
             ::setenv("SteamAppId", std::to_string(kova::build::steamAppId).c_str(), 1);
             ::setenv("SteamGameId", std::to_string(kova::build::steamAppId + 1).c_str(), 1);
         },
         RuntimeKind::unresolved, true},
        {"an id past 32 bits", kStandaloneExe, [](const test::SimWorld&) { ::setenv("SteamAppId", "4294967296", 1); },
         RuntimeKind::unresolved, false},
        {"an id of zero", kStandaloneExe, [](const test::SimWorld&) { ::setenv("SteamAppId", "0", 1); },
         RuntimeKind::unresolved, false},
        {"an id with a letter", kStandaloneExe, [](const test::SimWorld&) { ::setenv("SteamAppId", "31a", 1); },
         RuntimeKind::unresolved, false},
        {"an id of 64 digits", kStandaloneExe,
         [](const test::SimWorld&) { ::setenv("SteamAppId", std::string(64, '1').c_str(), 1); }, RuntimeKind::unresolved,
         false},
        {"the registry names the program's folder", kStoreExe,
         [storeFolder](const test::SimWorld&) { reg::setString(reg::View::Machine64, kKey, u"InstallDir", storeFolder); },
         RuntimeKind::steam_unavailable, true},
        {"the registry names the folder in the 32-bit view only", kStandaloneExe,
         [](const test::SimWorld&) {
             // This is the program's own folder, and still it has no effect, since only the 64-bit
             // view is asked.
             reg::setString(reg::View::Machine32, kKey, u"InstallDir", u"C:\\Program Files\\KOVA");
         },
         RuntimeKind::standalone, false},
        {"the registry names a folder without the program", kStandaloneExe,
         [](const test::SimWorld&) { reg::setString(reg::View::Machine64, kKey, u"InstallDir", u"C:\\Elsewhere"); },
         RuntimeKind::unresolved, false},
        {"InstallDir as REG_EXPAND_SZ", kStandaloneExe,
         [](const test::SimWorld&) {
             // The folder is the right one, so only the value's type can be the reason for the
             // refusal. The next row does the same with a missing terminator.
             reg::setString(reg::View::Machine64, kKey, u"InstallDir", u"C:\\Program Files\\KOVA", platform::REG_EXPAND_SZ);
         },
         RuntimeKind::unresolved, false},
        {"InstallDir without its terminator", kStandaloneExe,
         [](const test::SimWorld&) {
             reg::setValue(reg::View::Machine64, kKey, u"InstallDir", platform::REG_SZ, wide(u"C:\\Program Files\\KOVA", false));
         },
         RuntimeKind::unresolved, false},
        {"InstallDir one byte long", kStandaloneExe,
         [](const test::SimWorld&) { reg::setValue(reg::View::Machine64, kKey, u"InstallDir", platform::REG_SZ, {0}); },
         RuntimeKind::unresolved, false},
        {"the key without the value", kStandaloneExe, [](const test::SimWorld&) { reg::createKey(reg::View::Machine64, kKey); },
         RuntimeKind::standalone, false},
        {"in a store library without a manifest", kStoreExe, [](const test::SimWorld&) {}, RuntimeKind::unresolved, false},
        {"in a store library with its manifest", kStoreExe,
         [](const test::SimWorld& w) { writeManifest(w, manifestFor("KOVA")); }, RuntimeKind::steam_unavailable, true},
        {"a manifest naming another folder", kStoreExe,
         [](const test::SimWorld& w) { writeManifest(w, manifestFor("KOVA Audio")); }, RuntimeKind::unresolved, false},
        {"an empty manifest", kStoreExe, [](const test::SimWorld& w) { writeManifest(w, ""); }, RuntimeKind::unresolved, false},
        {"a manifest of 262145 bytes", kStoreExe,
         [](const test::SimWorld& w) { writeManifest(w, manifestFor("KOVA") + std::string(262145, ' ')); },
         RuntimeKind::unresolved, false},
        {"the store's copy started by the store", kStoreExe,
         [](const test::SimWorld& w) {
             // Manifest and both ids agree, and even so the result is steam_unavailable with the
             // cloud off: without a session nothing more is granted.
             writeManifest(w, manifestFor("KOVA"));
             ::setenv("SteamAppId", std::to_string(kova::build::steamAppId).c_str(), 1);
             ::setenv("SteamGameId", std::to_string(kova::build::steamAppId).c_str(), 1);
         },
         RuntimeKind::steam_unavailable, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the row's set-up, so that keys and files go into the new world and not
        // into the one of the row before.
        test::SimWorld fresh;  // each row its own machine
        ::unsetenv("SteamAppId");
        ::unsetenv("SteamGameId");
        const std::string host = fresh.hostPath(c.exe);
        fs::create_directories(fs::path(host).parent_path());
        // The program has to exist in the world; otherwise its path would count as unknown and
        // each row would end as unresolved.
        std::ofstream(host) << "program";
        // Kept in a member, since a local of the loop would be gone while the override may still
        // point at its characters.
        program_ = platform::widen(c.exe);
        platform::overrideModuleFileName(program_.c_str());
        c.setUp(fresh);
        const RuntimeContext got = context();
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.steamManaged, c.managed);
        // Only a copy known to be standalone may update itself; an unresolved one may not, as it
        // could belong to the store.
        EXPECT_EQ(got.updaterAllowed, c.kind == RuntimeKind::standalone);
        EXPECT_FALSE(got.cloudAllowed);
    }
}

// No file is made at this path. Registry and environment are empty, which would otherwise mean
// standalone, so the unknown path alone decides.
TEST_F(InstallDetection, AProgramWithoutAPathIsUnresolved) {
    platform::overrideModuleFileName(u"C:\\Nowhere\\KOVA.exe");
    const SteamInstallDetection detection = detectSteamInstall();
    EXPECT_FALSE(detection.exePathKnown);
    EXPECT_EQ(context().kind, RuntimeKind::unresolved);
}

}  // namespace
}  // namespace kova::steam
