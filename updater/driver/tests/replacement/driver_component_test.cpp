// The driver component of an apply, driven step by step by the test (the pipeline comes
// later): refusals before any move, the swap, staging and bind under the journal's intent,
// the busy retries and each result's handling; acceptance by the standard user's probe; and
// the reboot hints.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/security/security.h"
#include "kova/platform/setupapi/driver_store.h"
#include "kova/platform/text.h"
#include "tests/support/driver_package.h"
#include "tests/support/inf_identity_edits.h"
#include "updater/driver/driver_component.h"
#include "updater/driver/reboot_hints.h"
#include "updater/driver/tests/replacement/driver_fixture.h"

namespace kova::updater::driver_test {
namespace {

using platform::widen;

class DriverComponentTest : public DriverWorldTest {
public:
    // Gives the file's access list as SDDL text, or an empty string if the lookup or the
    // conversion fails. The owner is fetched as well, but the conversion asks for the DACL only,
    // so no owner part appears in the result.
    std::string sddlOf(const std::string& windowsPath) {
        platform::PSECURITY_DESCRIPTOR descriptor = nullptr;
        const std::u16string path = widen(windowsPath);
        if (platform::GetNamedSecurityInfoW(path.c_str(), platform::SE_FILE_OBJECT,
                                            platform::OWNER_SECURITY_INFORMATION | platform::DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, nullptr, nullptr, &descriptor) != 0) {
            return {};
        }
        char16_t* text = nullptr;
        platform::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, platform::SDDL_REVISION_1,
                                                                       platform::DACL_SECURITY_INFORMATION, &text, nullptr);
        // Copied into a std::string before the buffer is freed. After a failed conversion text is
        // still null, which LocalFree accepts.
        const std::string sddl = text ? platform::narrow(text) : std::string();
        platform::LocalFree(text);
        platform::LocalFree(descriptor);
        return sddl;
    }
};

// A new package that the device-node helper's removal would refuse is refused before anything
// moves: no swap, no journal, no helper run, the installed driver left as it was.
TEST_F(DriverComponentTest, APackageThatRemovalWouldRefuseIsRefusedBeforeAnyMove) {
    for (const test::InfEdit& row : test::kContractBreakingEdits) {
        SCOPED_TRACE(row.what);
        // Clears the helper's records of the previous row, so the count of install calls below
        // belongs to this row alone.
        fs::remove_all(world.root() + "/devnode");
        placePackage("driver", kOldVersion, kOldDate);
        placePackage("driver.new", kNewVersion, kNewDate);
        const std::string inf = host("driver.new") + "/kova_audio.inf";
        std::string text = test::readFile(inf);
        // An edit that reports failure ends the test, so an unedited INF is not mistaken for a
        // broken one.
        ASSERT_TRUE(test::applyInfEdit(text, row));
        test::writeFile(inf, text);
        TransactionJournal j = journal();
        DriverComponentRun run;
        const std::size_t from = messages().size();
        EXPECT_FALSE(applyDriverComponent(kInstallW, j, run));
        // The whole list is compared: the refusal must be the only line logged, with no sign of a
        // later step.
        EXPECT_EQ(linesSince(from), (std::vector<std::string>{"driver update refused: the new INF is not the KOVA driver "
                                                              "package (provider, class or catalogue)"}));
        EXPECT_EQ(calls("install").size(), 0u);
        TransactionJournal read;
        EXPECT_FALSE(readTransactionJournal(kInstallW, read));
        EXPECT_TRUE(fs::exists(host("driver.new")));
        // Compared with the template rather than an earlier reading, so the installed INF is known
        // to be the old package's.
        EXPECT_EQ(test::readFile(host("driver") + "/kova_audio.inf"),
                  test::readFile(templatePackage(kOldVersion, kOldDate) + "/kova_audio.inf"));
    }
}

// Only a busy device is tried again. After three busy attempts, or a refused candidate, the rebind
// intent is cleared. Exit codes 10, 14, 11 and 99 keep the intent although the apply failed,
// because the journal must still lead recovery to rebind the old package.
TEST_F(DriverComponentTest, EachOutcomeOfTheBindIsHandledAsItsRowSays) {
    struct Row {
        const char* what;
        std::string newVersion, newDate;  // of driver.new; empty version: no driver folder at all
        std::string scenario;
        bool applied;
        std::vector<std::string> lines;  // each logged, in this order
        bool journaled;                  // a journal was written
        bool intentKept;                 // driverRebind and driverAcceptanceRequired after the run
        int installs;
        bool deferred = false;
    };
    const std::string busy =
        "component driver: live hot-swap refused (device busy); restoring the previous driver package and leaving "
        "versions.json unchanged. No reboot needed.";
    const std::string hotSwap =
        "component driver: Windows did not complete the verified hot-swap; rolling back without committing driver metadata";
    // In a scenario "*" answers every install call and a number just that one: "install 1 exit 15"
    // makes the first attempt busy and lets the second bind, hence two installs. A change of
    // either the version or the date is enough for an update; only when both are the same is it
    // refused.
    const std::vector<Row> rows = {
        {"no driver folder", "", "", "", false, {"driver update refused: no old package exists for crash-safe rebind rollback"},
         false, false, 0},
        {"identity unchanged", kOldVersion, kOldDate, "", false,
         {"driver update refused: exact old/new INF DriverVer values are missing or unchanged"}, false, false, 0},
        {"only the version changed", kNewVersion, kOldDate, "", true, {"driver: kova_devnode exit code 0"}, true, true, 1},
        {"only the date changed", kOldVersion, kNewDate, "", true, {"driver: kova_devnode exit code 0"}, true, true, 1},
        {"busy three times", kNewVersion, kNewDate, "install * exit 15", false,
         {"component driver: device busy on attempt 1 of 3; waiting 10000 ms for audio clients to release the quiesced "
          "endpoints before retrying",
          "component driver: device busy on attempt 2 of 3; waiting 20000 ms for audio clients to release the quiesced "
          "endpoints before retrying",
          busy},
         true, false, 3, true},
        {"busy once, then bound", kNewVersion, kNewDate, "install 1 exit 15", true,
         {"component driver: device busy on attempt 1 of 3; waiting 10000 ms for audio clients to release the quiesced "
          "endpoints before retrying",
          "driver: kova_devnode exit code 0"},
         true, true, 2},
        {"bind refused", kNewVersion, kNewDate, "install * exit 16", false,
         {"component driver failed: kova_devnode refused the candidate; restoring the previous driver package and leaving "
          "versions.json unchanged."},
         true, false, 1},
        {"active after a restart", kNewVersion, kNewDate, "install * exit 10", false, {hotSwap}, true, true, 1},
        {"restart needed", kNewVersion, kNewDate, "install * exit 14", false, {hotSwap}, true, true, 1},
        {"endpoints missing", kNewVersion, kNewDate, "install * exit 11", false,
         {"component driver failed: installed driver did not produce working endpoints; journaled recovery will restore "
          "files and rebind the old package"},
         true, true, 1},
        {"helper failed", kNewVersion, kNewDate, "install * exit 99", false,
         {"component driver failed: driver install; journaled recovery will restore files and rebind the old package"}, true,
         true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The installation, the helper's records, the driver store and the INF folder all start
        // empty. A package still in the store would not count as staged by this run, and the
        // journal would then lack the oem0.inf expected below.
        fs::remove_all(host());
        fs::remove_all(world.root() + "/devnode");
        fs::remove_all(world.root() + "/driverstore");
        fs::remove_all(world.hostPath("C:\\Windows\\INF"));
        fs::create_directories(host());
        if (!row.newVersion.empty()) {
            placePackage("driver", kOldVersion, kOldDate);
            placePackage("driver.new", row.newVersion, row.newDate);
        } else {
            // Only the new package is placed, so there is nothing to go back to and the update
            // must be refused before the swap.
            placePackage("driver.new", kNewVersion, kNewDate);
        }
        test::setDevnodeScenario(world, row.scenario.empty() ? "" : row.scenario + "\n");
        TransactionJournal j = journal();
        DriverComponentRun run;
        const std::size_t from = messages().size();
        EXPECT_EQ(applyDriverComponent(kInstallW, j, run), row.applied);
        const auto lines = linesSince(from);
        std::size_t at = 0;
        for (const std::string& line : row.lines) {
            // The search starts behind the previous match, which enforces the order but allows
            // other lines in between. With the busy-once row, the exit code line must come after
            // the line for attempt 1. A line that is not found leaves the position alone, so the
            // remaining ones are still checked.
            const auto found = std::find(lines.begin() + static_cast<long>(at), lines.end(), line);
            EXPECT_NE(found, lines.end()) << line;
            if (found != lines.end()) at = static_cast<std::size_t>(found - lines.begin()) + 1;
        }
        EXPECT_EQ(calls("install").size(), static_cast<std::size_t>(row.installs));
        EXPECT_EQ(run.bound, row.applied);
        EXPECT_EQ(run.deferredBusy, row.deferred);
        TransactionJournal read;
        // Read back from disk, not from j, since recovery has nothing but the file to go by.
        EXPECT_EQ(readTransactionJournal(kInstallW, read), row.journaled);
        if (!row.journaled) {
            // Refused before anything moved.
            EXPECT_TRUE(fs::exists(host("driver.new")));
            continue;
        }
        // Stops the test if the count is wrong, as the checks below index the first swap.
        ASSERT_EQ(read.swaps.size(), 1u);
        EXPECT_EQ(read.swaps[0].component, u"driver");
        EXPECT_TRUE(read.swaps[0].hadOld);
        EXPECT_EQ(read.swaps[0].driverRebind, row.intentKept);
        EXPECT_EQ(read.driverAcceptanceRequired, row.intentKept);
        // The first name in an emptied store. It is expected in the failed rows too, so the staged
        // package can be found again whatever the bind did.
        EXPECT_EQ(read.swaps[0].stagedOemInf, u"oem0.inf");
        EXPECT_EQ(read.originalActiveDriverVersion, widen(kOldVersion));
        EXPECT_EQ(read.expectedActiveDriverVersion, widen(row.newVersion));
        // In the row where only the date changed, the expected version equals the original one,
        // and this date is what tells the two packages apart.
        EXPECT_EQ(read.expectedActiveDriverDate, widen(row.newDate));
        EXPECT_FALSE(fs::exists(host("driver.new")));
    }
}

// Shows that the journal claims only what the transaction itself added to the driver store.
TEST_F(DriverComponentTest, APackageTheStoreHoldsIsNotTheTransactions) {
    placePackage("driver.new", kNewVersion, kNewDate);
    // The same package staged before this transaction.
    platform::DWORD size = 0;
    char16_t name[260];
    const std::u16string early = widen(std::string(kInstall) + "\\driver.new\\kova_audio.inf");
    // Stages the INF directly from "driver.new", so the store already holds the very package that
    // the apply is about to stage.
    ASSERT_TRUE(platform::SetupCopyOEMInfW(early.c_str(), nullptr, platform::SPOST_PATH, 0, name, 260, &size, nullptr));
    TransactionJournal j = journal();
    DriverComponentRun run;
    const std::size_t from = messages().size();
    EXPECT_TRUE(applyDriverComponent(kInstallW, j, run));
    EXPECT_TRUE(has(linesSince(from),
                    "driver: package already present in driver store; it is not owned by this transaction"));
    TransactionJournal read;
    ASSERT_TRUE(readTransactionJournal(kInstallW, read));
    // The apply succeeds, but the journal names no staged package: the one in the store was there
    // before and is not this transaction's to remove.
    EXPECT_TRUE(read.swaps.at(0).stagedOemInf.empty());
}

TEST_F(DriverComponentTest, AcceptanceNeedsABindAndTheStandardUsersProbe) {
    placePackage("driver.new", kNewVersion, kNewDate);
    TransactionJournal j = journal();
    DriverComponentRun run;
    ASSERT_TRUE(applyDriverComponent(kInstallW, j, run));
    installProbeStandIn();

    // A fresh run record has no bind outcome. Nobody is signed in yet either, but the only line
    // logged is about the bind, so that check comes first.
    DriverComponentRun unbound;
    std::size_t from = messages().size();
    EXPECT_FALSE(acceptDriverTransaction(kInstallW, j, unbound));
    EXPECT_EQ(linesSince(from), std::vector<std::string>{"driver transaction reached acceptance without a durable bind outcome"});

    from = messages().size();
    // The bind is now in order, but with no signed-in user there is no token to run the probe
    // with. signIn must therefore stay below this call.
    EXPECT_FALSE(acceptDriverTransaction(kInstallW, j, run));
    EXPECT_TRUE(has(linesSince(from), "driver hot-swap could not obtain a standard-user probe token; rolling back "
                                      "instead of deferring the app to a reboot/logon"));
    signIn();
    // The first probe fails and the second succeeds. One acceptance uses up one probe, so the next
    // two calls give false and then true with the same journal and run, and a failed probe does
    // not spoil a later one.
    test::setDevnodeScenario(world, "--driver-probe 1 exit 1\n--driver-probe 2 exit 0\n");
    from = messages().size();
    EXPECT_FALSE(acceptDriverTransaction(kInstallW, j, run));
    EXPECT_TRUE(has(linesSince(from), "driver hot-swap failed the standard-user cable probe; rolling back"));
    EXPECT_TRUE(acceptDriverTransaction(kInstallW, j, run));

    // Without driver acceptance in the journal there is nothing to accept.
    j.driverAcceptanceRequired = false;
    // The unbound run that was refused above now passes, so the journal's flag is looked at before
    // the bind outcome.
    EXPECT_TRUE(acceptDriverTransaction(kInstallW, j, unbound));
}

TEST_F(DriverComponentTest, RebootHintsAreWrittenProtectedAndRemovedTogether) {
    fs::create_directories(host());
    // Two trailing separators on the install path still lead to the hint inside the installation
    // folder.
    ASSERT_TRUE(recordDriverRebootRequired(u"C:\\Program Files\\KOVA\\\\"));
    const std::string hint = host(".kova-driver-reboot-required");
    EXPECT_EQ(test::readFile(hint), "reboot required to complete the KOVA driver update\n");
    // 50 characters and a single line feed: no carriage return and no byte order mark.
    EXPECT_EQ(test::readFile(hint).size(), 51u);
    // P blocks inherited entries, so the folder's own rights do not leak in. SYSTEM and
    // Administrators get full access, authenticated users may only read.
    EXPECT_EQ(sddlOf(std::string(kInstall) + "\\.kova-driver-reboot-required"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)");
    const std::string marker = world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\Updates\\driver-reboot-required.marker");
    EXPECT_EQ(test::readFile(marker), test::readFile(hint));
    // Both separators after the drive are kept and no third is added.
    EXPECT_EQ(driverRebootHintPath(u"C:\\\\"), u"C:\\\\.kova-driver-reboot-required");
    // No install folder gives no path, rather than a bare file name that would resolve against the
    // current directory.
    EXPECT_TRUE(driverRebootHintPath(u"").empty());

    EXPECT_TRUE(removeDriverRebootHints(kInstallW));
    EXPECT_FALSE(fs::exists(hint));
    EXPECT_FALSE(fs::exists(marker));
    // Removing hints that are already gone counts as success, so the call can be repeated.
    EXPECT_TRUE(removeDriverRebootHints(kInstallW));
}

}  // namespace
}  // namespace kova::updater::driver_test
