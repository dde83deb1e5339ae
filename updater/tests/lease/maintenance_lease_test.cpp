// The maintenance lease and the apply lock across real processes: each helper step runs in
// lease_probe with an elevated token, in a fresh world whose clock runs ten times faster; the
// engine's view is the shared reader's verdict in this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/maintenance_lease.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/security/security.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/install_fixtures.h"
#include "tests/support/sim_world.h"
#include "updater/process/maintenance_hold.h"
#include "updater/state/protected_write.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;

// These are Windows paths, passed as they stand to the helper and to the reader in this process.
// Direct file access from the test has to go through World::host first, which maps them into the
// folder of the current world.
const std::string kInstall = "C:\\Program Files\\KOVA";
const std::string kMarker = kInstall + "\\.kova-maintenance";
const std::string kLock = kInstall + "\\.kova-updater.lock";
const std::string kUserLog = "C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log";

std::string probe() { return test::buildTreeDir() + "/bin/test/lease_probe"; }

// Creation time of the test process in the same form the markers use. Together with getpid() it
// names a live owner that is also the direct parent of the helpers the test starts, which is what
// the takeover rows turn on.
std::uint64_t ownCreationTime() {
    p::FILETIME created{}, exited{}, kernel{}, user{};
    EXPECT_TRUE(p::GetProcessTimes(p::GetCurrentProcess(), &created, &exited, &kernel, &user));
    return p::fileTimeValue(created);
}

// Compact JSON with the keys in another order and no createdAt, so a seed can never satisfy
// isHelperMarker. That is how a rewritten marker is told from one left alone. The pid is a JSON
// number but the start time is a string: pid 4 and start 0 give "ownerPid":4,"ownerStartTime":"0".
std::string seedMarker(const char* mode, unsigned long pid, std::uint64_t start) {
    return "{\"schema\":\"com.kova.maintenance\",\"version\":2,\"mode\":\"" + std::string(mode) +
           "\",\"ownerPid\":" + std::to_string(pid) + ",\"ownerStartTime\":\"" + std::to_string(start) + "\"}";
}

// The pid of a process that has ended and been reaped.
unsigned long deadPid(const test::SimWorld& world) {
    test::Child gone(world, test::simTool("exit_with"), {"0"});
    // An ended child keeps its pid until it is waited for, so without this the seeded owner could
    // still look like an existing process.
    gone.wait();
    return static_cast<unsigned long>(gone.pid());
}

// One installation with its user log, built anew for each case. Declare it before the children and
// strangers that run in it, so that it is destroyed after them.
struct World {
    test::SimWorld sim;
    World() {
        fs::create_directories(host(kInstall));
        fs::create_directories(host("C:\\Users\\user\\AppData\\Local\\KOVA"));
        fs::create_directories(sim.root() + "/policy");
        // Written in the constructor, so the file is in place before any helper of this world
        // starts.
        test::writeFile(sim.root() + "/policy/time-scale", "10\n");
    }
    std::string host(const std::string& windows) const { return sim.hostPath(windows); }
    // A log that was never created reads as empty, so a check that some text is absent also holds
    // for a helper that logged nothing.
    std::string log() const { return test::fileExists(host(kUserLog)) ? test::readFile(host(kUserLog)) : std::string(); }
    // The status is taken without following links, so a link whose target is missing still counts
    // as present and cannot pass for a removed marker.
    bool has(const std::string& windows) const { return fs::exists(fs::symlink_status(host(windows))); }
    // An absent marker gives an empty string, which fails isHelperMarker with a readable message
    // instead of failing on the read.
    std::string marker() const { return has(kMarker) ? test::readFile(host(kMarker)) : std::string(); }

    // The token applies to the child alone; calls made in this process keep the standard one.
    // Steps that hold something until told to stop need keepStdin, because closing their input is
    // the signal to go on.
    test::ChildOptions elevated(bool keepStdin = false) const {
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.closeStdin = !keepStdin;
        return options;
    }
    // For steps that end by themselves. A refusal also exits with 0, so callers must tell the
    // outcome from the returned text, while a crash or a usage error fails here.
    std::string run(const std::vector<std::string>& args) const {
        const test::ChildResult r = test::runChild(sim, probe(), args, elevated());
        EXPECT_TRUE(r.exited && r.exitCode == 0) << r.out;
        return r.out;
    }
    // For steps that stay alive. Waiting for the ready text means the lease or lock is already
    // held when this returns; the caller later lets go with closeStdin and then waits for the
    // exit.
    std::unique_ptr<test::Child> start(const std::vector<std::string>& args, const std::string& ready) const {
        auto child = std::make_unique<test::Child>(sim, probe(), args, elevated(true));
        EXPECT_TRUE(child->waitForOutput(ready, 30000)) << child->output();
        return child;
    }
};

// The marker as the helper writes it, owned by `pid`.
::testing::AssertionResult isHelperMarker(const std::string& text, const char* mode, unsigned long pid) {
    // The whole text has to match, down to the indentation, the sorted keys and the last line end.
    // Both times must start with a nonzero digit, so a marker with a start time of 0 is turned
    // down.
    const std::regex shape("\\{\n  \"createdAt\": \"[1-9][0-9]*\",\n  \"mode\": \"" + std::string(mode) +
                           "\",\n  \"ownerPid\": " + std::to_string(pid) +
                           ",\n  \"ownerStartTime\": \"[1-9][0-9]*\",\n  \"schema\": \"com.kova.maintenance\",\n"
                           "  \"version\": 2\n\\}\n");
    if (std::regex_match(text, shape)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "marker:\n" << text;
}

// What lies at the marker's path before the helper runs. Invalid and InvalidProtected hold the
// same broken text and differ only in who may write the file. The Live values name the test
// process, and LinkedLive is the LiveInstaller text in a file that has a second name.
enum class Seed {
    None, Invalid, InvalidProtected, DeadPid, ReusedPid, Pid4, LiveInstaller, LiveApply, LinkedLive,
    // Owned by a live process that did not start the helper (the test process is its parent).
    StrangerInstaller, StrangerApply,
};

// A live process that is not the helper's parent, until it leaves scope.
struct Stranger {
    std::unique_ptr<test::Child> child;
    unsigned long pid = 0;
    // Stays 0 if the process cannot be queried, which the constructor reports.
    std::uint64_t start = 0;
    explicit Stranger(const World& w) {
        test::writeFile(w.host("C:\\Users\\user\\stranger.txt"), "x");
        test::ChildOptions keep;
        keep.closeStdin = false;
        child = std::make_unique<test::Child>(w.sim, test::simTool("hold_file"),
                                              std::vector<std::string>{"C:\\Users\\user\\stranger.txt", "r", "rw", "-1"}, keep);
        // The process must be up before its creation time is read, and it must stay up while the
        // helper judges the marker that names it.
        EXPECT_TRUE(child->waitForOutput("held", 20000));
        pid = static_cast<unsigned long>(child->pid());
        // Limited query access is enough for GetProcessTimes. The handle can be closed straight
        // afterwards, since the marker needs just the pid and the time.
        p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, static_cast<p::DWORD>(pid));
        p::FILETIME created{}, exited{}, kernel{}, user{};
        if (process && p::GetProcessTimes(process, &created, &exited, &kernel, &user)) start = p::fileTimeValue(created);
        if (process) p::CloseHandle(process);
        // With a start of 0 the seed would not carry the real creation time, and the row would no
        // longer be about a live stranger.
        EXPECT_NE(start, 0u);
    }
};
// Written asks for a marker in the helper's own shape with the helper's pid; Unchanged asks for
// exactly the seeded text.
enum class After { Written, Unchanged };

// One row: the seed, the mode and takeover flag given to the helper, then the expected answer, log
// text and marker. Neighbouring rows often differ in a single input, so a failing row points at
// the rule it covers.
struct LeaseCase {
    const char* what;
    Seed seed;
    const char* mode;
    bool takeover;
    bool acquired;
    std::string logged;  // "$pid" stands for the seeded owner; "" when no marker line may appear
    After after;
};

// Each row seeds a marker, runs one acquire and compares three results: the printed answer, the
// log and the marker left behind. The arguments after the folder are mode, takeover, whether the
// parent is recorded as owner, and how the helper ends. Here the parent is not recorded, so the
// owner is the helper itself, and "detach" leaves the marker to be read after the exit.
TEST(MaintenanceLease, AcquisitionTable) {
    const LeaseCase cases[] = {
        {"no marker", Seed::None, "apply", false, true, "", After::Written},
        // What a writer killed mid-write leaves, protected as every writer's marker is.
        {"invalid JSON", Seed::InvalidProtected, "apply", false, true,
         "replacing a malformed maintenance marker", After::Written},
        {"invalid JSON anyone may write", Seed::Invalid, "apply", false, false,
         "maintenance marker is malformed; preserving it and refusing to proceed", After::Unchanged},
        {"owner gone", Seed::DeadPid, "apply", false, true, "reclaiming a maintenance marker abandoned by pid $pid",
         After::Written},
        {"owner's pid reused", Seed::ReusedPid, "apply", false, true,
         "reclaiming a maintenance marker abandoned by pid $pid", After::Written},
        {"pid 4 counts as live", Seed::Pid4, "apply", false, false,
         "maintenance marker is held by a live installer owner (pid 4)", After::Unchanged},
        {"live owner, no takeover", Seed::LiveInstaller, "installer", false, false,
         "maintenance marker is held by a live installer owner (pid $pid)", After::Unchanged},
        {"a second stop takes over", Seed::LiveInstaller, "installer", true, true, "", After::Written},
        {"takeover of the other mode", Seed::LiveInstaller, "apply", true, false,
         "maintenance marker is held by a live installer owner (pid $pid)", After::Unchanged},
        {"a live apply refuses an apply", Seed::LiveApply, "apply", false, false,
         "maintenance marker is held by a live apply owner (pid $pid)", After::Unchanged},
        {"a linked marker stays", Seed::LinkedLive, "installer", true, false,
         "maintenance marker is malformed; preserving it and refusing to proceed", After::Unchanged},
        // A takeover is only from the process that started this run, whatever the mode word.
        {"a live installer that did not start this run", Seed::StrangerInstaller, "installer", true, false,
         "maintenance marker is held by a live installer owner (pid $pid)", After::Unchanged},
        {"a live store setup's apply word", Seed::StrangerApply, "apply", true, false,
         "maintenance marker is held by a live apply owner (pid $pid)", After::Unchanged},
    };
    for (const LeaseCase& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        unsigned long pid = 0;
        std::string seeded;
        // Declared outside the branch so that the process outlives the helper's run; ended any
        // sooner, it would turn the row into one about an abandoned marker.
        std::unique_ptr<Stranger> stranger;
        if (c.seed == Seed::StrangerInstaller || c.seed == Seed::StrangerApply) {
            stranger = std::make_unique<Stranger>(w);
            pid = stranger->pid;
            seeded = seedMarker(c.seed == Seed::StrangerApply ? "apply" : "installer", pid, stranger->start);
        }
        // The stranger seeds were filled in above, because their pid and start time exist only
        // once that process runs.
        switch (c.seed) {
            case Seed::None: break;
            case Seed::Invalid:
            case Seed::InvalidProtected: seeded = "{\"schema\":"; break;
            case Seed::DeadPid: pid = deadPid(w.sim); seeded = seedMarker("apply", pid, 1); break;
            // The pid is alive, but a start of 1 is not this process's creation time, so the
            // marker counts as abandoned. The LiveInstaller and LiveApply seeds use the same pid
            // with the true time and count as held.
            case Seed::ReusedPid: pid = static_cast<unsigned long>(::getpid()); seeded = seedMarker("apply", pid, 1); break;
            // The start time is 0 here and the owner still counts as live, unlike the reused pid
            // above, whose wrong start time gives it away.
            case Seed::Pid4: pid = 4; seeded = seedMarker("installer", pid, 0); break;
            case Seed::LiveInstaller:
            case Seed::LinkedLive:
                pid = static_cast<unsigned long>(::getpid());
                seeded = seedMarker("installer", pid, ownCreationTime());
                break;
            case Seed::LiveApply:
                pid = static_cast<unsigned long>(::getpid());
                seeded = seedMarker("apply", pid, ownCreationTime());
                break;
            case Seed::StrangerInstaller:
            case Seed::StrangerApply: break;
        }
        if (c.seed == Seed::LinkedLive) {
            test::writeFile(w.host(kInstall + "\\other.json"), seeded);
            // The content alone would allow the takeover, as the row "a second stop takes over"
            // shows with the same text. The second hard link is the one difference, and it makes
            // the helper treat the marker as malformed.
            fs::create_hard_link(w.host(kInstall + "\\other.json"), w.host(kMarker));
        } else if (c.seed == Seed::InvalidProtected) {
            // Takes the Windows path itself, while writeFile in the other branches needs the host
            // path.
            test::writeAdminProtectedFile(kMarker, seeded);
        } else if (c.seed != Seed::None) {
            test::writeFile(w.host(kMarker), seeded);
        }

        test::Child helper(w.sim, probe(), {"acquire", kInstall, c.mode, c.takeover ? "1" : "0", "0", "detach"},
                           w.elevated());
        // All checks below come after the exit, so the log and the marker are in their final
        // state.
        const test::ChildResult r = helper.wait();
        EXPECT_EQ(r.out, c.acquired ? "acquired\n" : "refused\n");
        std::string logged = c.logged;
        // Replaces the four characters of "$pid" with the seeded owner: for pid 812, "abandoned by
        // pid $pid" becomes "abandoned by pid 812". Rows without the word pass through as they
        // are.
        if (const auto at = logged.find("$pid"); at != std::string::npos) logged.replace(at, 4, std::to_string(pid));
        const std::string log = w.log();
        // An empty expectation rules out just lines about the marker. Other lines, such as the one
        // saying the lease was acquired, may be there.
        if (logged.empty()) {
            EXPECT_EQ(log.find("maintenance marker"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(logged), std::string::npos) << log;
        }
        // A malformed marker that stays is named, with what clears it.
        EXPECT_EQ(log.find("the maintenance marker \"" + kMarker + "\" cannot be read and is not one this helper may "
                           "remove; the engine and every update stay stopped until it is cleared: open Settings in KOVA "
                           "and choose Repair, or uninstall KOVA and install it again") != std::string::npos,
                  c.logged == "maintenance marker is malformed; preserving it and refusing to proceed")
            << log;
        if (c.after == After::Written) {
            // The helper's pid is what proves the change of owner, since a seeded marker names
            // another process.
            EXPECT_TRUE(isHelperMarker(w.marker(), c.mode, static_cast<unsigned long>(helper.pid())));
        } else {
            EXPECT_EQ(w.marker(), seeded);
        }
    }
}

// Follows one lease from taking to release and looks at it from outside the helper: the marker's
// text and access list, the reader's verdict and the named event. "wait" keeps the helper holding
// until its input closes.
TEST(MaintenanceLease, TheEngineSeesTheHeldMarkerAndTheEventUntilRelease) {
    World w;
    auto helper = w.start({"acquire", kInstall, "apply", "0", "0", "wait"}, "acquired\n");
    const std::string marker = w.marker();
    EXPECT_TRUE(isHelperMarker(marker, "apply", static_cast<unsigned long>(helper->pid())));
    // Its descriptor came with it: administrators only may change it, everyone signed in may read.
    const std::u16string markerPath = p::widen(kMarker);
    EXPECT_EQ(checkAdminOnlyWritable(markerPath), AclVerdict::Trusted);
    // dacl will point into the memory of descriptor. It is not freed on its own, and it must not
    // be read after the LocalFree below.
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    p::ACL* dacl = nullptr;
    ASSERT_EQ(p::GetNamedSecurityInfoW(markerPath.c_str(), p::SE_FILE_OBJECT, p::DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &dacl, nullptr, &descriptor),
              p::ERROR_SUCCESS);
    EXPECT_TRUE(grantsAuthenticatedUsersRead(descriptor));
    ASSERT_NE(dacl, nullptr);
    // An exact count, so an extra entry fails the test even if the two access checks above would
    // accept it.
    EXPECT_EQ(dacl->AceCount, 3);
    p::SECURITY_DESCRIPTOR_CONTROL control = 0;
    p::DWORD revision = 0;
    ASSERT_TRUE(p::GetSecurityDescriptorControl(descriptor, &control, &revision));
    // The list must be closed to inheritance; otherwise entries of the installation folder could
    // be added to it.
    EXPECT_NE(control & p::SE_DACL_PROTECTED, 0);
    p::LocalFree(descriptor);

    const MaintenanceVerdict verdict = evaluateMaintenance(p::widen(kInstall));
    EXPECT_EQ(verdict.state, MaintenanceState::Held);
    EXPECT_EQ(verdict.ownerPid, static_cast<std::uint32_t>(helper->pid()));

    // This process has a standard token: it may wait on the event, never set it.
    p::HANDLE event = p::OpenEventW(p::SYNCHRONIZE, p::FALSE, kMaintenanceEventName);
    ASSERT_NE(event, nullptr) << p::GetLastError();
    // A timeout of 0 polls without blocking: the event is signaled while the lease is held.
    EXPECT_EQ(p::WaitForSingleObject(event, 0), p::WAIT_OBJECT_0);
    EXPECT_EQ(p::OpenEventW(p::EVENT_MODIFY_STATE, p::FALSE, kMaintenanceEventName), nullptr);
    // Tells a refusal apart from an event that does not exist, which would also give a null
    // handle.
    EXPECT_EQ(p::GetLastError(), p::ERROR_ACCESS_DENIED);
    EXPECT_NE(w.log().find("cross-session engine maintenance lease acquired"), std::string::npos);

    // No journal: leaving scope releases.
    helper->closeStdin();
    // The release happens while the helper is ending, so the marker and the event can be judged
    // only after its exit.
    helper->wait();
    EXPECT_FALSE(w.has(kMarker));
    EXPECT_EQ(p::WaitForSingleObject(event, 0), p::WAIT_TIMEOUT) << "reset on release";
    p::CloseHandle(event);
    EXPECT_EQ(evaluateMaintenance(p::widen(kInstall)).state, MaintenanceState::Free);
}

// With an update journal in the folder, leaving scope keeps the marker, so the engine is not let
// back in halfway through an update. The next apply then finds an owner that is gone.
TEST(MaintenanceLease, WithAJournalTheHoldOnlyDetaches) {
    World w;
    // An empty object is enough here: what changes the outcome against the test before is that the
    // file is there.
    test::writeFile(w.host(kInstall + "\\.kova-update-transaction.json"), "{}");
    test::Child helper(w.sim, probe(), {"acquire", kInstall, "apply", "0", "0", "scope"}, w.elevated());
    const test::ChildResult r = helper.wait();
    EXPECT_EQ(r.out, "acquired\n");
    EXPECT_TRUE(isHelperMarker(w.marker(), "apply", static_cast<unsigned long>(helper.pid())));
    // The owner is gone now, so a later apply reclaims it.
    const std::string again = w.run({"acquire", kInstall, "apply", "0", "0", "release"});
    EXPECT_EQ(again, "acquired\nreleased 1\n");
    EXPECT_NE(w.log().find("reclaiming a maintenance marker abandoned by pid " + std::to_string(helper.pid())),
              std::string::npos);
    EXPECT_FALSE(w.has(kMarker));
}

// The reader shares reading and writing but not deletion, so the helper cannot remove the marker.
// The release reports 0 and the marker stays, which errs on the side of a stopped engine.
TEST(MaintenanceLease, AReaderThatDeniesDeletionKeepsTheMarker) {
    World w;
    auto helper = w.start({"acquire", kInstall, "installer", "1", "0", "wait-release"}, "acquired\n");
    test::ChildOptions options;
    options.closeStdin = false;
    test::Child reader(w.sim, test::simTool("hold_file"), {kMarker, "r", "rw", "-1"}, options);
    // The reader must have the file open before the helper is told to release; otherwise the
    // removal could win and the test would prove nothing.
    ASSERT_TRUE(reader.waitForOutput("held\n", 20000)) << reader.output();
    helper->closeStdin();
    EXPECT_EQ(helper->wait().out, "acquired\nreleased 0\n");
    EXPECT_NE(w.log().find("maintenance marker removal failed (0x00000020); marker preserved so the engine stays stopped"),
              std::string::npos)
        << w.log();
    EXPECT_TRUE(w.has(kMarker));
}

TEST(MaintenanceLease, EventFailuresOnlyLog) {
    World w;
    // Someone made the name first and lets nobody set it: the marker alone carries the lease.
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The single entry lets everyone wait on the event. No entry allows changing its state, not
    // even for administrators, so the elevated helper is denied as well.
    ASSERT_TRUE(p::ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;0x00100000;;;WD)", 1, &descriptor,
                                                                        nullptr));
    p::SECURITY_ATTRIBUTES attributes{sizeof(p::SECURITY_ATTRIBUTES), descriptor, p::FALSE};
    // Made before the helper starts and held open until the end, since a named event vanishes with
    // its last handle and the helper could then create one of its own.
    p::HANDLE squatter = p::CreateEventExW(&attributes, kMaintenanceEventName, p::CREATE_EVENT_MANUAL_RESET, p::SYNCHRONIZE);
    p::LocalFree(descriptor);
    ASSERT_NE(squatter, nullptr);
    EXPECT_EQ(w.run({"acquire", kInstall, "apply", "0", "0", "release"}), "acquired\nreleased 1\n");
    const std::string log = w.log();
    // Each half of the lease logs its own failure: this line comes from acquiring, the next from
    // releasing. Both steps still report success.
    EXPECT_NE(log.find("maintenance event unavailable (0x00000005); exact-path force fallback remains available"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("legacy maintenance event reset unavailable (0x00000005); continuing with protected marker"),
              std::string::npos)
        << log;
    EXPECT_FALSE(w.has(kMarker));
    p::CloseHandle(squatter);
}

TEST(MaintenanceLease, TheParentIsRecordedWhileItLives) {
    World w;
    // The second "1" asks for the parent as owner. The parent is this test process, so the marker
    // still names a live owner after the helper has exited.
    w.run({"acquire", kInstall, "installer", "1", "1", "detach"});
    const std::string marker = w.marker();
    EXPECT_TRUE(isHelperMarker(marker, "installer", static_cast<unsigned long>(::getpid())));
    // The pid alone would not do: a reader compares the start time too, and the helper's own time
    // next to the parent's pid would look like a reused pid.
    EXPECT_NE(marker.find("\"ownerStartTime\": \"" + std::to_string(ownCreationTime()) + "\""), std::string::npos);
    EXPECT_EQ(w.log().find("could not name its parent"), std::string::npos);
}

// "orphan" runs the acquire in a further process whose parent then ends. With no living parent to
// name, that process records itself and logs that it did.
TEST(MaintenanceLease, AnEndedInstallerLeavesTheHelperAsOwner) {
    World w;
    test::Child installer(w.sim, probe(), {"orphan", "acquire", kInstall, "installer", "1", "1", "detach"},
                          w.elevated());
    installer.wait();
    // The acquiring process is not a child of this test and cannot be waited for, so the marker is
    // polled. "version" is the last key written, so once it is there the text has arrived up to
    // its end.
    ASSERT_TRUE(test::eventually([&] { return w.marker().find("\"version\"") != std::string::npos; }, 30000));
    const std::string log = w.log();
    EXPECT_NE(log.find("maintenance lease could not name its parent as owner; recording this process instead"),
              std::string::npos)
        << log;
    // The match points into the string it searched, so marker has to be a named local; a temporary
    // from w.marker() would leave owner dangling.
    std::smatch owner;
    const std::string marker = w.marker();
    ASSERT_TRUE(std::regex_search(marker, owner, std::regex("\"ownerPid\": ([0-9]+)")));
    const unsigned long recorded = std::stoul(owner[1]);
    // The test has no direct way to learn the pid of the orphaned process, so it is pinned down by
    // ruling out the two others, and then used to check the whole marker.
    EXPECT_NE(recorded, static_cast<unsigned long>(installer.pid()));
    EXPECT_NE(recorded, static_cast<unsigned long>(::getpid()));
    EXPECT_TRUE(isHelperMarker(marker, "installer", recorded));
}

TEST(MaintenanceLease, AKillBeforeThePublishLeavesTheOldMarkerWhole) {
    World w;
    // The old owner has to be gone, or the helper would refuse before it reaches the write that is
    // to be cut short.
    const std::string old = seedMarker("apply", deadPid(w.sim), 1);
    test::writeFile(w.host(kMarker), old);
    test::ChildOptions options = w.elevated();
    options.env["KOVA_TEST_CRASH_AT"] = "protected-write-flushed";
    test::Child helper(w.sim, probe(), {"acquire", kInstall, "apply", "0", "0", "release"}, options);
    const test::ChildResult r = helper.wait();
    // The signal shows that the helper died at the chosen point. A refusal would leave the old
    // marker untouched too, but with a normal exit.
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(w.marker(), old);
    // The new text was already on disk under a name of its own, ending in the helper's pid, for
    // example ".kova-maintenance.tmp.812". The marker's own name is touched only by the later
    // publish.
    EXPECT_TRUE(w.has(kMarker + ".tmp." + std::to_string(helper.pid())));
    // The engine still reads the old marker, whose owner is gone.
    EXPECT_EQ(evaluateMaintenance(p::widen(kInstall)).state, MaintenanceState::Abandoned);
}

// expected is the mode the resuming side assumes for the marker; resumed covers both the printed
// answer and whether the marker must be gone.
struct ResumeCase {
    const char* what;
    Seed seed;
    const char* expected;
    bool resumed;
    std::string logged;
};

// Resume clears a marker whose owner is gone, or one held in the expected mode by the process that
// started the run. Other live owners and unreadable text are refused, and the marker stays.
TEST(MaintenanceLease, ResumeTable) {
    const ResumeCase cases[] = {
        {"nothing to clear", Seed::None, "installer", true, ""},
        {"owner gone", Seed::DeadPid, "installer", true, "clearing a maintenance marker abandoned by pid $pid"},
        {"live owner of the expected mode", Seed::LiveInstaller, "installer", true, ""},
        {"live owner of the other mode", Seed::LiveApply, "installer", false,
         "resume refused a malformed or differently-owned maintenance marker held by a live owner"},
        {"malformed", Seed::Invalid, "installer", false,
         "resume refused a malformed or differently-owned maintenance marker held by a live owner"},
        {"live owner of the expected mode that did not start this run", Seed::StrangerInstaller, "installer", false,
         "resume refused a malformed or differently-owned maintenance marker held by a live owner"},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        // The default suits the two Live seeds, where the test process is both the named owner and
        // the helper's parent. The rows for a dead or a foreign owner replace it.
        unsigned long pid = static_cast<unsigned long>(::getpid());
        std::string seeded;
        if (c.seed == Seed::DeadPid) pid = deadPid(w.sim), seeded = seedMarker("installer", pid, 1);
        if (c.seed == Seed::LiveInstaller) seeded = seedMarker("installer", pid, ownCreationTime());
        if (c.seed == Seed::LiveApply) seeded = seedMarker("apply", pid, ownCreationTime());
        if (c.seed == Seed::Invalid) seeded = "not json";
        std::unique_ptr<Stranger> stranger;
        if (c.seed == Seed::StrangerInstaller) {
            stranger = std::make_unique<Stranger>(w);
            pid = stranger->pid;
            seeded = seedMarker("installer", pid, stranger->start);
        }
        if (!seeded.empty()) test::writeFile(w.host(kMarker), seeded);
        EXPECT_EQ(w.run({"resume", kInstall, c.expected}), c.resumed ? "resumed\n" : "refused\n");
        // One check for both outcomes: resumed means no marker, refused means it is still there.
        // The row without a seed fits too, as it starts and ends with none.
        EXPECT_EQ(w.has(kMarker), !c.resumed);
        std::string logged = c.logged;
        if (const auto at = logged.find("$pid"); at != std::string::npos) logged.replace(at, 4, std::to_string(pid));
        // Stricter than the acquisition table: the bare word "marker" may not appear, so clearing
        // the parent's own live marker has to be silent.
        if (logged.empty()) EXPECT_EQ(w.log().find("marker"), std::string::npos) << w.log();
        else EXPECT_NE(w.log().find(logged), std::string::npos) << w.log();
    }
}

TEST(ApplyLock, OneHelperAtATimeAndNoLockFileAfterwards) {
    World w;
    auto first = w.start({"lock", kInstall}, "locked\n");
    EXPECT_TRUE(w.has(kLock));
    // Run with its input closed, the probe ends right after its attempt. The first helper still
    // holds the lock, so this one is turned away without waiting for it.
    EXPECT_EQ(w.run({"lock", kInstall}), "refused\n");
    EXPECT_NE(w.log().find("another updater is active or the protected apply lock could not be acquired (error "
                           "0x00000020)"),
              std::string::npos)
        << w.log();
    first->closeStdin();
    // The lock file goes while the holder is ending, so its absence can be checked only after the
    // exit.
    first->wait();
    EXPECT_FALSE(w.has(kLock));
    EXPECT_EQ(w.run({"lock", kInstall}), "locked\n");
    EXPECT_FALSE(w.has(kLock));
}

// SIGKILL gives the holder no chance to clean up, so nothing in its own code can remove the lock.
// What counts is that the next helper gets the lock at once and leaves no file.
TEST(ApplyLock, AKilledHolderLeavesNoLockForTheNextHelper) {
    World w;
    auto holder = w.start({"lock", kInstall}, "locked\n");
    holder->kill(SIGKILL);
    // Without this the next helper could start while the killed one still has the lock open, and
    // be refused.
    holder->wait();
    EXPECT_EQ(w.run({"lock", kInstall}), "locked\n");
    EXPECT_FALSE(w.has(kLock));
    EXPECT_EQ(w.log().find("another updater is active"), std::string::npos) << w.log();
}

}  // namespace
}  // namespace kova::updater
