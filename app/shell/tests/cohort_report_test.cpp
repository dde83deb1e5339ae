// The probe's report run: the path checks, the loader's outcomes and the written report.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/shell/startup/cohort_probe.h"
#include "app/shell/startup/safe_report_file.h"
#include "app/store/steam_bridge_module.h"
#include "kova/build_settings.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/processes/process_info.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"
#include "tests/support/steam_world.h"
#include "tests/support/store_install.h"

namespace {

namespace fs = std::filesystem;

// Runs the cohort probe's report writer inside the test process against a simulated Windows world,
// then checks the exit code, the folder's contents and the JSON line left behind. Most tests go
// through `report`, which covers the path checks, the loader, the runtime context and the write in
// one call. Two tests drive `SafeReportFile` directly, and one feeds the outcome mapping from a
// table. The module file name override decides which executable the loader takes this process for;
// it is not part of the fixture, so the tests that set it put it back with nullptr.
constexpr const char16_t* kStoreExe = u"C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA\\KOVA.exe";

class CohortReportTest : public kova::test::SimWorldTest {
protected:
    // The writer makes no folders itself: a path under `C:\Missing` is refused with 73.
    // `C:\Reports` therefore has to exist before a test asks for a report in it.
    void SetUp() override { fs::create_directories(world.hostPath("C:\\Reports")); }

    // `relative` is a host path below the world's root, not a Windows path, so this reaches the
    // world's own settings such as drives.conf. The closing newline is added here; `text` needs
    // none.
    void writeWorldFile(const std::string& relative, const std::string& text) {
        const fs::path path = fs::path(world.root()) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    }

    // Passes the path on as it is, so a test can hand in one that must be refused. The result is
    // the probe's exit code: 0 or 20 once the report is written, 73 for a refused file, 74 for a
    // failed write or flush.
    static int report(const std::u16string& path) {
        return writeCohortReport(CohortProbeRequest{CohortProbeRequest::Kind::report, path});
    }

    // A missing file and an empty one both read as empty text. Use `entriesOf` where the
    // difference matters.
    std::string readHost(const std::string& windowsPath) {
        return kova::test::fileExists(world.hostPath(windowsPath)) ? kova::test::readFile(world.hostPath(windowsPath))
                                                                   : std::string();
    }

    std::vector<std::string> entriesOf(const std::string& windowsFolder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(world.hostPath(windowsFolder)))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no promised order; sorting lets callers compare against a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Each path must be refused with the same code and leave no trace, neither at the path itself nor
// where a link would have led.
TEST_F(CohortReportTest, PathsThatFailTheChecksCreateNothing) {
    // Both drives get a Reports folder below, so their refusals come from the kind of drive and
    // not from a missing folder. Q: is not declared at all.
    writeWorldFile("drives.conf", "D: removable\nN: remote");
    fs::create_directories(world.hostPath("D:\\Reports"));
    fs::create_directories(world.hostPath("N:\\Reports"));
    fs::create_directories(world.hostPath("C:\\Real"));
    // One folder link is absolute and the next relative, resolved from the link's own place. Both
    // lead to `C:\Real`, which must still be empty at the end.
    fs::create_directory_symlink(world.hostPath("C:\\Real"), world.hostPath("C:\\Linked"));
    fs::create_directory_symlink("Real", world.hostPath("C:\\Relative"));
    std::ofstream(world.hostPath("C:\\Reports\\old.json")) << "kept";
    // A link whose target exists: writing through it would change old.json, which the content
    // check further down would show.
    fs::create_symlink(world.hostPath("C:\\Reports\\old.json"), world.hostPath("C:\\Reports\\pointer.json"));
    ::mkfifo(world.hostPath("C:\\Reports\\fifo.json").c_str(), 0600);

    // In order: removable, remote and undeclared drives; two linked folders and a missing one;
    // three names already taken by a file, a link and a pipe; and a path that uses a file as its
    // folder.
    const std::u16string refused[] = {
        u"D:\\Reports\\r.json",         u"N:\\Reports\\r.json",     u"Q:\\Reports\\r.json",
        u"C:\\Linked\\r.json",          u"C:\\Relative\\r.json",    u"C:\\Missing\\r.json",
        u"C:\\Reports\\old.json",       u"C:\\Reports\\pointer.json", u"C:\\Reports\\fifo.json",
        u"C:\\Reports\\old.json\\r.json",
    };
    for (const std::u16string& path : refused)
        EXPECT_EQ(report(path), 73) << std::string(path.begin(), path.end());
    EXPECT_EQ(readHost("C:\\Reports\\old.json"), "kept");
    // The exact list shows two things at once: no new entry appeared, and the refused entries that
    // were already there were not removed.
    EXPECT_EQ(entriesOf("C:\\Reports"), (std::vector<std::string>{"fifo.json", "old.json", "pointer.json"}));
    EXPECT_TRUE(fs::is_empty(world.hostPath("C:\\Real")));
    EXPECT_TRUE(fs::is_empty(world.hostPath("D:\\Reports")));
    EXPECT_TRUE(fs::is_empty(world.hostPath("N:\\Reports")));
}

// Here the path passes and the file is created, but a check on the open file fails afterwards. The
// writer then has to take back its own file and answer 73, as for a refused path.
TEST_F(CohortReportTest, AFileThatIsNotTheOneNamedIsDeletedThroughItsHandle) {
    kova::platform::linkNextCreatedFile();
    EXPECT_EQ(report(u"C:\\Reports\\linked.json"), 73);
    // Only the second name, added behind the writer's back, is left.
    EXPECT_EQ(entriesOf("C:\\Reports"), (std::vector<std::string>{"linked.json.link"}));

    // The hook works on the next file only. This time the final path does not match the one asked
    // for, and since the new file is deleted the folder lists just what the first half left.
    kova::platform::skewNextFinalPath();
    EXPECT_EQ(report(u"C:\\Reports\\skewed.json"), 73);
    EXPECT_EQ(entriesOf("C:\\Reports"), (std::vector<std::string>{"linked.json.link"}));
}

// A report is exactly one line: the last character is a newline and it is the only one. The checks
// are EXPECT because gtest's ASSERT macros need a function returning void.
juce::var parsedLine(const std::string& text) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    return juce::JSON::parse(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
}

// JUCE keeps properties in the order they were added, so comparing this list checks the order of
// the members as well as their names. Anything but an object gives an empty list.
std::vector<std::string> memberNames(const juce::var& object) {
    std::vector<std::string> names;
    if (auto* dynamic = object.getDynamicObject())
        for (const auto& property : dynamic->getProperties()) names.push_back(property.name.toString().toStdString());
    return names;
}

TEST_F(CohortReportTest, LoaderOutcomesAndTheirReports) {
    // `validated` stands for two members of the report, `abiValidated` and
    // `functionImagesValidated`, which agree in each of these cases.
    struct Case {
        const char* name;
        std::function<void()> installation;  // with this process as its KOVA.exe
        int exitCode;
        const char* status;
        const char* loaderStatus;
        bool validated;
    };
    kova::test::StoreInstall install(world);
    // Builds a case's setup: install everything, apply one change, then pose as the store
    // executable. `change` is captured by value because the returned function runs after this call
    // has ended.
    auto storeCopy = [&install](std::function<void()> change) {
        return [&install, change] {
            // A failing ASSERT leaves only this lambda, not the test. The override below is then
            // skipped and the case goes on under the test program's own name.
            ASSERT_TRUE(install.installAll(kova::test::simTool("exit_with")));
            change();
            kova::platform::overrideModuleFileName(kStoreExe);
        };
    };
    const Case cases[] = {
        {"a store copy as shipped", storeCopy([] {}), 0, "verified", "verified", true},
        {"this test program, which is no installed copy", [] {}, 20, "rejected", "invalid_executable", false},
        {"no bridge", storeCopy([&install] { fs::remove(install.hostPath("ui\\native\\kova_steam.dll")); }), 20,
         "rejected", "module_missing", false},
        {"a table function that refuses",
         storeCopy([&install] {
             ASSERT_TRUE(install.installFile(kova::test::buildTreeDir() + "/bin/steam/refusing-export/kova_steam.dll",
                                             "ui\\native\\kova_steam.dll", "maker"));
         }),
         20, "rejected", "abi_rejected", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty install folder and the process's real name. Without the
        // reset, the second case would still pose as the store copy of the first.
        fs::remove_all(install.hostPath(""));
        kova::platform::overrideModuleFileName(nullptr);
        c.installation();
        // Each case needs a new name, since the writer refuses a file that already exists.
        const std::string name = "r" + std::to_string(n++) + ".json";
        const std::string windows = "C:\\Reports\\" + name;
        EXPECT_EQ(report(std::u16string(windows.begin(), windows.end())), c.exitCode) << c.status;
        const juce::var document = parsedLine(readHost(windows));
        EXPECT_EQ(document["status"].toString(), c.status);
        EXPECT_EQ(static_cast<int>(document["exitCode"]), c.exitCode);
        EXPECT_EQ(document["loaderStatus"].toString(), c.loaderStatus);
        EXPECT_EQ(static_cast<bool>(document["abiValidated"]), c.validated);
        EXPECT_EQ(static_cast<bool>(document["functionImagesValidated"]), c.validated);
        // True for the rejected cases too, including the one with no bridge to load: having
        // nothing left loaded counts as completed.
        EXPECT_TRUE(static_cast<bool>(document["unloadCompleted"]));
        EXPECT_FALSE(static_cast<bool>(document["steamApiInitialised"]));
        // An exact list in order, so a member added, dropped or moved in the report has to be
        // changed here as well.
        EXPECT_EQ(memberNames(document),
                  (std::vector<std::string>{"schema", "probe", "appVersion", "status", "exitCode", "loaderStatus",
                                            "abiValidated", "functionImagesValidated", "unloadCompleted",
                                            "steamApiInitialised", "runtimeContext"}));
    }
    kova::platform::overrideModuleFileName(nullptr);
}

// Words no installation of this platform gives (no step of the loader answers
// "unsupported_platform", and freeing a loaded library does not fail here) still have theirs.
TEST(CohortProbeOutcome, EachLoadGivesItsWordAndExitCode) {
    using kova::steam::BridgeLoadStatus;
    struct Case {
        BridgeLoadStatus status;
        bool validated, unloaded;
        const char* word;
        CohortProbeExit exit;
    };
    // A failed unload outweighs the loader's answer: `verified` and `abi_rejected` both turn into
    // "error" when `unloaded` is false. `unsupported_platform` and `internal_error` are errors
    // even after a clean unload, while the other refusals are "rejected".
    const Case cases[] = {
        {BridgeLoadStatus::verified, true, true, "verified", CohortProbeExit::verified},
        {BridgeLoadStatus::verified, true, false, "error", CohortProbeExit::internalFailure},
        {BridgeLoadStatus::invalid_executable, false, true, "rejected", CohortProbeExit::loaderRejected},
        {BridgeLoadStatus::abi_rejected, false, true, "rejected", CohortProbeExit::loaderRejected},
        {BridgeLoadStatus::abi_rejected, false, false, "error", CohortProbeExit::internalFailure},
        {BridgeLoadStatus::unsupported_platform, false, true, "error", CohortProbeExit::internalFailure},
        {BridgeLoadStatus::internal_error, false, true, "error", CohortProbeExit::internalFailure},
    };
    for (const Case& c : cases) {
        const CohortProbeOutcome outcome = cohortProbeOutcome(c.status, c.validated, c.unloaded);
        // The 0 or 1 at the end of the message tells apart rows with the same status, such as the
        // two for `abi_rejected`.
        EXPECT_STREQ(outcome.status, c.word) << kova::steam::bridgeLoadStatusName(c.status) << c.unloaded;
        EXPECT_EQ(outcome.exit, c.exit) << kova::steam::bridgeLoadStatusName(c.status) << c.unloaded;
    }
}

TEST_F(CohortReportTest, TheRuntimeContextComesFromAFreshDetectionWithoutTheSession) {
    struct Case {
        const char* name;
        std::function<void()> installation;
        const char* state;
        bool managed;
        bool updater;
    };
    kova::test::StoreInstall install(world);
    kova::test::SteamWorld steam(world);
    // Unlike the loader test's store copy, this one also gets an app manifest, and its state is
    // expected to be a managed one.
    auto storeCopy = [&install] {
        ASSERT_TRUE(install.installAll(kova::test::simTool("exit_with")));
        install.installManifest(kova::build::steamAppId);
        kova::platform::overrideModuleFileName(kStoreExe);
    };
    const Case cases[] = {
        {"a standalone copy",
         [this] {
             const std::string host = world.hostPath("C:\\Program Files\\KOVA\\KOVA.exe");
             fs::create_directories(fs::path(host).parent_path());
             fs::copy_file(kova::test::simTool("exit_with"), host, fs::copy_options::overwrite_existing);
             kova::platform::overrideModuleFileName(u"C:\\Program Files\\KOVA\\KOVA.exe");
         },
         "standalone", false, true},
        {"a store copy", storeCopy, "steam_unavailable", true, false},
        {"a store copy while the client runs",
         [&] {
             // A running client with a signed-in state changes nothing in the expected context:
             // without a session Steam still counts as unavailable.
             storeCopy();
             steam.setRunning(true);
             steam.setState("{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":" +
                            std::to_string(kova::test::steamIndividual(3)) + "}");
         },
         "steam_unavailable", true, false},
        {"this test program, outside the world's drives", [] {}, "unresolved", false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install.hostPath(""));
        kova::platform::overrideModuleFileName(nullptr);
        // Stops the client again, so that the case which starts it does not reach into the next
        // one.
        steam.setRunning(false);
        c.installation();
        const std::string windows = "C:\\Reports\\c" + std::to_string(n++) + ".json";
        // The exit code is left unchecked here; the report is written whether the loader verifies
        // or rejects, and only its context matters.
        report(std::u16string(windows.begin(), windows.end()));
        const juce::var context = parsedLine(readHost(windows))["runtimeContext"];
        EXPECT_EQ(memberNames(context), (std::vector<std::string>{"schema", "state", "steamManaged", "steamAvailable",
                                                                  "steamAppId", "updaterAllowed", "cloudAllowed"}));
        EXPECT_EQ(context["schema"].toString(), "kova.runtime-context.v1");
        EXPECT_EQ(context["state"].toString(), c.state);
        EXPECT_EQ(static_cast<bool>(context["steamManaged"]), c.managed);
        EXPECT_FALSE(static_cast<bool>(context["steamAvailable"]));
        if (c.managed) {
            EXPECT_EQ(static_cast<juce::int64>(context["steamAppId"]), juce::int64{kova::build::steamAppId});
        } else {
            // The member is still there, as the name list above demands, but holds JSON null,
            // which JUCE parses to a void var.
            EXPECT_TRUE(context["steamAppId"].isVoid());
        }
        EXPECT_EQ(static_cast<bool>(context["updaterAllowed"]), c.updater);
        EXPECT_FALSE(static_cast<bool>(context["cloudAllowed"]));
        // The probe starts no session: the client saw no start.
        EXPECT_EQ(steam.logCount("init "), 0);
    }
    kova::platform::overrideModuleFileName(nullptr);
}

TEST_F(CohortReportTest, AFailingWriteOrFlushLeavesNoFile) {
    // A store copy whose bridge verifies: the report is all that fails.
    kova::test::StoreInstall install(world);
    ASSERT_TRUE(install.installAll(kova::test::simTool("exit_with")));
    kova::platform::overrideModuleFileName(kStoreExe);
    // A fault hits one call only, so it is armed again for the second report. The answer is 74 and
    // not 73 because the path was accepted and the file already made.
    kova::platform::failNextFileCall(kova::platform::FileCallFault::Write, 112);
    EXPECT_EQ(report(u"C:\\Reports\\w.json"), 74);
    kova::platform::failNextFileCall(kova::platform::FileCallFault::Flush, 29);
    EXPECT_EQ(report(u"C:\\Reports\\f.json"), 74);
    kova::platform::overrideModuleFileName(nullptr);
    // Both half-made files must be gone; a reader never finds an incomplete report.
    EXPECT_TRUE(entriesOf("C:\\Reports").empty());
}

// A root has no folder name between drive and file, which the path checks must accept. The 20 is
// the loader's rejection of this test program, and it comes with a written report.
TEST_F(CohortReportTest, AReportDirectlyInTheRootIsWritten) {
    EXPECT_EQ(report(u"C:\\root-report.json"), 20);
    EXPECT_TRUE(fs::exists(world.hostPath("C:\\root-report.json")));
}

TEST_F(CohortReportTest, TheWriterRefusesSizesDataAndSecondUse) {
    SafeReportFile file;
    EXPECT_FALSE(writeNewFileSafely(file, "x", 10));  // no file yet
    // Validation already creates the file and keeps it open. One object serves one path, so the
    // second call fails and, as the last check shows, makes no twice.json.
    ASSERT_TRUE(validateReportPath(file, u"C:\\Reports\\once.json"));
    EXPECT_FALSE(validateReportPath(file, u"C:\\Reports\\twice.json"));
    // The limit may not be 0 or above 16384, the data may not be empty, and 11 bytes do not fit a
    // limit of 10. None of these refusals spoils the object: the full 16384 bytes are still
    // written afterwards.
    EXPECT_FALSE(writeNewFileSafely(file, "x", 0));
    EXPECT_FALSE(writeNewFileSafely(file, "x", 16385));
    EXPECT_FALSE(writeNewFileSafely(file, "", 10));
    EXPECT_FALSE(writeNewFileSafely(file, std::string(11, 'x'), 10));
    EXPECT_TRUE(writeNewFileSafely(file, std::string(16384, 'x'), 16384));
    // A file takes one successful write; there is no appending.
    EXPECT_FALSE(writeNewFileSafely(file, "again", 10));
    EXPECT_EQ(entriesOf("C:\\Reports"), (std::vector<std::string>{"once.json"}));
}

TEST_F(CohortReportTest, AFileReplacedWhileOpenIsNotDeletedByName) {
    {
        // The inner block ends the object's life, so its disposal has run before the file under
        // the old name is read.
        SafeReportFile file;
        ASSERT_TRUE(validateReportPath(file, u"C:\\Reports\\swap.json"));
        // Someone puts another file under the name: disposal must leave that one alone.
        fs::rename(world.hostPath("C:\\Reports\\swap.json"), world.hostPath("C:\\Reports\\moved.json"));
        std::ofstream(world.hostPath("C:\\Reports\\swap.json")) << "theirs";
        // The handle still refers to the file now called moved.json, so it no longer matches the
        // path it was opened for.
        EXPECT_FALSE(checkOpenFileHandle(file.file.get(), true));
    }
    EXPECT_EQ(readHost("C:\\Reports\\swap.json"), "theirs");
}

}  // namespace
