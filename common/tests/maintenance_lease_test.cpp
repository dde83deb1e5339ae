// The maintenance lease and update-transaction readers against files of a stand-in
// installation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/maintenance_lease.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

namespace p = kova::platform;

const std::u16string kRoot = u"C:\\Program Files\\KOVA";
// The owner is LocalSystem, which has full control together with Administrators; Users get read
// access only. A journal with this security counts as trusted, so the result then depends on what
// the journal is and says.
const std::string kTrustedJournalAcl =
    "owner S-1-5-18\nace 0 0 0x1F01FF S-1-5-18\nace 0 0 0x1F01FF S-1-5-32-544\nace 0 0 0x120089 S-1-5-32-545\n";

// The pid is pasted in without quotes, so the caller chooses the JSON form: 1234 gives a number,
// "\"1234\"" a string and an empty text a key with no value. Text passed as extra must bring its
// own leading comma.
std::string lease(const std::string& pid, const std::string& extra = "") {
    return "{\"schema\":\"com.kova.maintenance\",\"version\":1,\"mode\":\"apply\",\"ownerPid\":" + pid + extra + "}";
}

// As in lease(), the version goes in bare, so a caller can pass a quoted one; the phase is always
// a JSON string.
std::string journal(const std::string& version, const std::string& phase) {
    return "{\"schema\":\"com.kova.updater.transaction\",\"version\":" + version + ",\"phase\":\"" + phase + "\"}";
}

// The readers take Windows paths while the tests write through host paths, so both spellings must
// name the same file: host() maps the names that kRoot is the parent of.
class MaintenanceReaders : public test::SimWorldTest {
protected:
    std::string host(const std::string& name) const { return world.hostPath("C:\\Program Files\\KOVA\\" + name); }
    void writeMarker(const std::string& text) const { test::writeFile(host(".kova-maintenance"), text); }
    // Gives a file the trusted owner and ACL, so that a test about its content or kind is not
    // decided by who may write to it.
    void writeTrusted(const std::string& name, const std::string& text) const {
        test::writeFile(host(name), text);
        ASSERT_TRUE(p::setStandInFileSecurity(p::widen("C:\\Program Files\\KOVA\\" + name).c_str(), kTrustedJournalAcl));
    }
    MaintenanceVerdict verdict() const { return evaluateMaintenance(kRoot); }
};

TEST_F(MaintenanceReaders, FieldScannerTakesTheFirstTopLevelKey) {
    struct Case {
        std::string text, key;
        bool found;
        std::string value;
    };
    // Quotes around a value are dropped, so 42 and "42" come back alike, but escapes inside it
    // stay as written. Keys in nested objects or arrays do not count, and an escaped quote does
    // not end a string. An unterminated string, an empty value or a key without a colon is
    // reported as not found.
    const Case cases[] = {
        {"{\"ownerPid\": 42 ,\"x\":1}", "ownerPid", true, "42"},
        {"{\"ownerPid\":\"42\"}", "ownerPid", true, "42"},
        {"{\"a\":\"ownerPid\",\"ownerPid\":7}", "ownerPid", false, ""},  // first token is a value: missing
        {"{\"n\":{\"ownerPid\":7}}", "ownerPid", false, ""},
        {"{\"n\":[\"ownerPid\"],\"ownerPid\":7}", "ownerPid", true, "7"},
        {"{\"s\":\"q\\\"ownerPid\\\"\",\"ownerPid\":8}", "ownerPid", true, "8"},
        {"{\"mode\":\"ap\\\"ply\"}", "mode", true, "ap\\\"ply"},
        {"{\"mode\":\"apply}", "mode", false, ""},
        {"{\"mode\":   }", "mode", false, ""},
        {"{\"mode\"}", "mode", false, ""},
        {"{\"mode\":\t5\t\r\n}", "mode", true, "5"},
    };
    for (const auto& c : cases) {
        std::string value;
        EXPECT_EQ(extractLeaseField(c.text, c.key, value), c.found) << c.text;
        // The value is compared only after a hit, so the table fixes nothing about what a failed
        // search leaves in it.
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST_F(MaintenanceReaders, LeaseParsingTable) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The numeric limits are tested on both sides: pid 4294967295 is 2^32-1 and passes, one more
    // is refused; 2^64-1 passes as a version, while 2^64 is refused as a start time. Version 0 is
    // refused too. Schema and mode must match in letter case. The start time and creation time may
    // be absent, but one that is present and not a number spoils the whole lease.
    const Case cases[] = {
        {lease("1234"), true},
        {lease("\"1234\"", ",\"ownerStartTime\":\"133000000000000000\",\"createdAt\":5"), true},
        {lease("4294967295"), true},
        {lease("4294967296"), false},
        {lease("-1"), false},
        {lease(""), false},
        {lease("123456789012345678901"), false},
        {lease("12", ",\"ownerStartTime\":18446744073709551616"), false},
        {lease("12", ",\"createdAt\":\"x\""), false},
        {"{\"schema\":\"com.kova.maintenance\",\"version\":0,\"mode\":\"apply\",\"ownerPid\":1}", false},
        {"{\"schema\":\"com.kova.maintenance\",\"version\":18446744073709551615,\"mode\":\"installer\",\"ownerPid\":1}",
         true},
        {"{\"schema\":\"com.kova.maintenance\",\"version\":1,\"mode\":\"Apply\",\"ownerPid\":1}", false},
        {"{\"schema\":\"com.kova.maintenancE\",\"version\":1,\"mode\":\"apply\",\"ownerPid\":1}", false},
        {"{\"version\":1,\"mode\":\"apply\",\"ownerPid\":1}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        MaintenanceLease parsed;
        EXPECT_EQ(parseMaintenanceLease(c.text, parsed), c.valid) << c.text;
        // The return value and the valid flag must agree, as callers may look at either one; the
        // lease is new in each round, so no earlier result can show through.
        EXPECT_EQ(parsed.valid, c.valid) << c.text;
    }
    MaintenanceLease parsed;
    // Bare and quoted numbers may be mixed in one lease, and a version above 1 is accepted.
    ASSERT_TRUE(parseMaintenanceLease(
        "{\"schema\":\"com.kova.maintenance\",\"version\":3,\"mode\":\"installer\",\"ownerPid\":77,"
        "\"ownerStartTime\":99,\"createdAt\":\"5\"}",
        parsed));
    EXPECT_EQ(parsed.mode, LeaseMode::Installer);
    EXPECT_EQ(parsed.ownerPid, 77u);
    EXPECT_EQ(parsed.ownerStartTime, 99u);
    EXPECT_EQ(parsed.createdAt, 5u);
}

TEST_F(MaintenanceReaders, NoMarkerAndNoJournalIsFree) {
    MaintenanceLease read;
    EXPECT_FALSE(readMaintenanceMarker(kRoot, read));
    EXPECT_EQ(verdict().state, MaintenanceState::Free);
    EXPECT_EQ(checkInterruptedUpdate(kRoot), 0);
    // An empty root yields no decision at all, which is different from Free;
    // checkInterruptedUpdate, given the same empty root, answers 1.
    EXPECT_FALSE(evaluateMaintenance(u"").decided);
}

TEST_F(MaintenanceReaders, MarkersThatDoNotParseHoldWithPidZero) {
    // A marker that exists but cannot be understood must still hold, because its presence is the
    // signal. The reader therefore returns true for each of these and reports the failed parse
    // through valid, and the verdict names pid 0 instead of a pid taken from a broken text.
    const std::string cases[] = {"", "{\"schema\":\"other\"}", lease("4294967296"), "{\"n\":{\"ownerPid\":1}}",
                                 std::string(65537, ' ')};
    for (const auto& text : cases) {
        writeMarker(text);
        MaintenanceLease read;
        EXPECT_TRUE(readMaintenanceMarker(kRoot, read));
        EXPECT_TRUE(read.present);
        EXPECT_FALSE(read.valid);
        auto v = verdict();
        EXPECT_EQ(v.state, MaintenanceState::Held) << text.substr(0, 40);
        EXPECT_EQ(v.ownerPid, 0u);
    }
}

TEST_F(MaintenanceReaders, AMarkerOfExactlyTheLimitIsRead) {
    // The pid is the test's own, so the lease names a live process. Spaces after the closing brace
    // fill the file up to the limit without making the lease invalid.
    std::string text = lease(std::to_string(::getpid()));
    text += std::string(kMaintenanceFileLimit - text.size(), ' ');
    ASSERT_EQ(text.size(), kMaintenanceFileLimit);
    writeMarker(text);
    MaintenanceLease read;
    ASSERT_TRUE(readMaintenanceMarker(kRoot, read));
    EXPECT_TRUE(read.valid);
    EXPECT_NE(read.createdAt, 0u);  // the file's last-write time stands in
}

TEST_F(MaintenanceReaders, AMarkerThatIsAFolderHolds) {
    // A folder has no text to read, yet something stands at the marker's path, so the answer is
    // the same as for an unreadable marker.
    ASSERT_EQ(::mkdir(host(".kova-maintenance").c_str(), 0755), 0);
    MaintenanceLease read;
    EXPECT_TRUE(readMaintenanceMarker(kRoot, read));
    EXPECT_TRUE(read.present);
    EXPECT_EQ(verdict().state, MaintenanceState::Held);
}

TEST_F(MaintenanceReaders, OwnerLivenessDecidesBetweenHeldAndAbandoned) {
    // The test needs an owner whose end it controls. The child only sleeps until it is killed, and
    // _exit would keep it from running the parent's exit handlers.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // The start time is read through the platform layer, so the marker can carry exactly the value
    // that the layer reports for this pid.
    p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, static_cast<p::DWORD>(child));
    ASSERT_NE(process, nullptr);
    p::FILETIME created{}, exited{}, kernel{}, user{};
    ASSERT_TRUE(p::GetProcessTimes(process, &created, &exited, &kernel, &user));
    p::CloseHandle(process);
    const std::string pid = std::to_string(child);
    const std::string start = std::to_string(p::fileTimeValue(created));

    struct Case {
        std::string marker;
        MaintenanceState state;
    };
    // A live pid with the matching start time, or with none given, holds. A start time that is off
    // by one means the pid now belongs to a different process, so the lease is abandoned even
    // though the pid is alive. Pids 0 and 4 hold as well.
    const Case live[] = {
        {lease(pid, ",\"ownerStartTime\":" + start), MaintenanceState::Held},
        {lease(pid), MaintenanceState::Held},
        {lease(pid, ",\"ownerStartTime\":\"" + std::to_string(p::fileTimeValue(created) + 1) + "\""),
         MaintenanceState::Abandoned},
        {lease("0"), MaintenanceState::Held},
        {lease("4"), MaintenanceState::Held},
    };
    for (const auto& c : live) {
        writeMarker(c.marker);
        auto v = verdict();
        EXPECT_EQ(v.state, c.state) << c.marker;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // waitpid has reaped the child by now, so the pid does not even name a zombie. The marker that
    // held in the first row is now abandoned, and the verdict still reports the pid it names.
    writeMarker(lease(pid, ",\"ownerStartTime\":" + start));
    auto v = verdict();
    EXPECT_EQ(v.state, MaintenanceState::Abandoned);
    EXPECT_EQ(v.ownerPid, static_cast<std::uint32_t>(child));
}

TEST_F(MaintenanceReaders, TransactionJournalTable) {
    struct Case {
        std::string name;
        std::string content;
        std::string acl;  // "" = trusted
        int interrupted;
    };
    const std::string root = ".kova-update-transaction.json";
    const std::string backup = ".kova-setup-backup/.transaction.json";
    // A trusted root journal counts as finished, giving 0, when its phase is committed or
    // rolled-back and its version is 2 or 7; version 1, an open phase or a missing phase gives 1.
    // A journal that an untrusted principal owns or may write to is ignored, giving 0. Where trust
    // cannot be decided, as with a failing security query, the answer is 1. A trusted journal in
    // the backup folder interrupts by existing.
    const Case cases[] = {
        {root, journal("2", "committed"), "", 0},
        {root, journal("\"7\"", "rolled-back"), "", 0},
        {root, journal("1", "committed"), "", 1},
        {root, journal("2", "swapping"), "", 1},
        {root, "{\"schema\":\"com.kova.updater.transaction\",\"version\":2}", "", 1},
        {root, journal("2", "swapping"), "owner S-1-5-18\nace 0 0 0x2 S-1-5-32-545\n", 0},  // Users may write: ignored
        {root, journal("2", "swapping"), "owner S-1-5-21-1-2-3-1001\nace 0 0 0x1F01FF S-1-5-18\n", 0},
        {root, journal("2", "swapping"), "owner S-1-5-18\ndacl null\n", 0},
        {root, journal("2", "swapping"), "owner S-1-5-18\ndacl absent\n", 0},
        {root, journal("2", "committed"), "owner S-1-5-18\nace 9 0 0x2 S-1-5-32-545\n", 1},  // callback ACE: undecided
        {root, journal("2", "committed"), "owner S-1-5-18\nace 1 0 0x2 S-1-5-32-545\n", 0},  // deny ACEs grant nothing
        {root, journal("2", "committed"), "owner S-1-5-18\nace 0 0xB 0x1F01FF S-1-3-0\n", 0},  // inherit-only creator
        {root, journal("2", "committed"), "owner S-1-5-18\nace 0 0 0x1F01FF S-1-3-0\n", 0},    // creator owner: untrusted
        {root, journal("2", "committed"), "owner S-1-5-18\nace 0 0 0x120089 S-1-1-0\n", 0},    // read only: fine
        {root, journal("2", "committed"), "fail 5\n", 1},
        {root, std::string(65537, ' '), "", 1},
        {backup, "", "", 1},
        {backup, journal("2", "committed"), "", 1},  // whatever its content
        {backup + ".tmp", "", "", 1},
        {backup + ".tmp", "", "owner S-1-5-32-545\n", 0},
    };
    // The folder stays for the whole table, and the root rows that expect 0 show that an empty
    // backup folder does not interrupt anything.
    ASSERT_EQ(::mkdir(host(".kova-setup-backup").c_str(), 0755), 0);
    for (const auto& c : cases) {
        test::writeFile(host(c.name), c.content);
        const std::u16string path = p::widen("C:\\Program Files\\KOVA\\" + c.name);
        ASSERT_TRUE(p::setStandInFileSecurity(path.c_str(), c.acl.empty() ? kTrustedJournalAcl : c.acl));
        EXPECT_EQ(checkInterruptedUpdate(kRoot), c.interrupted) << c.name << " " << c.content << " " << c.acl;
        // No marker is written in this test, so the verdict follows from the journal alone.
        EXPECT_EQ(verdict().state, c.interrupted ? MaintenanceState::Held : MaintenanceState::Free);
        ::unlink(host(c.name).c_str());
    }
}

TEST_F(MaintenanceReaders, JournalsThatAreFoldersOrLinksHold) {
    ASSERT_EQ(::mkdir(host(".kova-update-transaction.json").c_str(), 0755), 0);
    EXPECT_EQ(checkInterruptedUpdate(kRoot), 1);
    ASSERT_EQ(::rmdir(host(".kova-update-transaction.json").c_str()), 0);
    // The link's target is a trusted, committed journal that would give 0 as a plain file, so the
    // 1 below comes from its being a link.
    writeTrusted("journal.json", journal("2", "committed"));
    ASSERT_EQ(::symlink(host("journal.json").c_str(), host(".kova-update-transaction.json").c_str()), 0);
    EXPECT_EQ(checkInterruptedUpdate(kRoot), 1);
}

TEST_F(MaintenanceReaders, OverLongOrBrokenRootsHold) {
    EXPECT_EQ(checkInterruptedUpdate(u""), 1);
    EXPECT_EQ(checkInterruptedUpdate(u"\\\\"), 1);
    // The explicit length of 6 keeps the embedded null and the b after it; without it the string
    // would end at C:\a and be an ordinary root.
    EXPECT_EQ(checkInterruptedUpdate(std::u16string(u"C:\\a\0b", 6)), 1);
    // The root has 3 + 32740 = 32743 characters. A separator and the 29 characters of the root
    // journal's name bring the path to 32773, past the 32767 that Windows allows.
    EXPECT_EQ(checkInterruptedUpdate(u"C:\\" + std::u16string(32740, u'a')), 1);
}

TEST_F(MaintenanceReaders, PrincipalTable) {
    struct Case {
        const char16_t* sid;
        p::DWORD flags;
        AclVerdict verdict;
    };
    // An inherit-only entry does not apply to the object that carries it, which is why the creator
    // owner is accepted with that flag and refused without it. The flag does not help Users, who
    // stay untrusted either way.
    const Case cases[] = {
        {u"S-1-5-18", 0, AclVerdict::Trusted},          {u"S-1-5-32-544", 0, AclVerdict::Trusted},
        {u"S-1-5-32-545", 0, AclVerdict::Untrusted},    {u"S-1-3-0", 0, AclVerdict::Untrusted},
        {u"S-1-3-0", p::INHERIT_ONLY_ACE, AclVerdict::Trusted}, {u"S-1-5-32-545", p::INHERIT_ONLY_ACE, AclVerdict::Untrusted},
    };
    for (const auto& c : cases) {
        p::PSID sid = nullptr;
        ASSERT_TRUE(p::ConvertStringSidToSidW(c.sid, &sid));
        EXPECT_EQ(classifyTrustedPrincipal(sid, c.flags), c.verdict);
        p::LocalFree(sid);
    }
    EXPECT_EQ(classifyTrustedPrincipal(nullptr, 0), AclVerdict::Undecided);
    // A valid SID starts with revision 1; this one has 0. Like the null pointer above, it must
    // come out as Undecided and not as Untrusted, since the journal check ignores untrusted files
    // but holds on undecided ones.
    p::BYTE invalid[12] = {0, 1};
    EXPECT_EQ(classifyTrustedPrincipal(invalid, 0), AclVerdict::Undecided);
}

TEST_F(MaintenanceReaders, TheRootOfAProgramOutsideTheWorldIsEmpty) {
    EXPECT_EQ(maintenanceRootDirectory(), u"");
    // A root may come with or without its trailing backslash; both spellings must lead to the same
    // marker.
    EXPECT_EQ(maintenanceMarkerPath(u"C:\\K\\"), u"C:\\K\\.kova-maintenance");
    EXPECT_EQ(maintenanceMarkerPath(u"C:\\K"), u"C:\\K\\.kova-maintenance");
}

}  // namespace
}  // namespace kova
