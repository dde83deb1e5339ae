// Protected writes, contended moves and opens, each in a helper process of its own in a fresh
// world whose clock runs ten times faster; another process holds files with hold_file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"
#include "updater/state/protected_write.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;

// Runs the protected write, move and open functions in a probe process, then compares its printed
// line, the files left in the state folder and the user's log with what each case expects. Each
// case builds a World of its own, so the folder listing and the log show that case alone. The
// order inside a case matters: files first, then an optional Holder that opens one of them, then
// the probe, then the Holder's release, then the checks. The last two tests start no process and
// call the descriptor functions directly.
constexpr const char* kSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)";
const std::string kTarget = "C:\\State\\journal.json";
const std::string kUserLog = "C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log";

std::string probe() { return test::buildTreeDir() + "/bin/test/protected_write_probe"; }

struct World {
    test::SimWorld sim;
    World() {
        fs::create_directories(sim.hostPath("C:\\State"));
        fs::create_directories(sim.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA"));
        fs::create_directories(sim.root() + "/policy");
        test::writeFile(sim.root() + "/policy/time-scale", "10\n");
    }
    std::string host(const std::string& windows) const { return sim.hostPath(windows); }
    // An absent log and an empty one both give "", so a check for "" passes whether or not the
    // probe created the file.
    std::string log() const {
        const std::string path = host(kUserLog);
        return test::fileExists(path) ? test::readFile(path) : std::string();
    }
    // Bare names, sorted because directory iteration has no fixed order. A leftover temporary
    // shows up as one more entry.
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(host("C:\\State"))) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Keeps a file open from another process for as long as the object lives. The constructor returns
// after the child has printed "held", so a probe started next meets the open handle instead of
// racing it.
struct Holder {
    std::unique_ptr<test::Child> child;
    Holder(const World& w, const std::string& path, const std::string& share, const std::string& ms) {
        child = std::make_unique<test::Child>(w.sim, test::simTool("hold_file"),
                                              std::vector<std::string>{path, "r", share, ms},
                                              test::ChildOptions{{}, "", false, 30000, 0});
        // A fatal ASSERT cannot be used in a constructor, so a holder that fails to start is
        // recorded and the test still runs on.
        EXPECT_TRUE(child->waitForOutput("held", 20000)) << child->output();
    }
};

// Counts from "after N contended attempt(s)".
int contendedAttempts(const std::string& log) {
    // "after 7 contended attempt(s)" gives 7. Without such a line the result is 0, which fails the
    // caller's check for at least 1.
    std::smatch m;
    static const std::regex kLine(R"(after (\d+) contended attempt\(s\))");
    return std::regex_search(log, m, kLine) ? std::stoi(m[1]) : 0;
}

// A row with ok false must set old, because the failure branch compares the target with it. error
// is read only in such rows, and holdMs only when hold is set.
struct WriteCase {
    const char* what;
    const char* content;     // "-": empty
    const char* sddl;
    const char* old;         // the target before, or null for none
    const char* hold;        // share letters of a holder of the target, or null
    const char* holdMs;
    bool ok;
    unsigned error;
    std::string logged;      // a text the log holds ("" when nothing may be logged)
};

TEST(ProtectedWrite, WritesThroughAHelperProcess) {
    // Error 87 is ERROR_INVALID_PARAMETER and 5 is ERROR_ACCESS_DENIED. An empty logged text is a
    // check too: a write that succeeds after waiting for the holder must leave the log empty,
    // unlike a contended open, which logs its attempts.
    const std::vector<WriteCase> cases = {
        {"a new target", "{\"a\":1}", kSddl, nullptr, nullptr, nullptr, true, 0, ""},
        {"an old target is replaced", "new", kSddl, "old", nullptr, nullptr, true, 0, ""},
        {"empty content makes an empty target", "-", kSddl, "old", nullptr, nullptr, true, 0, ""},
        {"an invalid SDDL touches nothing", "new", "D:P(X;;FA;;;SY)", "old", nullptr, nullptr, false, 87, ""},
        {"a target held with delete sharing is replaced at once", "new", kSddl, "old", "rwd", "-1", true, 0, ""},
        {"a target held without delete sharing for a while is replaced", "new", kSddl, "old", "rw", "400", true, 0, ""},
        {"a target held past 40 attempts stays whole", "new", kSddl, "old", "rw", "-1", false, 5,
         "atomic publish failed: \"C:\\State\\journal.json.tmp."},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        const std::string target = w.host(kTarget);
        // Comes before the holder, which needs a file to open; each row with a holder also has an
        // old target.
        if (c.old) test::writeFile(target, c.old);
        std::unique_ptr<Holder> holder;
        if (c.hold) holder = std::make_unique<Holder>(w, kTarget, c.hold, c.holdMs);
        const test::ChildResult r = test::runChild(w.sim, probe(), {"write", kTarget, c.content, c.sddl});
        // The holder has to outlast the probe run, or the "-1" rows would not stay contended to
        // the end.
        holder.reset();
        ASSERT_TRUE(r.exited) << r.out;
        const std::string expectedContent = std::string(c.content) == "-" ? "" : c.content;
        if (c.ok) {
            EXPECT_EQ(r.out, "ok\n");
            EXPECT_EQ(test::readFile(target), expectedContent);
            // The descriptor came with the file and travelled through the rename.
            p::PSECURITY_DESCRIPTOR descriptor = nullptr;
            // Points into the descriptor's memory, so it is not freed by itself and must not be
            // used after the LocalFree below.
            p::ACL* dacl = nullptr;
            // This call returns its error code directly, and 0 means success.
            ASSERT_EQ(p::GetNamedSecurityInfoW(p::widen(kTarget).c_str(), p::SE_FILE_OBJECT, p::DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, &dacl, nullptr, &descriptor),
                      0u);
            EXPECT_TRUE(grantsAuthenticatedUsersRead(descriptor));
            ASSERT_NE(dacl, nullptr);
            // One entry each for SY, BA and AU in kSddl. Another count would mean that entries
            // were lost or that others, such as inherited ones, came in.
            EXPECT_EQ(dacl->AceCount, 3u);
            p::LocalFree(descriptor);
        } else {
            EXPECT_EQ(r.out, "failed " + std::to_string(c.error) + "\n");
            EXPECT_EQ(test::readFile(target), c.old);
        }
        // Holds for failures as well, since each failing row starts with an old target that must
        // survive alone.
        EXPECT_EQ(w.folder(), std::vector<std::string>{"journal.json"}) << "no temporary is left";
        if (c.logged.empty()) {
            EXPECT_EQ(w.log(), "");
        } else {
            EXPECT_NE(w.log().find(c.logged), std::string::npos) << w.log();
        }
    }
}

TEST(ProtectedWrite, AFolderWithoutCreateRightFailsAfterEveryAttempt) {
    World w;
    // The world is the user's, as a user's profile is; only the state folder is root's.
    w.log();
    // Created before the loop so that the log file changes owner along with the rest.
    test::writeFile(w.host(kUserLog), "");
    // lchown changes a link itself and not what it points to. Giving files to another user needs
    // the test to run as root.
    for (const auto& entry : fs::recursive_directory_iterator(w.sim.root())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 4711, 4711), 0) << entry.path();
    }
    // The recursive iterator does not visit its own starting folder, so the root is handed over
    // separately.
    ASSERT_EQ(::chown(w.sim.root().c_str(), 4711, 4711), 0);
    // Undoes the loop's change for this one folder. With root as owner and mode 0755, user 4711
    // can list and enter it but cannot create the temporary there.
    ASSERT_EQ(::chown(w.host("C:\\State").c_str(), 0, 0), 0);
    ::chmod(w.host("C:\\State").c_str(), 0755);
    test::ChildOptions asUser;
    asUser.runAsUid = 4711;
    const test::ChildResult r = test::runChild(w.sim, probe(), {"write", kTarget, "x", kSddl}, asUser);
    EXPECT_EQ(r.out, "failed 5\n");
    // The log names the temporary and not the target: the write fails while creating its
    // temporary, before any rename.
    EXPECT_NE(w.log().find("open failed: \"C:\\State\\journal.json.tmp."), std::string::npos) << w.log();
    EXPECT_NE(w.log().find("(error 0x00000005)"), std::string::npos) << w.log();
    EXPECT_TRUE(w.folder().empty());
}

TEST(ProtectedWrite, AKillBetweenFlushAndPublishLeavesTheOldTargetWhole) {
    World w;
    const std::string target = w.host(kTarget);
    test::writeFile(target, "old journal");
    test::ChildOptions crash;
    // Names the crash point that lies after the temporary's flush and before the rename.
    crash.env["KOVA_TEST_CRASH_AT"] = "protected-write-flushed";
    test::Child child(w.sim, probe(), {"write", kTarget, "new journal", kSddl}, crash);
    const int pid = child.pid();
    const test::ChildResult r = child.wait();
    EXPECT_EQ(r.signal, SIGKILL) << r.out;
    EXPECT_EQ(test::readFile(target), "old journal");
    // The temporary's name ends in the helper's process id, so process 1234 leaves
    // journal.json.tmp.1234.
    const std::string temp = "journal.json.tmp." + std::to_string(pid);
    EXPECT_EQ(w.folder(), (std::vector<std::string>{"journal.json", temp}));
    // The new content is already complete in the temporary, so the rename was the only step left.
    EXPECT_EQ(test::readFile(w.host("C:\\State\\" + temp)), "new journal");
}

// contended is looked at first, and logged is ignored when it is set. With contended false, an
// empty logged means the log must be empty.
struct MoveOpenCase {
    const char* what;
    std::vector<std::string> args;
    const char* hold;  // share letters of a holder of C:\State\a, or null
    const char* holdMs;
    std::string out;
    std::string logged;
    bool contended;
};

TEST(ProtectedWrite, MovesAndOpensThroughAHelperProcess) {
    // Error 183 (0xB7) is ERROR_ALREADY_EXISTS, 2 is ERROR_FILE_NOT_FOUND and 32 (0x20) is
    // ERROR_SHARING_VIOLATION. The move onto an existing name is retried 40 times before it fails,
    // while the missing file fails at once.
    const std::vector<MoveOpenCase> cases = {
        {"a move to a free name", {"move", "C:\\State\\a", "C:\\State\\b"}, nullptr, nullptr, "ok\n", "", false},
        {"a move never replaces", {"move", "C:\\State\\a", "C:\\State\\c"}, nullptr, nullptr, "failed 183\n",
         "move failed: \"C:\\State\\a\" -> \"C:\\State\\c\" (error 0x000000B7 after 40 attempts)", false},
        {"an open of a missing file fails at once", {"open", "C:\\State\\missing"}, nullptr, nullptr, "failed 2\n",
         "open failed: \"C:\\State\\missing\" (error 0x00000002)", false},
        {"an open of a file held without read sharing waits it out", {"open", "C:\\State\\a"}, "-", "400", "ok\n",
         "", true},
        {"an open of a file held for good gives up", {"open", "C:\\State\\a"}, "-", "-1", "failed 32\n",
         "open failed: \"C:\\State\\a\" (error 0x00000020)", false},
    };
    for (const MoveOpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        test::writeFile(w.host("C:\\State\\a"), "a");
        // Occupies the destination of the refused move; the check at the end of the loop shows
        // that its content was not replaced.
        test::writeFile(w.host("C:\\State\\c"), "c");
        std::unique_ptr<Holder> holder;
        if (c.hold) holder = std::make_unique<Holder>(w, "C:\\State\\a", c.hold, c.holdMs);
        const test::ChildResult r = test::runChild(w.sim, probe(), c.args);
        holder.reset();
        EXPECT_EQ(r.out, c.out);
        const std::string log = w.log();
        if (c.contended) {
            EXPECT_GE(contendedAttempts(log), 1) << log;
            // A count of 40 would mean the attempts had run out, so a successful open must report
            // fewer.
            EXPECT_LT(contendedAttempts(log), 40) << log;
            EXPECT_NE(log.find("opened \"C:\\State\\a\" after "), std::string::npos) << log;
        } else if (c.logged.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            // The contended line belongs to opens that succeed in the end; giving up logs only the
            // failure.
            EXPECT_EQ(log.find("contended attempt"), std::string::npos) << log;
        }
        EXPECT_EQ(test::readFile(w.host("C:\\State\\c")), "c");
    }
}

TEST(ProtectedWrite, AuthenticatedUsersReadNeedsEveryReadBit) {
    struct Case {
        const char* sddl;
        bool grants;
    };
    // FR stands for the mask 0x120089, so the first two rows grant the same rights to AU. The FRFW
    // row shows that additional bits do no harm: the read bits must all be present, but the mask
    // need not be equal.
    const Case cases[] = {
        {"D:P(A;;FR;;;AU)", true},
        {"D:P(A;;FA;;;SY)(A;;0x120089;;;AU)", true},
        {"D:P(A;;0x1;;;AU)", false},                     // FILE_READ_DATA without READ_CONTROL
        {"D:P(A;;0x1;;;AU)(A;;FR;;;AU)", true},          // a later complete one counts
        {"D:P(D;;FR;;;AU)", false},                      // a deny ACE
        {"D:P(A;;FR;;;BU)", false},                      // another account
        {"D:P(A;;GR;;;AU)", false},                      // generic bits are not the file bits
        {"D:P", false},                                  // no ACEs
        {"O:BA", false},                                 // no DACL at all
        {"O:BAD:P(A;;FRFW;;;AU)", true},
    };
    for (const Case& c : cases) {
        p::PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(p::ConvertStringSecurityDescriptorToSecurityDescriptorW(p::widen(c.sddl).c_str(), p::SDDL_REVISION_1,
                                                                             &descriptor, nullptr))
            << c.sddl;
        EXPECT_EQ(grantsAuthenticatedUsersRead(descriptor), c.grants) << c.sddl;
        p::LocalFree(descriptor);
    }
    EXPECT_FALSE(grantsAuthenticatedUsersRead(nullptr));
}

// The strings break one part each: ACE type, rights, account, field count, closing bracket,
// section letter and DACL flag.
TEST(ProtectedWrite, SddlTheLayerRefuses) {
    for (const char* sddl : {"D:P(X;;FA;;;SY)", "D:P(A;;ZZ;;;SY)", "D:P(A;;FA;;;QQ)", "D:P(A;;FA;;SY)", "D:P(A;;FA;;;SY",
                             "Q:BA", "D:Z"}) {
        // Starts as a non-null dummy, so the null check below proves that the failing call cleared
        // the output.
        p::PSECURITY_DESCRIPTOR descriptor = reinterpret_cast<void*>(1);
        EXPECT_FALSE(p::ConvertStringSecurityDescriptorToSecurityDescriptorW(p::widen(sddl).c_str(), p::SDDL_REVISION_1,
                                                                              &descriptor, nullptr))
            << sddl;
        EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_PARAMETER) << sddl;
        EXPECT_EQ(descriptor, nullptr);
    }
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    // "D:P" converts under revision 1 in the test above, so the refusal here comes from revision 2
    // alone.
    EXPECT_FALSE(p::ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P", 2, &descriptor, nullptr));
}

}  // namespace
}  // namespace kova::updater
