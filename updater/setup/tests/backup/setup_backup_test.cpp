// The old cohort in Setup's backup: the pre-copy identity, the restore from any state a crash
// leaves and the retirement of the backup with its journal, in one world per table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/platform/clock.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/text.h"
#include "updater/setup/setup_backup.h"
#include "updater/setup/tests/setup_world.h"

namespace kova::updater::setup_test {
namespace {

const std::vector<std::string> kEntries = {"ui", "engine", "driver", "KOVA.exe", "kova_updater.exe", "versions.json"};

std::string inf(const std::string& version, const std::string& date) {
    return "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=MEDIA\r\nDriverVer=" + date + "," + version + "\r\n";
}

class SetupBackupTest : public SetupWorldTest {
protected:
    // One cohort's entries at `where` ("" the installation, else the backup), each naming it.
    void layCohort(const std::string& where, const std::string& cohort) const {
        const std::string base = where.empty() ? host() : backup();
        for (const std::string& entry : kEntries) {
            const std::string path = base + "/" + entry;
            fs::remove_all(path);
            if (entry.find('.') == std::string::npos) {
                fs::create_directories(path);
                test::writeFile(path + "/cohort.txt", cohort);
            } else {
                test::writeFile(path, cohort);
            }
        }
        test::writeFile(base + "/driver/kova_audio.inf", cohort == "old" ? inf("26.8.10.5", "03/14/2026")
                                                                           : inf("26.8.11.0", "04/01/2026"));
    }
    std::string cohortOf(const std::string& entry) const {
        const std::string path = host(entry);
        if (!fs::exists(path)) return "missing";
        return test::readFile(fs::is_directory(path) ? path + "/cohort.txt" : path);
    }
};

struct IdentityCase {
    const char* what;
    bool backupInf;        // the backup already holds the old package
    const char* liveInf;   // the identity of the package in place
    bool passes;
};

TEST_F(SetupBackupTest, PreCopyIdentity) {
    const SetupJournal journal = journalAt(u"pre-copy");
    const std::vector<IdentityCase> cases = {
        {"the backup's package when it is there", true, "new", true},
        {"the live package while the backup has none yet", false, "old", true},
        {"a live package of another identity", false, "new", false},
        {"no package at all", false, nullptr, false},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        fs::remove_all(host("driver"));
        if (c.liveInf) layCohort("", c.liveInf);
        if (c.backupInf) {
            fs::create_directories(backup("driver"));
            test::writeFile(backup("driver/kova_audio.inf"), inf("26.8.10.5", "03/14/2026"));
        }
        const std::size_t from = logSize();
        EXPECT_EQ(checkPreCopyOldIdentity(kInstallW, journal), c.passes);
        EXPECT_EQ(linesSince(from), c.passes ? std::vector<std::string>{}
                                             : std::vector<std::string>{"pre-copy recovery refused an old INF identity mismatch"});
    }
    reset();
    EXPECT_FALSE(checkPreCopyOldIdentity(kInstallW, journalAt(u"forward-pending", false))) << "no old cohort";
}

struct RestoreCase {
    const char* what;
    std::vector<std::string> alreadyBack;  // entries an earlier, killed pass put back
    std::vector<std::string> liveGone;     // entries missing from the installation (never there)
    std::vector<std::string> backupGone;   // entries missing from the backup
    bool passes;
    const char* line;
};

TEST_F(SetupBackupTest, RestoreFromEveryState) {
    const std::vector<RestoreCase> cases = {
        {"the whole backup over the new cohort", {}, {}, {}, true, nullptr},
        // A kill after three entries: the run again finds them back and finishes.
        {"a restore killed midway, run again", {"ui", "KOVA.exe", "versions.json"}, {}, {}, true, nullptr},
        {"a kill after the live entry was deleted", {}, {"engine"}, {}, true, nullptr},
        {"an entry never moved away", {}, {}, {"kova_updater.exe"}, true, nullptr},
        {"ui in neither place", {}, {"ui"}, {"ui"}, false, "setup rollback could not restore ui"},
    };
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        layCohort("", "new");
        layCohort("backup", "old");
        for (const std::string& entry : c.alreadyBack) {
            fs::remove_all(host(entry));
            fs::rename(backup(entry), host(entry));
        }
        for (const std::string& entry : c.liveGone) fs::remove_all(host(entry));
        for (const std::string& entry : c.backupGone) {
            fs::remove_all(backup(entry));
            if (fs::exists(host(entry))) layCohort("", "new");  // the live one stays as it was
        }
        const std::size_t from = logSize();
        EXPECT_EQ(restoreSetupBackup(kInstallW), c.passes);
        EXPECT_EQ(linesSince(from), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        for (const std::string& entry : kEntries) {
            const bool neverMoved = std::find(c.backupGone.begin(), c.backupGone.end(), entry) != c.backupGone.end();
            if (!c.passes) {
                // Nothing after the failed entry was touched.
                if (entry != "ui") { EXPECT_EQ(cohortOf(entry), "new") << entry; }
                EXPECT_TRUE(entry == "ui" || fs::exists(backup(entry))) << entry;
            } else {
                EXPECT_EQ(cohortOf(entry), neverMoved ? "new" : "old") << entry;
                EXPECT_FALSE(fs::exists(backup(entry))) << entry;
            }
        }
        // A second pass over a finished restore changes nothing and passes.
        if (c.passes) { EXPECT_TRUE(restoreSetupBackup(kInstallW)); }
    }
}

struct RetireCase {
    const char* what;
    bool payload;      // cohort entries besides the journal
    int takenNames;    // counter values already taken, for every tick of the next moments
    bool passes;
};

TEST_F(SetupBackupTest, Retirement) {
    const std::vector<RetireCase> cases = {
        {"payload and journal", true, 0, true},
        // A kill between emptying the backup and moving it: the next clean-up finishes.
        {"a backup holding only its journal", false, 0, true},
        {"counter 0 taken", false, 1, true},
        {"all 64 names taken", true, 64, false},
    };
    const std::string journalText = setupJournalText(journalAt(u"rollback-restored"));
    for (const RetireCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The tick is read inside the call: the taken names cover a window of ticks a little
        // ahead, and the call starts inside it. A loaded machine can lay the window out too
        // slowly or run the call past its end; then the names it met were not the ones laid
        // out, and the case is laid out and run again.
        bool retired = false;
        std::size_t from = 0;
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 5) << "the call never ran inside its window";
            reset();
            writeDescribed(".kova-setup-backup\\.transaction.json", journalText, true);
            if (c.payload) layCohort("backup", "old");
            fs::create_directories(host(".kova-residue"));
            const unsigned long pid = platform::GetCurrentProcessId();
            // Wide enough for an instrumented build's call, and the time to lay it out ahead.
            const unsigned long long kWindow = c.takenNames > 1 ? 150 : 1000;
            const unsigned long long start =
                platform::GetTickCount64() + 500 + static_cast<unsigned long long>(c.takenNames) * kWindow / 8;
            for (unsigned long long tick = start; c.takenNames > 0 && tick < start + kWindow; ++tick) {
                // A plain file takes a name as well as a folder does, at a tenth of the cost.
                for (int n = 0; n < c.takenNames; ++n)
                    test::writeFile(world.hostPath(platform::narrow(retiredSetupBackupPath(kInstallW, pid, tick, n))), "");
            }
            if (c.takenNames > 0 && platform::GetTickCount64() >= start) continue;
            while (c.takenNames > 0 && platform::GetTickCount64() < start) platform::Sleep(1);
            from = logSize();
            retired = retireSetupBackup(kInstallW);
            if (c.takenNames == 0 || platform::GetTickCount64() < start + kWindow) break;
        }
        EXPECT_EQ(retired, c.passes);
        const auto lines = linesSince(from);
        if (c.passes) {
            EXPECT_FALSE(fs::exists(backup()));
            ASSERT_FALSE(lines.empty());
            const std::string prefix = "terminal setup backup namespace moved aside with its manifest intact: \"";
            EXPECT_EQ(lines.front().rfind(prefix, 0), 0u) << lines.front();
            const std::string expectedCounter = "-" + std::to_string(c.takenNames) + "\"";
            EXPECT_EQ(lines.front().substr(lines.front().size() - expectedCounter.size()), expectedCounter);
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{"terminal setup backup namespace could not be renamed with its "
                                                      "manifest intact; retaining transaction ownership"});
            EXPECT_EQ(test::readFile(backup(".transaction.json")), journalText) << "the journal keeps its name";
            EXPECT_EQ(fs::directory_iterator(backup()) == fs::directory_iterator(), false);
            for (const std::string& entry : kEntries) EXPECT_FALSE(fs::exists(backup(entry))) << "payload gone first";
        }
        fs::remove_all(host(".kova-residue"));
    }
}

}  // namespace
}  // namespace kova::updater::setup_test
