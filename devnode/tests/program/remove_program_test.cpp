// `remove` through the built program: the nodes, the exact package and the removal log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "devnode/control_link.h"
#include "devnode/tests/program/devnode_program.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/devices/device_world.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/registry/registry_security.h"
#include "kova/platform/text.h"
#include "sim/audio_service/endpoint_state.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "tests/support/eventually.h"

namespace kova::devnode::test {
namespace {

namespace fs = std::filesystem;
namespace pnp = kova::platform::pnp;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;

// The caller's INF sits in C:\K\driver and the removal log in the sibling folder C:\K\logs, so
// wiping C:\K in installed() resets both.
constexpr char kRemovalInf[] = "C:\\K\\driver\\kova_audio.inf";
constexpr char kRemovalLog[] = "C:\\K\\logs\\kova_devnode.log";
// The complete closing line of a full removal. Its 20 records are the ones a plain install leaves
// in this world, and the other expected counts build on that number: 21 with one record added, 14
// with a listing cut short, 17 after a killed run.
const std::string kRemovedAll =
    "kova_devnode: RESULT=OK - removed 1 Root\\KovaAudio device(s), 1 exact driver package(s) and 20 KOVA endpoint "
    "record(s) (0 retained); zero installed roots and exact packages verified\n";
constexpr char kMmDevices[] = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";

// Moves on by one character after a hit, not by the needle's length, so overlapping matches would
// count too. An empty text gives 0.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Each test brings the simulated machine to a known state, usually with installed(), then runs the
// built program as a child process and compares its exit code, both output streams and what is
// left in the world. The helpers read the world directly and not through the program, so a false
// report by the program cannot hide a leftover.
class RemoveProgram : public DevnodeWorldTest {
protected:
    // A machine where `install` put the product's package and node in place.
    void installed() {
        // The order matters because table tests call this once per row: processes of the previous
        // row are stopped and its faults cleared before the tree is wiped and the devices are
        // seeded again. Without the clearing, a fault armed for one row could strike the install
        // of the next.
        stopAll();
        pnpTool(world, {"fault", "clear"});
        fs::remove_all(world.hostPath("C:\\K"));
        ASSERT_EQ(pnpTool(world, {"seed", "none"}).exitCode, 0u);
        // The INF and its catalogue must be in place before the install runs. Tests that need a
        // different INF for the removal overwrite this path afterwards, which leaves the published
        // copy as it was installed.
        put(kRemovalInf, packageInf("03/14/2026,26.8.10.5", "KOVA Audio"));
        put("C:\\K\\driver\\kova_audio.cat", "catalogue");
        const kova::test::ChildResult result = runDevnode(world, {"install", kRemovalInf, "C:\\K\\state"});
        // A failed ASSERT here leaves only this helper, and the calling test carries on, so look
        // at the first failure in the output and not at the ones that follow it.
        ASSERT_EQ(result.exitCode, 0u) << result.stderrText;
        // The published name is taken from the node itself, because the system picks it at install
        // time. published() and the expected messages depend on it, so they make sense only after
        // installed() has run.
        bound = platform::narrow(nodes().at(0).package.publishedName);
    }
    std::vector<pnp::DeviceNode> nodes() {
        std::vector<pnp::DeviceNode> list;
        // EXPECT and not ASSERT, since gtest's fatal assertions cannot be used in a function that
        // returns a value. After a failed read the caller gets whatever the list holds.
        EXPECT_TRUE(pnp::readDevices(list));
        return list;
    }
    bool published() { return fs::exists(world.hostPath("C:\\Windows\\INF\\" + bound)); }
    std::string log() {
        const std::string path = world.hostPath(kRemovalLog);
        // A missing file yields a marker text in place of an error, so searches for a log line
        // simply fail and the failure message shows that there was no log.
        return fs::exists(path) ? kova::test::readFile(path) : std::string("(none)");
    }
    kova::test::ChildResult remove() { return runDevnode(world, {"remove", kRemovalInf}); }

    std::string bound;
};

TEST_F(RemoveProgram, EverythingOfTheProductGoesAndTheLogSaysSo) {
    installed();
    // The endpoint builder's records refuse deletion to administrators.
    ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
    platform::HKEY record = nullptr;
    const std::u16string recordPath = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" +
                                      sa::virtualEndpointId(0, 0);
    // Delete access is requested at the open itself, and the refusal comes there with code 5,
    // before any deletion is tried. This shows that the removal below has to get past a real
    // barrier.
    EXPECT_EQ(platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, recordPath.c_str(), 0,
                                      platform::KEY_DELETE | platform::KEY_WOW64_64KEY, &record),
              5);
    ::unsetenv("KOVA_SIM_TOKEN");
    const kova::test::ChildResult result = remove();
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    // rfind with position 0 is a starts-with test: the package line must be the very first output,
    // ahead of the endpoint records.
    EXPECT_EQ(result.stdoutText.rfind("kova_devnode: removed authenticated driver package " + bound + "\n", 0), 0u);
    EXPECT_EQ(count(result.stdoutText, "kova_devnode: removed KOVA endpoint record "), 20u) << result.stdoutText;
    // Compares the tail of the output, so the result line must also be the last thing printed.
    EXPECT_EQ(result.stdoutText.substr(result.stdoutText.size() - kRemovedAll.size()), kRemovedAll);
    EXPECT_TRUE(nodes().empty());
    EXPECT_FALSE(published());
    // Each record's "Properties" went last, just before the record itself.
    const std::string operations = platform::registry_host::operationLog();
    const std::string renderZero = std::string(kMmDevices) + "Render\\" + platform::narrow(sa::virtualEndpointId(0, 0));
    // The trailing newline in both searches keeps them apart: "delete <record>\n" cannot match the
    // line for the record's "Properties" key, which goes on after the record's name.
    const std::size_t properties = operations.find("delete " + renderZero + "\\Properties\n");
    ASSERT_NE(properties, std::string::npos) << operations;
    // 19 is the rest of the first line: 7 characters for "delete ", 11 for "\Properties" and 1 for
    // the newline. The record's own deletion must therefore start exactly on the next line, with
    // nothing in between.
    EXPECT_EQ(operations.find("delete " + renderZero + "\n"), properties + renderZero.size() + 19) << operations;
    // 20 records with two keys each, "Properties" and the record itself, make 40 deletions. A
    // higher number would mean that some other key was deleted as well.
    EXPECT_EQ(count(operations, "delete "), 40u);
    // Each log line carries a timestamp down to milliseconds and the name of the command. The
    // group captures the message alone, so the texts can be compared without the time.
    const std::regex line("\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] remove: (.*)");
    std::vector<std::string> texts;
    const std::string written = log();
    // Splits the log at newlines. A last line without one is still taken, because substr cuts an
    // oversized length at the end of the text and the position then jumps to the end.
    for (std::size_t at = 0; at < written.size();) {
        const std::size_t end = written.find('\n', at);
        std::smatch match;
        const std::string one = written.substr(at, end - at);
        EXPECT_TRUE(std::regex_match(one, match, line)) << one;
        // A match has two entries, the whole line and the captured message. After a failed match
        // the result is empty, so a malformed line is reported above but not collected.
        if (match.size() == 2) texts.push_back(match[1]);
        at = end == std::string::npos ? written.size() : end + 1;
    }
    ASSERT_EQ(texts.size(), 2u) << written;
    EXPECT_EQ(texts[0], "quiesced all endpoints of ROOT\\MEDIA\\0000");
    // Only the beginning is fixed, as the rest holds a duration that differs from run to run.
    EXPECT_EQ(texts[1].rfind("query-remove succeeded on attempt 1 after ", 0), 0u) << texts[1];
    // Every log line reached standard error too.
    EXPECT_EQ(result.stderrText, "kova_devnode: " + texts[0] + "\nkova_devnode: " + texts[1] + "\n");
}

// Each row starts from a fresh install, changes one thing about the machine and states the exit
// code, the message and what must remain. In these rows the package goes only when the removal is
// complete: with a restart pending or a failed node it stays published.
TEST_F(RemoveProgram, OutcomesFollowWhatPlugAndPlayDid) {
    struct Row {
        const char* what;
        std::function<void()> change;
        unsigned exitCode;
        std::string line;  // on standard output for 0 and 10 without roots left, else on standard error
        std::size_t nodesAfter;
        bool packageKept;
    };
    const Row rows[] = {
        {"a phantom only",
         [this] {
             // The node has to be stopped before it is marked as not present. What is left is a
             // registered device without a running driver, which the removal still counts as one
             // device, hence the same closing line as for a live one.
             ASSERT_EQ(pnpTool(world, {"stop", "ROOT\\MEDIA\\0000"}).exitCode, 0u);
             ASSERT_TRUE(pnp::updateDevices([](auto& list) { list[0].present = false; }));
         },
         0, kRemovedAll, 0, false},
        {"a removal pending a restart",
         [this] { ASSERT_EQ(pnpTool(world, {"fault", "remove-restart", "0"}).exitCode, 0u); }, 10,
         "kova_devnode: RESULT=REBOOT_REQUIRED - removal is pending restart\n", 0, true},
        {"a root that stays until the restart",
         [this] { ASSERT_EQ(pnpTool(world, {"fault", "remove-stays", "0"}).exitCode, 0u); }, 10,
         "kova_devnode: RESULT=REBOOT_REQUIRED - 1 installed root(s) remain after removal\n", 1, true},
        {"one of two removals failing",
         [this] {
             // The second root is a copy of the first and so bound to the same package, but with
             // no driver process and no status.
             ASSERT_TRUE(pnp::updateDevices([](auto& list) {
                 pnp::DeviceNode second = list[0];
                 second.instanceId = u"ROOT\\MEDIA\\0001";
                 second.driverPid = 0;
                 second.status = 0;
                 list.push_back(second);
             }));
             // The fault names one instance, so the first root is removed and the second one
             // fails. That gives "installed roots=1" and a package that must stay, because a
             // remaining node still uses it.
             ASSERT_EQ(pnpTool(world, {"fault", "remove", "5", "ROOT\\MEDIA\\0001"}).exitCode, 0u);
         },
         13,
         "kova_devnode: SetupDiCallClassInstaller(DIF_REMOVE) failed (error 0x00000005)\n"
         "kova_devnode: RESULT=REMOVE_FAILED - partial or unverifiable removal; installed roots=1\n",
         1, true},
        {"the package refusing to go",
         [this] { kova::test::writeFile(world.root() + "/policy/driver-store", "uninstall keep\n"); }, 13,
         "kova_devnode: RESULT=REMOVE_FAILED - device roots are absent but exact driver-package cleanup could not be "
         "proven; residue retained\n",
         0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        installed();
        row.change();
        const kova::test::ChildResult result = remove();
        // The policy file lies outside C:\K, so installed() does not wipe it. It is deleted after
        // each run to keep the refusal from reaching a later row; deleting a file that is not
        // there is no error.
        fs::remove(world.root() + "/policy/driver-store");
        EXPECT_EQ(result.exitCode, row.exitCode) << result.stderrText;
        // Two rows with exit code 10 show the difference: with no node left the line is expected
        // on standard output, with one node left on standard error.
        const std::string& stream =
            row.exitCode == 0u || (row.exitCode == 10u && row.nodesAfter == 0) ? result.stdoutText : result.stderrText;
        EXPECT_NE(stream.find(row.line), std::string::npos) << result.stdoutText << result.stderrText;
        EXPECT_EQ(nodes().size(), row.nodesAfter);
        EXPECT_EQ(published(), row.packageKept);
        if (std::string(row.what) == "a phantom only") {
            EXPECT_EQ(result.stderrText, "");  // no quiesce, no query-remove
        }
    }
}

TEST_F(RemoveProgram, AnotherPackageIsRefusedBeforeAnythingIsTouched) {
    installed();
    // Replaced after the install, so the machine still holds the product's package and node and
    // only the INF handed to the removal has another provider.
    put(kRemovalInf, packageInf("03/14/2026,26.8.10.5", "Someone Else"));
    const kova::test::ChildResult result = remove();
    EXPECT_EQ(result.exitCode, 3u);
    EXPECT_EQ(result.stderrText,
              "kova_devnode: RESULT=REMOVE_FAILED - expected INF could not be authenticated; no device was touched\n");
    EXPECT_EQ(nodes().size(), 1u);
    // A process id above 0 shows that the driver is still running: the refusal came before
    // anything was quiesced or stopped.
    EXPECT_GT(nodes().at(0).driverPid, 0);
    // installed() wiped C:\K, so the missing folder shows that the refused run did not even start
    // a log.
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\K\\logs")));
}

// A node an earlier install bound to a package outside the contract (its provider changed): the
// removal takes the node and that package when the INF given holds exactly its bytes, and
// touches nothing when it does not. Without the product's node, bytes alone prove nothing (a
// foreign package can hold them): that INF is refused.
TEST_F(RemoveProgram, APackageBoundBeforeTheContractWasJudgedAtInstallIsRemovedOnlyAsItIs) {
    // Differs from the INF that installed() uses only in the provider name, which is enough to put
    // it outside the contract.
    const std::string foreign = packageInf("03/14/2026,26.8.10.5", "KOVA Audio Labs");
    struct Row {
        const char* what;
        bool sameBytes;
        bool nodeGone;
        unsigned exitCode;
    };
    const Row rows[] = {
        {"another package", false, false, 3},
        {"the package the node runs", true, false, 0},
        {"the package left when the node went", true, true, 3},
        {"another package with the node gone", false, true, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Rows that are refused keep their altered package, so the published INFs and the driver
        // store are emptied before each install. Otherwise a package with the foreign bytes could
        // survive from an earlier row and change the outcome.
        fs::remove_all(world.hostPath("C:\\Windows\\INF"));
        fs::remove_all(world.root() + "/driverstore");
        installed();
        // What the earlier install left: the node's published package holds these bytes.
        put("C:\\Windows\\INF\\" + bound, foreign);
        // The store entry has to agree with the INF written above, so its hash is computed from
        // the same bytes. The doubled backslashes remain in the file as JSON escapes.
        kova::test::writeFile(world.root() + "/driverstore/" + bound + ".json",
                              "{\"originalName\":\"kova_audio.inf\",\"sourcePath\":\"C:\\\\K\\\\driver\\\\kova_audio."
                              "inf\",\"sha256\":\"" +
                                  sha256Of(foreign) + "\"}\n");
        if (row.nodeGone) {
            // Processes are stopped before the list is emptied, so no driver is left running for a
            // node that no longer exists. The package stays published.
            stopAll();
            ASSERT_TRUE(pnp::updateDevices([](auto& list) { list.clear(); }));
        }
        // The added line is only an INF comment. It changes no setting but does change the bytes,
        // which shows that the comparison is made on exact content and not on meaning.
        put(kRemovalInf, row.sameBytes ? foreign : foreign + "; another line\n");
        const kova::test::ChildResult result = remove();
        EXPECT_EQ(result.exitCode, row.exitCode) << result.stderrText;
        if (row.exitCode != 0u) {
            EXPECT_EQ(result.stderrText, "kova_devnode: RESULT=REMOVE_FAILED - expected INF could not be authenticated; no "
                                         "device was touched\n");
            // A refusal must leave both halves as they were: the node, unless the row had already
            // taken it away, and the published package.
            EXPECT_EQ(nodes().size(), row.nodeGone ? 0u : 1u);
            EXPECT_TRUE(published());
            continue;
        }
        // Only the second row, same bytes with the node present, gets this far. The program must
        // say on standard error why it accepts an INF outside the contract and which package it is
        // about to remove.
        EXPECT_NE(result.stderrText.find("kova_devnode: the INF is not the KOVA package contract but holds exactly the "
                                         "bytes of " + bound + ", the package the KOVA device runs; removing the device "
                                         "and that package\n"),
                  std::string::npos)
            << result.stderrText;
        EXPECT_NE(result.stdoutText.find("kova_devnode: removed authenticated driver package " + bound + "\n"),
                  std::string::npos);
        EXPECT_NE(result.stdoutText.find(std::string("kova_devnode: RESULT=OK - removed ") + (row.nodeGone ? "0" : "1") +
                                         " Root\\KovaAudio device(s), 1 exact driver package(s)"),
                  std::string::npos)
            << result.stdoutText;
        EXPECT_TRUE(nodes().empty());
        EXPECT_FALSE(published());
    }
}

// A package of another maker that holds exactly the bytes it is given, published from a
// "kova_audio.inf": with no product node there, it is not the product's and stays.
TEST_F(RemoveProgram, AForeignPackageWithTheGivenBytesStaysWhenNoProductNodeIsThere) {
    std::string foreign = packageInf("03/14/2026,26.8.10.5", "Other Maker");
    // Swaps the first hardware id for one that is not the product's. 14 is the length of
    // "Root\KovaAudio". The file name and the bytes still match, so those two signs alone must not
    // be enough.
    const std::size_t models = foreign.find("Root\\KovaAudio");
    ASSERT_NE(models, std::string::npos);
    foreign.replace(models, 14, "Root\\OtherAudio");
    // The package is planted directly and installed() is not called, so this test creates no
    // product node that could vouch for it.
    put("C:\\Windows\\INF\\oem7.inf", foreign);
    kova::test::writeFile(world.root() + "/driverstore/oem7.inf.json",
                          "{\"originalName\":\"kova_audio.inf\",\"sourcePath\":\"C:\\\\O\\\\kova_audio.inf\",\"sha256\":\"" +
                              sha256Of(foreign) + "\"}\n");
    put(kRemovalInf, foreign);
    const kova::test::ChildResult result = remove();
    EXPECT_EQ(result.exitCode, 3u) << result.stdoutText << result.stderrText;
    EXPECT_EQ(result.stderrText,
              "kova_devnode: RESULT=REMOVE_FAILED - expected INF could not be authenticated; no device was touched\n");
    EXPECT_TRUE(fs::exists(world.hostPath("C:\\Windows\\INF\\oem7.inf")));
}

// The catalogue Windows takes on x64 is the decorated key's: an INF that names another one there
// is not the product's, whatever its plain key says.
TEST_F(RemoveProgram, TheDecoratedCatalogueKeyDecides) {
    installed();
    std::string inf = packageInf("03/14/2026,26.8.10.5", "KOVA Audio");
    const std::string plain = "CatalogFile=kova_audio.cat\n";
    for (const char* decorated : {"CatalogFile.NTamd64=other.cat\n", "CatalogFile.NT=other.cat\n"}) {
        SCOPED_TRACE(decorated);
        std::string edited = inf;
        // The plain line is kept and the decorated one is added behind it, so both keys are
        // present and disagree. If packageInf stopped writing the plain line exactly like this,
        // replace would throw and the test would fail.
        edited.replace(edited.find(plain), plain.size(), plain + decorated);
        put(kRemovalInf, edited);
        const kova::test::ChildResult result = remove();
        EXPECT_EQ(result.exitCode, 3u) << result.stdoutText << result.stderrText;
        // As a refusal changes nothing, one install at the top serves both rounds and the final
        // removal.
        EXPECT_EQ(nodes().size(), 1u);
        EXPECT_TRUE(published());
    }
    // The decorated key naming the product's catalogue is the product's.
    std::string sound = inf;
    // The reverse case: the plain key names a foreign catalogue and the decorated one the
    // product's, and the removal must go ahead.
    sound.replace(sound.find(plain), plain.size(), "CatalogFile=other.cat\nCatalogFile.NTamd64=kova_audio.cat\n");
    put(kRemovalInf, sound);
    const kova::test::ChildResult result = remove();
    EXPECT_EQ(result.exitCode, 0u) << result.stdoutText << result.stderrText;
    EXPECT_TRUE(nodes().empty());
}

// The node runs another package of the contract than the INF given (a changed INF staged over
// the one bound): both come off, and the line says so.
TEST_F(RemoveProgram, ThePackageTheNodeRunsGoesWithTheINFsOwn) {
    installed();
    const std::string runs = bound;
    // The newer INF is only written to the caller's path and not installed, so the node goes on
    // running the older package. A removal that looked for the INF's own package alone would leave
    // that one behind.
    put(kRemovalInf, packageInf("03/20/2026,26.8.11.1", "KOVA Audio"));
    const kova::test::ChildResult result = remove();
    ASSERT_EQ(result.exitCode, 0u) << result.stdoutText << result.stderrText;
    EXPECT_NE(result.stderrText.find("kova_devnode: the KOVA device runs " + runs +
                                     ", another KOVA package than the INF's; removing the device, the INF's package and "
                                     "that one\n"),
              std::string::npos)
        << result.stderrText;
    EXPECT_NE(result.stdoutText.find("kova_devnode: removed authenticated driver package " + runs + "\n"), std::string::npos)
        << result.stdoutText;
    EXPECT_TRUE(nodes().empty());
    EXPECT_FALSE(published());
}

// A device held by an application vetoes the removal until the 10 s are over.
TEST_F(RemoveProgram, AHeldDeviceIsLeftAlone) {
    installed();
    // This process holds the root's control device open, as an application using the cables would.
    const platform::HANDLE held = openControlDevice(u"ROOT\\MEDIA\\0000");
    ASSERT_NE(held, platform::INVALID_HANDLE_VALUE);
    const kova::test::ChildResult result = remove();
    // Closed before the checks, so a failing assertion that ends the test cannot leave the device
    // held.
    platform::CloseHandle(held);
    EXPECT_EQ(result.exitCode, 17u) << result.stderrText;
    const std::regex veto("kova_devnode: query-remove attempt (\\d+): CONFIGRET 23, veto type 3 by 'kova_devnode_program_tests'");
    std::vector<unsigned> attempts;
    // A default-constructed iterator marks the end of the matches. The captured group is the
    // number of the attempt.
    for (std::sregex_iterator it(result.stderrText.begin(), result.stderrText.end(), veto), end; it != end; ++it) {
        attempts.push_back(static_cast<unsigned>(std::stoul((*it)[1])));
    }
    // Not every attempt is reported: the output holds the first one and a later one numbered above
    // 2, so at least the second attempt passed without a line.
    ASSERT_EQ(attempts.size(), 2u) << result.stderrText;
    EXPECT_EQ(attempts[0], 1u);
    EXPECT_GT(attempts[1], 2u);
    EXPECT_NE(result.stderrText.find("kova_devnode: RESULT=REMOVE_BUSY - the device is still held after 10 s; nothing "
                                     "was removed and no restart scheduled\n"),
              std::string::npos);
    EXPECT_EQ(nodes().size(), 1u);
    EXPECT_TRUE(published());
    for (unsigned flow = 0; flow < 2; ++flow) {
        // After the given-up removal the endpoints must be active in both flows, so applications
        // can go on using the device.
        EXPECT_EQ(as::deviceState(sa::virtualEndpointId(2, flow)), platform::DEVICE_STATE_ACTIVE);
    }
    EXPECT_NE(log().find("] remove: RESULT=REMOVE_BUSY"), std::string::npos) << log();
}

// The log's folder lies wherever the caller's INF does: links planted there are not followed.
TEST_F(RemoveProgram, TheLogIsWrittenOnlyToAPlainFileOfItsOwn) {
    struct Row {
        const char* what;
        std::function<void(const std::string& target)> plant;
        bool logged;
    };
    const Row rows[] = {
        {"logs as a link to another folder",
         [this](const std::string& target) {
             fs::create_directories(fs::path(target).parent_path());
             // The link covers the whole folder, so a program that followed it would write to
             // kova_devnode.log inside the foreign folder.
             fs::create_directory_symlink(fs::path(target).parent_path(), world.hostPath("C:\\K\\logs"));
         },
         false},
        {"the log as a symbolic link",
         [this](const std::string& target) {
             fs::create_directories(world.hostPath("C:\\K\\logs"));
             fs::create_symlink(target, world.hostPath(kRemovalLog));
         },
         false},
        {"the log with a second hard link",
         [this](const std::string& target) {
             fs::create_directories(world.hostPath("C:\\K\\logs"));
             // A hard link cannot be told from a plain file by its path or type, but writing
             // through it would change the other file all the same.
             fs::create_hard_link(target, world.hostPath(kRemovalLog));
         },
         false},
        {"a plain log from an earlier run",
         [this](const std::string&) { put(kRemovalLog, "[earlier] remove: line\n"); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        installed();
        const std::string target = world.hostPath("C:\\Windows\\System32\\precious.txt");
        // The foreign folder is rebuilt for each row, so a file renamed by the first row is not
        // left over for the next.
        fs::remove_all(fs::path(target).parent_path());
        put("C:\\Windows\\System32\\precious.txt", "precious\n");
        if (std::string(row.what) == "logs as a link to another folder") {
            // For the folder link the precious file must carry the log's own name, otherwise a
            // followed link would create a new file beside it and the check of its content would
            // notice nothing.
            fs::rename(target, fs::path(target).parent_path() / "kova_devnode.log");
        }
        // Planted after installed(), which wipes C:\K and would take the links with it.
        row.plant(target);
        const kova::test::ChildResult result = remove();
        EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
        EXPECT_NE(result.stderrText.find("kova_devnode: quiesced all endpoints of ROOT\\MEDIA\\0000\n"), std::string::npos);
        const fs::path linked = fs::path(target).parent_path() / "kova_devnode.log";
        // The file has one of two names, depending on whether this row renamed it, so the one that
        // exists is read.
        const std::string untouched = fs::exists(target) ? kova::test::readFile(target) : kova::test::readFile(linked.string());
        EXPECT_EQ(untouched, "precious\n");
        if (row.logged) {
            const std::string written = log();
            // The old line must stay at the start with the next entry right behind it: an existing
            // plain log is extended, not replaced.
            EXPECT_EQ(written.rfind("[earlier] remove: line\n[", 0), 0u) << written;
            EXPECT_NE(written.find("] remove: quiesced all endpoints of ROOT\\MEDIA\\0000\n"), std::string::npos);
        }
        // remove_all deletes a symbolic link itself and does not go into the folder it points to.
        fs::remove_all(world.hostPath("C:\\K\\logs"));
    }
}

// Only the product's records are candidates: a cable property as REG_DWORD of 4 bytes from 0 to
// 9. A record whose property cannot be read, and a listing that breaks off, are warnings.
TEST_F(RemoveProgram, OnlyTheProductsEndpointRecordsAreDeleted) {
    installed();
    namespace rh = kova::platform::registry_host;
    const std::u16string base = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
    const std::u16string cable = u"{4b7a2e8f-3c5d-4e91-8a67-2f9b1e3d5c7a},2";
    // Builds a record with a device state and the cable property under "Properties". The bytes are
    // in little-endian order, so {3, 0, 0, 0} is cable 3.
    auto record = [&](const std::u16string& flowAndId, platform::DWORD type, std::vector<platform::BYTE> value) {
        ASSERT_TRUE(rh::setDword(rh::View::Machine64, base + flowAndId, u"DeviceState", platform::DEVICE_STATE_NOTPRESENT));
        ASSERT_TRUE(rh::setValue(rh::View::Machine64, base + flowAndId + u"\\Properties", cable, type, value));
    };
    record(u"Render\\{0.0.0.00000000}.{product}", platform::REG_DWORD, {3, 0, 0, 0});
    // 10 is one above the highest cable number, so this record fails by its value alone. The next
    // two have a value of the wrong type, one of them also of the wrong length.
    record(u"Render\\{0.0.0.00000000}.{cable-ten}", platform::REG_DWORD, {10, 0, 0, 0});
    record(u"Capture\\{0.0.1.00000000}.{binary}", platform::REG_BINARY, {3, 0, 0, 0});
    record(u"Capture\\{0.0.1.00000000}.{long}", platform::REG_BINARY, {3, 0, 0, 0, 0});
    record(u"Render\\{0.0.0.00000000}.{sealed}", platform::REG_DWORD, {4, 0, 0, 0});
    // The protected access list lets in SYSTEM alone and inherits nothing. The property would be a
    // valid 4, but as it cannot be read, the record must be kept and reported, not deleted on a
    // guess.
    ASSERT_TRUE(rh::setKeySecurity(rh::View::Machine64, base + u"Render\\{0.0.0.00000000}.{sealed}\\Properties",
                                   u"D:P(A;;0xF003F;;;SY)"));
    // A record without a "Properties" key is not an unreadable one: it is passed over without a
    // warning.
    ASSERT_TRUE(rh::createKey(rh::View::Machine64, base + u"Capture\\{0.0.1.00000000}.{no-properties}"));
    const kova::test::ChildResult result = remove();
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    EXPECT_NE(result.stdoutText.find("kova_devnode: removed KOVA endpoint record Render\\{0.0.0.00000000}.{product}\n"),
              std::string::npos)
        << result.stdoutText;
    // The usual 20 records and the added {product} make 21.
    EXPECT_NE(result.stdoutText.find("and 21 KOVA endpoint record(s) (0 retained)"), std::string::npos)
        << result.stdoutText;
    // Equal positions mean that no other warning comes before this one.
    EXPECT_EQ(result.stderrText.find("kova_devnode: WARNING - endpoint record Render\\{0.0.0.00000000}.{sealed} could "
                                     "not be read, so its owner is unknown; left untouched\n"),
              result.stderrText.find("kova_devnode: WARNING"))
        << result.stderrText;
    for (const char* other : {"cable-ten", "binary", "long", "no-properties"}) {
        EXPECT_EQ(result.stderrText.find(other), std::string::npos) << other;
        EXPECT_EQ(result.stdoutText.find(other), std::string::npos) << other;
    }
    platform::HKEY kept = nullptr;
    const std::u16string sealed = base + u"Render\\{0.0.0.00000000}.{sealed}";
    // Only the "Properties" key was sealed, so the record itself can still be opened to show that
    // it was kept.
    ASSERT_EQ(platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, sealed.c_str(), 0, platform::KEY_READ | platform::KEY_WOW64_64KEY,
                                      &kept),
              0);
    platform::RegCloseKey(kept);
}

TEST_F(RemoveProgram, AListingThatBreaksOffLeavesTheRestAsHistory) {
    installed();
    namespace rh = kova::platform::registry_host;
    // Listing the Capture records fails after 4 entries, while Render is still listed in full.
    ASSERT_TRUE(rh::failListingAfter(rh::View::Machine64,
                                     u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture", 4));
    const kova::test::ChildResult result = remove();
    EXPECT_EQ(result.exitCode, 0u) << result.stderrText;
    // 10 Render records and the 4 Capture records found before the break make 14. What was listed
    // is still deleted, and the exit code remains 0.
    EXPECT_NE(result.stdoutText.find("and 14 KOVA endpoint record(s) (0 retained)"), std::string::npos) << result.stdoutText;
    // Takes everything from the first warning to the end, so nothing else may follow it.
    EXPECT_EQ(result.stderrText.substr(result.stderrText.find("kova_devnode: WARNING")),
              "kova_devnode: WARNING - the MMDevices endpoint records could not all be listed; KOVA endpoint history "
              "may remain\n");
}

// A run killed inside the record deletion: the rerun finds the roots and the package gone and
// deletes the records left, each still known by its property since "Properties" goes last.
TEST_F(RemoveProgram, ARunKilledInsideTheRecordDeletionIsCompletedByTheNext) {
    installed();
    // Each record takes two key deletions, so six of them finish three records and the run ends at
    // the seventh, on the fourth record.
    const kova::test::ChildResult killed =
        runDevnode(world, {"remove", kRemovalInf}, {{"KOVA_TEST_CRASH_AT", "registry-key-delete:7"}});
    EXPECT_NE(killed.exitCode, 0u);
    // Nodes and package are gone even though the run died among the records, which shows that the
    // records are handled last.
    EXPECT_TRUE(nodes().empty());
    EXPECT_FALSE(published());
    const kova::test::ChildResult rerun = remove();
    EXPECT_EQ(rerun.exitCode, 0u) << rerun.stderrText;
    // 20 records less the 3 finished ones leave 17. The fourth is among them because its
    // "Properties" key was still there to identify it.
    EXPECT_NE(rerun.stdoutText.find("kova_devnode: RESULT=OK - removed 0 Root\\KovaAudio device(s), 0 exact driver "
                                    "package(s) and 17 KOVA endpoint record(s) (0 retained)"),
              std::string::npos)
        << rerun.stdoutText;
    platform::HKEY render = nullptr;
    ASSERT_EQ(platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE,
                                      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render", 0,
                                      platform::KEY_READ | platform::KEY_WOW64_64KEY, &render),
              0);
    // A registry key name has at most 255 characters, so 256 units hold it with its terminator.
    // Asking for index 0 and getting no item proves that the Render key is empty.
    char16_t name[256];
    platform::DWORD units = 256;
    EXPECT_EQ(platform::RegEnumKeyExW(render, 0, name, &units, nullptr, nullptr, nullptr, nullptr),
              static_cast<platform::LSTATUS>(platform::ERROR_NO_MORE_ITEMS));
    platform::RegCloseKey(render);
}

TEST_F(RemoveProgram, ARemovalWaitingForTheRestartIsDoneByIt) {
    installed();
    ASSERT_EQ(pnpTool(world, {"fault", "remove-stays", "0"}).exitCode, 0u);
    // The first run reports the pending restart and leaves the node in place.
    EXPECT_EQ(remove().exitCode, 10u);
    ASSERT_EQ(nodes().size(), 1u);
    ASSERT_EQ(kova::test::runChild(world, kova::test::simTool("world"), {"reboot"}).exitCode, 0u);
    EXPECT_TRUE(nodes().empty());
    // The node was taken by the restart, and the fault is cleared so that it cannot affect the
    // second run, which has only the package and the records left to remove.
    pnpTool(world, {"fault", "clear"});
    const kova::test::ChildResult again = remove();
    EXPECT_EQ(again.exitCode, 0u) << again.stderrText;
    EXPECT_FALSE(published());
}

}  // namespace
}  // namespace kova::devnode::test
