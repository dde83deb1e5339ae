// The staged driver package checked whole: one row per package with its result and lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "steam_setup/package/package_check.h"
#include "steam_setup/tests/setup_world.h"
#include "steam_setup/tests/store_package.h"
#include "tests/support/deep_json.h"
#include "tests/support/inf_identity_edits.h"

namespace kova::steam_setup {
namespace {

namespace pi = kova::privileged_input;
using namespace store_package;
using test_world::LogCapture;
using test_world::TokenScope;

// Runs verifyDepotDriverPackage over a driver package built in a simulated world and compares both
// its return code and the lines it logs. A test builds a Package, opens a LogCapture once the
// files are in place, and then calls check(). The results seen here are 0 for a verified package,
// 21 for a build number that disagrees with the INF, and 23 for the other refusals. Expected paths
// come from gatePath, since the log names files by the path the opened folder reports and not by
// the drive-letter path passed in. One test hooks the check while it holds its files and tries to
// replace one from a child process.
class PackageCheck : public test::SimWorldTest {
protected:
    TokenScope token{"elevated"};
    void SetUp() override { trustRoots(world); }
    int check(std::uint32_t build = 1020304) { return verifyDepotDriverPackage(platform::widen(kIncoming), build); }
    // Opens the folder anew on each call, so the folder must already exist. An empty name gives
    // the folder path with a trailing backslash, which the table of refusals relies on.
    std::string gatePath(const std::string& name) const {
        return platform::narrow(pi::Directory::openAbsolute(platform::widen(kIncoming), pi::loadNativeApi()).path()) + "\\" + name;
    }
};

TEST_F(PackageCheck, AWholePackageIsVerifiedInItsRecordedFolder) {
    Package package(world);
    package.build();
    LogCapture log(world);
    EXPECT_EQ(check(), 0);
    const std::string recorded =
        platform::narrow(pi::Directory::openAbsolute(platform::widen(kIncoming), pi::loadNativeApi()).path());
    // rfind with start position 0 can match nowhere but at the beginning, so this is a prefix
    // test: the recorded path names the volume by its GUID.
    EXPECT_EQ(recorded.rfind("\\\\?\\Volume{", 0), 0u) << recorded;
    const std::vector<std::string> expected = {
        "signature gate: WHCP issuing authority accepted \"" + gatePath("kova_audio.sys") + "\" (signer certificate SHA-256 " +
            certDigest("hwp") + ")",
        "signature gate: WHCP issuing authority accepted \"" + gatePath("kova_audio.cat") + "\" (signer certificate SHA-256 " +
            certDigest("hwp") + ")",
        "release signer accepted \"" + gatePath("kova_devnode.exe") + "\" (leaf SHA-256 " + certDigest("maker-pinned") + ")",
        "verified staged driver package 01/15/2025 1.2.3.4 in \"" + recorded + "\"",
    };
    // Comparing the whole vector also fixes the order (image, catalogue, helper, summary) and
    // fails on an extra line.
    EXPECT_EQ(log.messages(), expected);
}

TEST_F(PackageCheck, DriverVerAgainstTheRequestedBuild) {
    const struct {
        const char* driverVer;
        std::uint32_t build;
        int result;
        const char* message;  // the only line
    } rows[] = {
        {"01/15/2025,1.2.3.4", 1020305, 21, "driverBuild 1020305 does not match the staged INF DriverVer 1.2.3.4 (1020304)"},
        {"01/15/2025,4293.99.99.99", 1020304, 21,
         "driverBuild 1020304 does not match the staged INF DriverVer 4293.99.99.99 (4293999999)"},
        {"01/15/2025,10.0.19041.1", 1020304, 23, "the staged INF has no valid DriverVer"},
        {"01/15/2025,01.2.3.4", 1020304, 23, "the staged INF has no valid DriverVer"},
        {"01/15/2025,1.2.3", 1020304, 23, "the staged INF has no valid DriverVer"},
        {"01/15/2025,1.2.3.4.", 1020304, 23, "the staged INF has no valid DriverVer"},
        {"01/15/2025,1.2.3.4.5", 1020304, 23, "the staged INF has no valid DriverVer"},
        {"01/15/2025,4294.0.0.0", 1020304, 23, "the staged INF has no valid DriverVer"},
        {"01/15/2025,0.1.2.3", 1020304, 23, "the staged INF has no valid DriverVer"},
        {"01/15/2025", 1020304, 23, "the staged INF has no valid DriverVer"},
        // 32 characters: the date's buffer holds 31 and its terminator.
        {"01/15/2025-000000000000000000000,1.2.3.4", 1020304, 23, "the staged INF has no valid DriverVer"},
    };
    Package package(world);
    package.build();
    // Only the INF is rewritten between rows. The single expected line shows that DriverVer is
    // judged before any gate logs a signer.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.driverVer);
        test::writeFile(package.host("kova_audio.inf"), infText(row.driverVer));
        LogCapture log(world);
        EXPECT_EQ(check(row.build), row.result);
        EXPECT_EQ(log.messages(), std::vector<std::string>{row.message});
    }
    // 31 characters still fit; the metadata then names another date.
    test::writeFile(package.host("kova_audio.inf"), infText("01/15/2025-00000000000000000000,1.2.3.4"));
    LogCapture log(world);
    EXPECT_EQ(check(), 23);
    // Reaching the metadata comparison proves that the 31-character date was parsed. Only the last
    // line is compared, as other lines may come before it.
    EXPECT_EQ(log.messages().back(), "release metadata does not match the INF DriverVer");
}

TEST_F(PackageCheck, RefusedPackagesAndTheirLines) {
    const std::string refusedRelease = "signature gate: REJECTED \"";
    const struct {
        const char* name;
        // Each row builds its own package, because some edits must be in place before build() and
        // others damage the finished files.
        std::function<void(Package&)> make;
        std::vector<std::string> tail;  // the last lines, in order; empty: no line at all
    } rows[] = {
        {"no helper",
         [](Package& p) {
             p.build();
             std::filesystem::remove(p.host("kova_devnode.exe"));
         },
         {}},
        {"an image of 64 MiB and one byte",
         [](Package& p) {
             p.build();
             // 67108865 is 64 * 1024 * 1024 + 1. The refusal leaves no line in the log.
             std::filesystem::resize_file(p.host("kova_audio.sys"), 67108865);
         },
         {}},
        {"an unsigned image", [](Package& p) { p.build("01/15/2025,1.2.3.4", "sys/unsigned.sys"); },
         {"signature gate: REJECTED \"@kova_audio.sys\" (WinVerifyTrust 0x800B0100)"}},
        {"a maker-signed catalogue", [](Package& p) { p.build("01/15/2025,1.2.3.4", "sys/whcp.sys", "cat/maker.cat"); },
         {"signature gate: REJECTED \"@kova_audio.cat\" (WinVerifyTrust 0x00000000)"}},
        {"a helper of another publisher",
         [](Package& p) { p.build("01/15/2025,1.2.3.4", "sys/whcp.sys", "cat/whcp.cat", "publisher-other"); },
         {"release signer refused \"@kova_devnode.exe\" (leaf SHA-256 " + certDigest("publisher-other") + ")",
          "signature gate: REJECTED \"@kova_devnode.exe\" (WinVerifyTrust 0x00000000)"}},
        {"another version's marker", [](Package& p) { p.build("01/15/2025,1.2.3.4", "sys/whcp-1.2.3.5.sys"); },
         {"the driver image does not carry this release's ABI marker"}},
        {"a marker of status version 2", [](Package& p) { p.build("01/15/2025,1.2.3.4", "sys/whcp-status2.sys"); },
         {"the driver image does not carry this release's ABI marker"}},
        {"an INF whose provider is not the product's, its metadata hashed to match",
         [](Package& p) {
             // An ASSERT inside a lambda returns from the lambda alone, so if the edit failed the
             // row would still go on to build and check.
             p.editInf = [](std::string& inf) { ASSERT_TRUE(test::applyInfEdit(inf, test::kContractBreakingEdits[0])); };
             p.build();
         },
         {"the staged INF is not the KOVA driver package (provider, class or catalogue)"}},
        {"metadata naming another image",
         [](Package& p) {
             // Sixty-four hex digits have the form of a SHA-256, so the entry is refused for its
             // value and not for its shape.
             p.build("01/15/2025,1.2.3.4", "sys/whcp.sys", "cat/whcp.cat", "maker-pinned",
                     [](nlohmann::json& m) { m["files"]["kova_audio.sys"] = std::string(64, 'a'); });
         },
         {"release metadata file hash mismatch"}},
        {"metadata naming the catalogue's signer",
         [](Package& p) {
             // The image is signed by "hwp", so the digest of another real certificate is well
             // formed but names the wrong signer.
             p.build("01/15/2025,1.2.3.4", "sys/whcp.sys", "cat/whcp.cat", "maker-pinned",
                     [](nlohmann::json& m) { m["signer"]["certificateSha256"] = certDigest("maker-pinned"); });
         },
         {"release metadata signer is not the kova_audio.sys signer"}},
        {"metadata nested one level past the bound",
         [](Package& p) {
             p.build("01/15/2025,1.2.3.4", "sys/whcp.sys", "cat/whcp.cat", "maker-pinned", [](nlohmann::json& m) {
                 // The text is still well-formed JSON; its depth alone makes the check report it
                 // as not JSON.
                 m["kovaExtra"] = nlohmann::json::parse(test::nestedJson(test::kBound, true));
             });
         },
         {"release metadata is not JSON"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row left, so that a file it damaged or removed cannot decide
        // this row.
        std::filesystem::remove_all(world.hostPath(kIncoming));
        Package package(world);
        row.make(package);
        LogCapture log(world);
        EXPECT_EQ(check(), 23);
        const std::vector<std::string> messages = log.messages();
        if (row.tail.empty()) {
            // The streamed front() is evaluated only when the expectation fails, and then the
            // vector has an element.
            EXPECT_TRUE(messages.empty()) << messages.front();
            continue;
        }
        // Guards the unsigned subtraction below. With three messages and a tail of two, the loop
        // compares indexes 1 and 2.
        ASSERT_GE(messages.size(), row.tail.size());
        for (std::size_t i = 0; i < row.tail.size(); ++i) {
            std::string want = row.tail[i];
            const std::size_t at = want.find('@');
            // The table is filled before any package folder exists, so its paths carry "@" as a
            // placeholder. Here "@kova_audio.sys" becomes the folder path, a backslash and
            // kova_audio.sys.
            if (at != std::string::npos) want = want.substr(0, at) + gatePath("") + want.substr(at + 1);
            EXPECT_EQ(messages[messages.size() - row.tail.size() + i], want);
        }
        // A refusal by a gate stops before the metadata is read.
        for (const std::string& m : messages) EXPECT_EQ(m.find("verified staged"), std::string::npos);
    }
}

// The observer takes no arguments, so the world and the collected answers reach it through these
// two variables. The test must set heldWorld before the check runs.
const test::SimWorld* heldWorld = nullptr;
std::vector<std::string> heldAnswers;

// Tries the three ways to displace the INF, namely opening it for writing, deleting it and
// renaming it, each in a child process of its own.
void tryToReplaceWhileHeld() {
    const std::string inf = std::string(kIncoming) + "\\kova_audio.inf";
    const std::string probe = test::simTool("fs_probe");
    heldAnswers.push_back(test::runChild(*heldWorld, probe, {"open", inf, "w"}).out);
    heldAnswers.push_back(test::runChild(*heldWorld, probe, {"delete", inf}).out);
    heldAnswers.push_back(test::runChild(*heldWorld, probe, {"move", inf, inf + ".old"}).out);
}

TEST_F(PackageCheck, AnotherProcessCannotReplaceAFileWhileTheCheckHoldsIt) {
    Package package(world);
    package.build();
    heldWorld = &world;
    heldAnswers.clear();
    packageFilesHeldObserver = tryToReplaceWhileHeld;
    EXPECT_EQ(check(), 0);
    // Cleared so that a later check in this process does not call the hook with a world that is
    // gone.
    packageFilesHeldObserver = nullptr;
    // Error 32 is the Windows sharing violation. Exactly three answers also show that the hook ran
    // once, since each call adds three.
    EXPECT_EQ(heldAnswers, (std::vector<std::string>{"error 32\n", "error 32\n", "error 32\n"}));
    // Once the check is over the files are free again.
    EXPECT_EQ(test::runChild(world, test::simTool("fs_probe"), {"open", std::string(kIncoming) + "\\kova_audio.inf", "w"}).out,
              "ok\n");
}

}  // namespace
}  // namespace kova::steam_setup
