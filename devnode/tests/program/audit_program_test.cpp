// audit-current and the package snapshot through the built program, on a machine as pnp_tool
// seeds it with the bound INF published in the driver store.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "devnode/tests/program/devnode_program.h"
#include "kova/platform/text.h"
#include "tests/support/eventually.h"
#include "updater/privileged_input/privileged_input.h"
#include "kova/platform/devices/device_world.h"

namespace kova::devnode::test {
namespace {

namespace fs = std::filesystem;
namespace pnp = kova::platform::pnp;

// Runs audit-current, remove and install through the built program, and checks exit codes, console
// text and what becomes of the temporary package snapshot. AuditProgram seeds an installed
// machine, publishes auditInf text as oem5.inf, and audits a source INF that equals it or differs
// in one respect. An empty version leaves out the DriverVer line, and a note goes after the last
// string, so it changes the hash while date and version stay the same. The two later fixtures seed
// no devices: one kills a run during its copy, the other runs without the temp variables.
std::string auditInf(const std::string& driverVer, const std::string& note = "") {
    return "[Version]\nSignature=\"$Windows NT$\"\nClass=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n"
           "Provider=%ProviderName%\nCatalogFile=kova_audio.cat\n" +
           (driverVer.empty() ? std::string() : "DriverVer=" + driverVer + "\n") +
           "\n[KovaAudioDevices.NTamd64.10.0...19041]\n%DeviceDesc%=KovaAudio_Install,Root\\KovaAudio\n"
           "\n[KovaAudio_Install.Services]\nAddService=KovaAudio,0x00000002,KovaAudio_Service\n"
           "\n[Strings]\nProviderName=\"KOVA Audio\"\nDeviceDesc=\"KOVA Virtual Audio\"" + note + "\n";
}

class AuditProgram : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        kova::test::SimWorldTest::SetUp();
        const kova::test::ChildResult seeded = pnpTool(world, {"seed", "installed"});
        ASSERT_EQ(seeded.exitCode, 0u) << seeded.out;
        // The seeded node is bound to oem5.inf, so this text is what the audited source INF is
        // measured against.
        put("C:\\Windows\\INF\\oem5.inf", bound);
        fs::create_directories(world.root() + "/driverstore");
        // The hash in this record is the word "bound" and not a digest. The first row still
        // passes, so the audit's result does not rest on it.
        kova::test::writeFile(world.root() + "/driverstore/oem5.inf.json",
                              "{\"originalName\":\"kova_audio.inf\",\"sourcePath\":\"C:\\\\K\\\\driver\\\\kova_audio.inf\","
                              "\"sha256\":\"bound\"}\n");
        fs::create_directories(world.root() + "/policy");
        kova::test::writeFile(world.root() + "/policy/time-scale", "200\n");
    }
    // The result is not checked, because a test may leave the node in a state with a problem code,
    // as the last one does.
    void TearDown() override { pnpTool(world, {"stop", "ROOT\\MEDIA\\0000"}); }

    void put(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(world.hostPath(path)).parent_path());
        kova::test::writeFile(world.hostPath(path), text);
    }
    std::size_t snapshotsLeft() {
        std::size_t left = 0;
        // The Temp folder has to exist: without an error_code argument the iterator throws.
        for (const auto& e : fs::directory_iterator(world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp"))) {
            // rfind with position 0 can match only at the start, so "KOVA-input-1" counts and
            // "old-KOVA-input-1" does not.
            left += e.path().filename().string().rfind("KOVA-input-", 0) == 0 ? 1u : 0u;
        }
        return left;
    }

    // Initialised while the fixture is constructed, so SetUp can already publish it.
    const std::string bound = auditInf("03/14/2026,26.8.10.5");
};

TEST_F(AuditProgram, TheBoundInfIsProvenAndOthersAreNot) {
    struct Row {
        const char* what;
        std::vector<std::string> args;
        // Text of the source INF for the row; the published copy stays the same throughout.
        std::string inf;
        unsigned exitCode;
        std::string out;
        // Compared with the whole of stderr, not just its beginning.
        std::string errStart;
    };
    // 0x400001 is one byte more than 4 MiB (0x400000), so those rows sit just past the limit. The
    // same refusal gives 2 for audit-current and 3 for remove. The changed INF keeps its date and
    // version and gains only " ; v2", which is enough for exit code 11.
    const Row rows[] = {
        {"the bound INF", {"audit-current", "C:\\K\\driver\\kova_audio.inf"}, bound, 0,
         "kova_devnode: RESULT=OK - root=ROOT\\MEDIA\\0000, package=03/14/2026 26.8.10.5 (oem5.inf), catalog=20, "
         "active=20, present-pnp=20, kernel=20\n",
         ""},
        {"a changed INF", {"audit-current", "C:\\K\\driver\\kova_audio.inf"}, auditInf("03/14/2026,26.8.10.5", " ; v2"),
         11, "",
         "kova_devnode: RESULT=ENDPOINTS_MISSING - root=healthy; package=live root is bound to a different signed INF "
         "package; kernel=; resident=proven; catalog=healthy; mapping=; present= (catalog=20, active=20, "
         "present-pnp=20)\n"},
        {"an INF without DriverVer", {"audit-current", "C:\\K\\driver\\kova_audio.inf"}, auditInf(""), 2, "",
         "kova_devnode: INF has no valid DriverVer date/version\n"},
        {"an INF above 4 MiB", {"audit-current", "C:\\K\\driver\\kova_audio.inf"}, std::string(0x400001, ';'), 2, "",
         "kova_devnode: protected local package snapshot refused (error 0x000003EE)\n"},
        {"removal of an INF above 4 MiB", {"remove", "C:\\K\\driver\\kova_audio.inf"}, std::string(0x400001, ';'), 3,
         "", "kova_devnode: protected local package snapshot refused (error 0x000003EE)\n"},
        {"a package holding a device name", {"audit-current", "C:\\K\\driver\\kova_audio.inf"}, bound, 2, "",
         "kova_devnode: protected local package snapshot refused (error 0x0000007B)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Without this, files left by one row would be part of the next row's package.
        fs::remove_all(world.hostPath("C:\\K"));
        put("C:\\K\\driver\\kova_audio.inf", row.inf);
        put("C:\\K\\driver\\kova_audio.cat", "catalogue");
        put("C:\\K\\driver\\sub\\readme.txt", "readme");
        // AUX is a reserved device name on Windows. It lies in a subfolder beside an otherwise
        // good package, so the row also shows that the snapshot looks below the top folder.
        if (std::string(row.what) == "a package holding a device name") put("C:\\K\\driver\\sub\\AUX", "x");
        const kova::test::ChildResult result = runDevnode(world, row.args);
        EXPECT_EQ(result.exitCode, row.exitCode);
        EXPECT_EQ(result.stdoutText, row.out);
        EXPECT_EQ(result.stderrText, row.errStart);
        // No snapshot may stay behind, whether the run succeeded or was refused.
        EXPECT_EQ(snapshotsLeft(), 0u);
    }
}

TEST_F(AuditProgram, TheMachinesStateDecidesTheResult) {
    put("C:\\K\\driver\\kova_audio.inf", bound);
    const std::vector<std::string> audit = {"audit-current", "C:\\K\\driver\\kova_audio.inf"};
    const std::string ok =
        "kova_devnode: RESULT=OK - root=ROOT\\MEDIA\\0000, package=03/14/2026 26.8.10.5 (oem5.inf), catalog=20, "
        "active=20, present-pnp=20, kernel=20\n";

    // A stopped audio service is started again on the way.
    fs::create_directories(world.root() + "/scm/stopped");
    // An entry in this folder marks the service as stopped. The audit has to remove it by starting
    // the service, and still report the same success line as usual.
    kova::test::writeFile(world.root() + "/scm/stopped/Audiosrv", "stopped\n");
    kova::test::ChildResult result = runDevnode(world, audit);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.stdoutText, ok);
    EXPECT_FALSE(fs::exists(world.root() + "/scm/stopped/Audiosrv"));
    // Audiosrv depends on AudioEndpointBuilder, so the builder's start is logged first.
    EXPECT_EQ(kova::test::readFile(world.root() + "/scm/starts"), "AudioEndpointBuilder\nAudiosrv\n");

    // The previous image still resident.
    ASSERT_EQ(pnpTool(world, {"start", "ROOT\\MEDIA\\0000", "--build", "4"}).exitCode, 0u);
    result = runDevnode(world, audit);
    EXPECT_EQ(result.exitCode, 11u);
    EXPECT_NE(result.stderrText.find("; resident=RESIDENT IMAGE/ABI MISMATCH: loaded DriverVer is 26.8.10.4 but the "
                                     "activated package is 26.8.10.5;"),
              std::string::npos)
        << result.stderrText;

    // A node that never starts.
    ASSERT_EQ(pnpTool(world, {"problem", "ROOT\\MEDIA\\0000", "28"}).exitCode, 0u);
    result = runDevnode(world, audit);
    EXPECT_EQ(result.exitCode, 12u);
    EXPECT_EQ(result.stderrText, "kova_devnode: RESULT=NOT_STARTED - devnode did not reach DN_STARTED (problem=28)\n");
}

}  // namespace
}  // namespace kova::devnode::test

namespace kova::devnode::test {
namespace {

// A run killed while it copies leaves its protected folder behind; the next run makes its own.
using KilledSnapshot = kova::test::SimWorldTest;

TEST_F(KilledSnapshot, AKilledSnapshotLeavesAProtectedFolderAndARerunSucceeds) {
    const std::string temp = world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp");
    fs::create_directories(world.hostPath("C:\\K\\driver"));
    kova::test::writeFile(world.hostPath("C:\\K\\driver\\kova_audio.inf"), "[Version]\n");
    const std::string big = world.hostPath("C:\\K\\driver\\big.bin");
    { std::ofstream(big, std::ios::binary); }
    // 480u << 20 is 480 MiB, or 503,316,480 bytes, which gives the kill time to land while the
    // copy is still running. The test only sets the size and writes no content itself.
    fs::resize_file(big, 480u << 20);
    // True once a snapshot folder holds some bytes of big.bin; the folder's path is handed back
    // for the checks after the kill.
    auto copyStarted = [&](std::string& folder) {
        for (const auto& e : fs::directory_iterator(temp)) {
            if (e.path().filename().string().rfind("KOVA-input-", 0) != 0) continue;
            std::error_code ec;
            // Both tests are needed. If big.bin is not there yet, file_size sets ec and returns
            // the largest value of its type, which is also above 0.
            if (fs::file_size(e.path() / "big.bin", ec) > 0 && !ec) {
                folder = e.path().string();
                return true;
            }
        }
        return false;
    };
    kova::test::ChildOptions options;
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    std::string folder;
    {
        kova::test::Child run(world, kova::test::buildTreeDir() + "/bin/kova_devnode_recording",
                              {"remove", "C:\\K\\driver\\kova_audio.inf"}, options);
        // Waits for the first copied bytes, since an earlier kill might find no folder at all.
        ASSERT_TRUE(kova::test::eventually([&] { return copyStarted(folder); }));
        // SIGKILL cannot be caught, so the helper gets no chance to remove its folder. The wait
        // then makes sure that the process has ended before the folder is examined.
        run.kill(SIGKILL);
        run.wait();
    }
    ASSERT_TRUE(fs::is_directory(folder));
    const std::string name = fs::path(folder).filename().string();
    const privileged_input::Directory left = privileged_input::Directory::openAbsolute(
        platform::widen("C:\\Users\\user\\AppData\\Local\\Temp\\" + name), privileged_input::loadNativeApi());
    ASSERT_FALSE(left.empty());
    // The copy was cut short, so this shows that the folder is protected while it is being filled
    // and not only once it is complete.
    EXPECT_TRUE(privileged_input::isAdminOwnedProtected(left.handle()));

    // With the large file gone, the rerun has only the small INF to copy.
    fs::remove(big);
    // Clears the record of calls, so that what is read below comes from the rerun.
    std::remove(world.hostPath("C:\\Windows\\Temp\\kova-devnode-seam-calls.txt").c_str());
    const kova::test::ChildResult rerun = runRecordingDevnode(world, {"remove", "C:\\K\\driver\\kova_audio.inf"});
    EXPECT_EQ(rerun.exitCode, 0u) << rerun.stderrText;
    const std::string calls = kova::test::readFile(world.hostPath("C:\\Windows\\Temp\\kova-devnode-seam-calls.txt"));
    // The record has to begin with the removal, so no other recorded call may come before it.
    EXPECT_EQ(calls.rfind("removeDevice|", 0), 0u) << calls;
    // The abandoned folder's name must not occur in the calls: the rerun worked from a snapshot of
    // its own.
    EXPECT_EQ(calls.find(name), std::string::npos);
    // The rerun also leaves the abandoned folder where it is.
    EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace kova::devnode::test

namespace kova::devnode::test {
namespace {

using SnapshotPlace = kova::test::SimWorldTest;

// Without TMP and TEMP the temporary folder is Windows' next choice, the user's profile.
TEST_F(SnapshotPlace, WithoutTempVariablesTheSnapshotGoesWhereWindowsPutsIt) {
    fs::create_directories(world.hostPath("C:\\K\\driver"));
    kova::test::writeFile(world.hostPath("C:\\K\\driver\\kova_audio.inf"), "[Version]\n");
    const std::string calls = "C:\\Windows\\Temp\\kova-devnode-seam-calls.txt";
    // An older record would be read as this run's, so it goes first.
    std::remove(world.hostPath(calls).c_str());
    const kova::test::ChildResult result =
        runRecordingDevnode(world, {"install", "C:\\K\\driver\\kova_audio.inf", "C:\\K\\state"}, {{"TMP", ""}, {"TEMP", ""}});
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    const std::string line = kova::test::readFile(world.hostPath(calls));
    // The brace closes the volume's GUID, so a match puts the snapshot directly in the user's
    // profile. With the usual Temp folder, AppData\Local\Temp would stand between user and the
    // snapshot's name.
    const std::size_t at = line.find("}\\Users\\user\\KOVA-input-");
    EXPECT_NE(at, std::string::npos) << line;
    // The INF path is passed on in volume form, \\?\Volume{...}, and not with a drive letter,
    // which is why the search above starts at the brace.
    EXPECT_EQ(line.rfind("installDevice|\\\\?\\Volume{", 0), 0u) << line;
}

}  // namespace
}  // namespace kova::devnode::test
