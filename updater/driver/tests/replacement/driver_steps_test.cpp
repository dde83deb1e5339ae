// The driver steps one by one against the stand-in device-node helper and the world's driver
// store: DriverVer reading, staging and removal, install runs and verification.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/setupapi/driver_store.h"
#include "kova/platform/text.h"
#include "tests/support/driver_package.h"
#include "updater/driver/devnode_runs.h"
#include "updater/driver/driver_identity.h"
#include "updater/driver/driver_store_steps.h"
#include "updater/driver/tests/replacement/driver_fixture.h"

namespace kova::updater::driver_test {
namespace {

using platform::narrow;
using platform::widen;

class DriverStepsTest : public DriverWorldTest {};

// Runs that are ended at their limit: the limits of the stand-in's hangs are waited out.
class DriverHangTest : public DriverWorldTest {
public:
    // The scale does not show in the log: the hang test below still expects the full 360000 ms in
    // the line about the ended child.
    std::string timeScale() const override { return "100"; }
};

// A refused read returns false, leaves both outputs empty and logs one line at most. The INF that
// is a link is refused without a line.
TEST_F(DriverStepsTest, ReadInfDriverVerRows) {
    struct Row {
        const char* what;
        std::string driverVer;  // the [Version] line, empty for none
        bool link;
        bool ok;
        std::string line;  // the one line logged, empty for none
    };
    const std::string path = std::string(kInstall) + "\\pkg\\kova_audio.inf";
    const std::string refused = "driver INF has no valid DriverVer date/version: \"" + path + "\"";
    // The valid row shows that blanks around the equals sign and after the comma are dropped. Two
    // rows test lengths: the 10 units of the date, 21 blanks and an x make 32 units, and the other
    // has a version of 127 digits. The dates are month first, so 13/01 is refused where 01/13
    // would be a valid date.
    const std::vector<Row> rows = {
        {"a valid line", "DriverVer = 04/01/2026, 26.8.11.0", false, true, ""},
        {"no DriverVer", "", false, false, refused},
        {"a month 13", "DriverVer=13/01/2024,1.2.3.4", false, false, refused},
        {"an empty version group", "DriverVer=01/13/2024,1..2", false, false, refused},
        {"only a date", "DriverVer=01/13/2024", false, false, refused},
        {"a date field of 32 units", "DriverVer=01/13/2024" + std::string(21, ' ') + "x,1.2.3.4", false, false, refused},
        {"a version of 127 units", "DriverVer=01/13/2024," + std::string(127, '1'), false, false, refused},
        {"an INF that is a link", "DriverVer=01/13/2024,1.2.3.4", true, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The folder is rebuilt for each row, so that no INF of an earlier row is read again and
        // create_symlink does not meet an existing name.
        fs::remove_all(host("pkg"));
        fs::create_directories(host("pkg"));
        const std::string text = "[Version]\r\nSignature=\"$Windows NT$\"\r\n" + row.driverVer + "\r\n";
        // The file behind the link holds a valid DriverVer, so the refusal can come only from the
        // link itself.
        if (row.link) {
            test::writeFile(host("pkg") + "/real.inf", text);
            fs::create_symlink(host("pkg") + "/real.inf", host("pkg") + "/kova_audio.inf");
        } else {
            test::writeFile(host("pkg") + "/kova_audio.inf", text);
        }
        const std::size_t from = messages().size();
        // Both start with text, so that the check for empty outputs shows that a refused read
        // clears them.
        std::u16string date = u"x", version = u"y";
        EXPECT_EQ(readInfDriverVer(widen(path), date, version), row.ok);
        if (row.ok) {
            EXPECT_EQ(date, u"04/01/2026");
            EXPECT_EQ(version, u"26.8.11.0");
        } else {
            EXPECT_TRUE(date.empty() && version.empty());
        }
        const auto lines = linesSince(from);
        if (row.line.empty()) {
            // The streamed text is evaluated only when the expectation fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines.front(), row.line);
        }
    }
    // A syntax error names its line.
    test::writeFile(host("pkg") + "/bad.inf", "[Version]\r\n[oops\r\n");
    const std::size_t from = messages().size();
    std::u16string date, version;
    EXPECT_FALSE(readInfDriverVer(widen(std::string(kInstall) + "\\pkg\\bad.inf"), date, version));
    ASSERT_EQ(linesSince(from).size(), 1u);
    EXPECT_EQ(linesSince(from).front(), "cannot open driver INF for DriverVer: \"" + std::string(kInstall) +
                                             "\\pkg\\bad.inf\" (line 2, error 0xE0000001)");
}

// The published name is set only when the call itself added the package. Rollback removes packages
// by that name, so an empty name is what keeps it away from a package that was in the store
// before.
TEST_F(DriverStepsTest, StagingRecordsOnlyPackagesThisCallAdded) {
    const std::u16string inf = widen(std::string(kInstall) + "\\driver\\kova_audio.inf");
    std::size_t from = messages().size();
    std::u16string published = u"stale";
    stageDriverPackage(inf, published);
    EXPECT_EQ(published, u"oem0.inf");
    EXPECT_EQ(linesSince(from), std::vector<std::string>{"driver: staged new package as oem0.inf"});
    platform::DriverStoreRecord record;
    ASSERT_TRUE(platform::readDriverStoreRecord(u"oem0.inf", record));
    EXPECT_EQ(record.originalName, u"kova_audio.inf");

    // The same INF a second time: the package is found in the store, and the name left from the
    // first call has to be cleared, or this call would seem to own oem0.inf.
    from = messages().size();
    stageDriverPackage(inf, published);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(linesSince(from),
              std::vector<std::string>{"driver: package already present in driver store; it is not owned by this transaction"});

    // A package with another version and date, so that the faults below are not met by the one
    // that is already staged.
    placePackage("driver.new", kNewVersion, kNewDate);
    const std::u16string other = widen(std::string(kInstall) + "\\driver.new\\kova_audio.inf");
    setPolicy("driver-store", "copy invalid-name");
    from = messages().size();
    stageDriverPackage(other, published);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(linesSince(from), std::vector<std::string>{
                                    "driver: SetupCopyOEMInf returned an invalid published name; rollback will not remove any package"});
    setPolicy("driver-store", "copy error 5");
    from = messages().size();
    // A refused copy shows only as an empty name and a logged error code; the line names the
    // helper as the one to rely on instead.
    stageDriverPackage(other, published);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(linesSince(from),
              std::vector<std::string>{"driver: SetupCopyOEMInf failed (0x00000005); relying on kova_devnode"});
    // The fault is lifted first, so that the silence about the missing INF is not the work of the
    // policy.
    setPolicy("driver-store", "");

    // A missing INF stages nothing and says nothing.
    from = messages().size();
    stageDriverPackage(u"C:\\Program Files\\KOVA\\none\\kova_audio.inf", published);
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(linesSince(from).empty());

    from = messages().size();
    // Removal may be repeated: the second call finds nothing left, still succeeds and adds no
    // line, so two calls log one removal. A name that is not a published one is refused, also
    // without a line.
    EXPECT_TRUE(removeTransactionOemInf(u"oem0.inf"));
    EXPECT_TRUE(removeTransactionOemInf(u"oem0.inf"));
    EXPECT_FALSE(removeTransactionOemInf(u"kova_audio.inf"));
    EXPECT_EQ(linesSince(from), std::vector<std::string>{"driver rollback: removed transaction-owned oem0.inf"});
    // The removals above took the package out, so staging adds it afresh and it gets the name
    // oem0.inf again, which the failure line below expects.
    stageDriverPackage(inf, published);
    setPolicy("driver-store", "uninstall error 5");
    from = messages().size();
    EXPECT_FALSE(removeTransactionOemInf(published));
    EXPECT_EQ(linesSince(from),
              std::vector<std::string>{"driver rollback: could not remove transaction-owned oem0.inf (0x00000005)"});
}

TEST_F(DriverStepsTest, InstallRunsMapTheHelpersExitCodes) {
    struct Row {
        unsigned exit;
        DevnodeInstallResult result;
    };
    // Codes 11 and 12 share result 3. Result 6 collects 17 and 13 as well as 99, which stands here
    // for a code without a result of its own.
    const std::vector<Row> rows = {{0, 0}, {10, 1}, {14, 2}, {11, 3}, {12, 3}, {15, 4}, {16, 5}, {17, 6}, {99, 6}, {13, 6}};
    std::string scenario;
    // Scenario lines count runs from 1 while rows count from 0: row 1 with exit 10 becomes
    // "install 2 exit 10". The loop below must therefore run the rows in the same order.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        scenario += "install " + std::to_string(i + 1) + " exit " + std::to_string(rows[i].exit) + "\n";
    }
    test::setDevnodeScenario(world, scenario);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.exit);
        const std::size_t from = messages().size();
        EXPECT_EQ(installCurrentDriverPackage(kInstallW), row.result);
        EXPECT_TRUE(has(linesSince(from), "driver: kova_devnode exit code " + std::to_string(row.exit)));
    }
    // Each run ended by itself with a readable exit code, so no resume follows, not even for the
    // codes that give 6. The hang test below shows the other way to a 6.
    EXPECT_TRUE(calls("resume-endpoints").empty());
}

// The installation path contains a blank, so each path must be quoted, or the helper would receive
// it as several arguments.
TEST_F(DriverStepsTest, TheHelperReceivesTheInfTheStateAndTheRollbackFlagQuoted) {
    const std::string helper = std::string(kInstall) + "\\driver\\kova_devnode.exe";
    const std::string inf = std::string(kInstall) + "\\driver\\kova_audio.inf";
    const std::string state = std::string(kInstall) + "\\.kova-driver-rollback-state";
    std::size_t from = messages().size();
    // An empty state path is left out altogether; the helper does not get an empty pair of quotes
    // in its place.
    EXPECT_EQ(runDevnodeInstall(kInstallW, widen(inf), u"", false), 0);
    EXPECT_TRUE(has(linesSince(from), "driver: \"" + helper + "\" install \"" + inf + "\""));
    from = messages().size();
    EXPECT_EQ(runDevnodeInstall(kInstallW, widen(inf), widen(state), true), 0);
    EXPECT_TRUE(has(linesSince(from), "driver: \"" + helper + "\" install \"" + inf + "\" \"" + state + "\" --rollback"));
    const auto installs = calls("install");
    ASSERT_EQ(installs.size(), 2u);
    const auto first = nlohmann::json::parse(installs[0]);
    const auto second = nlohmann::json::parse(installs[1]);
    // The recorded args leave out the helper's path and the word install, while commandLine holds
    // the whole text as it was passed.
    EXPECT_EQ(first["args"], nlohmann::json::array({inf}));
    EXPECT_EQ(second["args"], nlohmann::json::array({inf, state, "--rollback"}));
    EXPECT_EQ(second["commandLine"], "\"" + helper + "\" install \"" + inf + "\" \"" + state + "\" --rollback");

    // No INF, or no helper: nothing runs.
    from = messages().size();
    // A missing INF gives the same 6 as a failed run, so only the log line and the unchanged count
    // of two installs show that nothing was started.
    EXPECT_EQ(runDevnodeInstall(kInstallW, u"C:\\Program Files\\KOVA\\driver\\none.inf", u"", false), 6);
    EXPECT_EQ(linesSince(from), std::vector<std::string>{"driver: inf or kova_devnode.exe missing after swap"});
    EXPECT_EQ(calls("install").size(), 2u);
}

// Result 6 alone does not tell whether the helper finished. When it did not, endpoints may still
// be quiesced, so resume-endpoints has to run once after each such install.
TEST_F(DriverHangTest, ARunThatDoesNotEndOnItsOwnIsFollowedByOneResume) {
    const std::string helper = std::string(kInstall) + "\\driver\\kova_devnode.exe";
    test::setDevnodeScenario(world, "install 1 hang\n");
    std::size_t from = messages().size();
    EXPECT_EQ(installCurrentDriverPackage(kInstallW), 6);
    auto lines = linesSince(from);
    EXPECT_TRUE(has(lines, "pinned child did not exit within 360000 ms, terminating: " + helper));
    EXPECT_TRUE(has(lines, "driver: kova_devnode did not complete; running resume-endpoints to restore any quiesced endpoints"));
    EXPECT_TRUE(has(lines, "driver: resume-endpoints exit code 0"));
    EXPECT_EQ(calls("resume-endpoints").size(), 1u);

    // An exit code that cannot be read is no completion either.
    setPolicy("process-fault", "GetExitCodeProcess 5");
    from = messages().size();
    EXPECT_EQ(installCurrentDriverPackage(kInstallW), 6);
    setPolicy("process-fault", "");
    lines = linesSince(from);
    EXPECT_TRUE(has(lines, "driver: kova_devnode did not complete; running resume-endpoints to restore any quiesced endpoints"));
    EXPECT_TRUE(has(lines, "driver: resume-endpoints could not be run; endpoints may stay hidden until the device is restarted"));
    EXPECT_EQ(calls("resume-endpoints").size(), 2u);
    // Two installs for two calls: an install that did not complete is not tried again.
    EXPECT_EQ(calls("install").size(), 2u);
}

// Verification goes in stages: the expected identity is checked, then the helper compares it with
// the live driver, and only after its exit code 0 does the standard-user probe start. A failure at
// one stage keeps the later ones from running.
TEST_F(DriverHangTest, VerifyRefusesBadIdentitiesWithoutARunAndJudgesTheHelpersAnswer) {
    const std::string state = std::string(kInstall) + "\\.kova-driver-activation-state";
    std::size_t from = messages().size();
    // The first version has an empty group between its dots and the second call has month 13; each
    // is refused before the helper starts, as the empty list of verify calls shows.
    EXPECT_EQ(runDevnodeVerify(kInstallW, u"1..2", u"01/01/2026", u""), 1);
    EXPECT_EQ(runDevnodeVerify(kInstallW, u"1.2", u"13/01/2026", u""), 1);
    EXPECT_EQ(linesSince(from), std::vector<std::string>(2, "driver activation refused an invalid expected INF identity"));
    EXPECT_TRUE(calls("verify").empty());

    // Both are needed to reach the last stage: a bound driver for the helper to accept and an
    // installed engine for the probe.
    ASSERT_EQ(installCurrentDriverPackage(kInstallW), 0);
    installProbeStandIn();
    // Accepted by the helper, then the probe: nobody is signed in here.
    from = messages().size();
    // The 2 is the probe's deferral, handed on as the result of the verification, so a driver that
    // the helper accepted is still not reported as verified.
    EXPECT_EQ(runDevnodeVerify(kInstallW, widen(kOldVersion), widen(kOldDate), widen(state)), 2);
    auto lines = linesSince(from);
    EXPECT_TRUE(has(lines, "post-reboot kova_devnode verify exit code 0"));
    EXPECT_TRUE(has(lines, std::string("driver ") + kOldVersion + " dated " + kOldDate +
                               " passed exact live root/version/service/package/endpoint verification; starting "
                               "standard-user controller probe"));
    EXPECT_EQ(nlohmann::json::parse(calls("verify").back())["args"],
              nlohmann::json::array({kOldVersion, kOldDate, state}));

    from = messages().size();
    // The old package is still the bound one, so asking for the new identity makes the helper
    // answer 18, which becomes a plain 1.
    EXPECT_EQ(runDevnodeVerify(kInstallW, widen(kNewVersion), widen(kNewDate), widen(state)), 1);
    EXPECT_TRUE(has(linesSince(from), "post-reboot kova_devnode verify exit code 18"));

    test::setDevnodeScenario(world, "verify * hang\n");
    from = messages().size();
    // A helper that hangs gives 1, a refusal, and not the 2 of a deferral.
    EXPECT_EQ(runDevnodeVerify(kInstallW, widen(kOldVersion), widen(kOldDate), u""), 1);
    EXPECT_TRUE(has(linesSince(from), "post-reboot driver verification helper did not complete"));
}

}  // namespace
}  // namespace kova::updater::driver_test
