// Install health and the elevated repair launch, against installation fixtures.
#include <gtest/gtest.h>

#include "app/bridge/engine_client/install_health.h"
#include "app/bridge/tests/install_test_support.h"

namespace {

using Health = EngineClient::InstallHealthState;
using kova::test::InstallationTest;

const std::u16string kRoot = u"C:\\Program Files\\KOVA";

class InstallHealth : public InstallationTest {
protected:
    std::string lockPath() const { return kova::test::installPath(world, ".kova-updater.lock"); }
    // The lease names its owner by pid and start time, because a pid alone can be reused by a
    // later process. A start time of 0 leaves that member out.
    void writeLease(unsigned pid, unsigned long long start) {
        std::string text = R"({"schema":"com.kova.maintenance","version":1,"mode":"apply","ownerPid":)" + std::to_string(pid);
        if (start) text += R"(,"ownerStartTime":")" + std::to_string(start) + "\"";
        kova::test::writeFile(kova::test::installPath(world, ".kova-maintenance"), text + "}");
    }
    // Each row starts from an installation without lock, lease or journal. Removing a file that
    // does not exist is no error.
    void clear() {
        for (const char* name : {".kova-updater.lock", ".kova-maintenance", ".kova-update-transaction.json"})
            std::filesystem::remove(kova::test::installPath(world, name));
    }
};

TEST_F(InstallHealth, ActivityAndHealthTable) {
    kova::test::LeaseOwner alive;
    kova::test::LeaseOwner gone;
    // Pid and start time are read while the process still runs, as they are needed for the lease
    // after it has ended.
    const unsigned gonePid = gone.pid();
    const unsigned long long goneStart = gone.startTime();
    gone.end();
    const std::string journal = std::string(kova::test::kInstallRoot) + "\\.kova-update-transaction.json";
    struct Row {
        const char* name;
        std::function<void()> arrange;
        int activity;
        Health health;
    };
    // Activity is 0 for none, 1 for a running update and 2 for an interrupted one. It does not
    // always agree with the health: in the last two rows a journal that counts as no activity is
    // still reported as a stalled update.
    const Row rows[] = {
        {"nothing", [] {}, 0, Health::Ok},
        {"lock since boot, no lease", [&] { kova::test::writeFile(lockPath(), ""); }, 1, Health::UpdateRunning},
        {"lock before boot",
         [&] {
             kova::test::writeFile(lockPath(), "");
             // 24 * 400 hours is 400 days, far enough back to lie before the last boot, so the
             // lock counts as a leftover.
             ASSERT_TRUE(kova::test::setCreationTime(lockPath(), kova::test::fileTimeHoursAgo(24 * 400)));
         },
         0, Health::Ok},
        {"lease, owner alive", [&] { writeLease(alive.pid(), alive.startTime()); }, 1, Health::UpdateRunning},
        {"lease, owner gone", [&] { writeLease(gonePid, goneStart); }, 2, Health::UpdateStalled},
        {"lease, pid 4", [&] { writeLease(4, 0); }, 2, Health::UpdateStalled},
        {"unparsable lease", [&] { kova::test::writeFile(kova::test::installPath(world, ".kova-maintenance"), "{"); }, 2,
         Health::UpdateStalled},
        {"old lock, owner alive",
         [&] {
             kova::test::writeFile(lockPath(), "");
             ASSERT_TRUE(kova::test::setCreationTime(lockPath(), kova::test::fileTimeHoursAgo(24 * 400)));
             // The living owner outweighs the old lock, which on its own gave no activity above.
             writeLease(alive.pid(), alive.startTime());
         },
         1, Health::UpdateRunning},
        {"interrupted, no lease", [&] { kova::test::writeUpdateJournal(journal, "swapping", true); }, 2,
         Health::UpdateStalled},
        {"stray user-writable journal", [&] { kova::test::writeUpdateJournal(journal, "swapping", false); }, 0,
         Health::UpdateStalled},
        {"finished journal left behind", [&] { kova::test::writeUpdateJournal(journal, "committed", true); }, 0,
         Health::UpdateStalled},
    };
    for (const Row& row : rows) {
        clear();
        row.arrange();
        EXPECT_EQ(updaterActivity(kRoot), row.activity) << row.name;
        EXPECT_EQ(EngineClient::checkInstallHealth(), row.health) << row.name;
    }
}

TEST_F(InstallHealth, FolderNameLimits) {
    kova::test::writeFile(lockPath(), "");
    // The lock file exists, so 1 means it was found in spite of the trailing separators.
    EXPECT_EQ(updaterActivity(u"C:\\Program Files\\KOVA\\"), 1);
    EXPECT_EQ(updaterActivity(u"C:\\Program Files\\KOVA//"), 1);
    // Names the lock cannot be sought under: no lock time; the interrupted-update reader
    // counts them as an update in flight.
    const std::u16string withNul(u"C:\\Program Files\\KOVA\0x", 24);
    for (const std::u16string& name : {std::u16string(), withNul, std::u16string(32766, u'a'),
                                       u"C:\\" + std::u16string(32765 - 17 - 3 + 1, u'a')}) {
        EXPECT_EQ(updaterActivity(name), 2) << name.size();
    }
}

TEST_F(InstallHealth, HealthWords) {
    EXPECT_STREQ(installHealthWord(Health::Ok), "ok");
    EXPECT_STREQ(installHealthWord(Health::UpdateStalled), "updateStalled");
    EXPECT_STREQ(installHealthWord(Health::UpdateRunning), "updateRunning");
    // A value outside the enumeration falls back to "ok".
    EXPECT_STREQ(installHealthWord(static_cast<Health>(7)), "ok");
}

TEST_F(InstallHealth, RecoveryLaunchesTheUpdaterElevated) {
    const std::string shellLog = world.root() + "/log/shell.log";
    const std::string record = world.root() + "/updater.args";
    // Without the updater program the launch is given up before the shell is asked, which is why
    // no log exists yet.
    EXPECT_FALSE(startUpdaterRecovery()) << "no updater";
    EXPECT_FALSE(kova::test::fileExists(shellLog));

    kova::test::writeRecordingProgram(kova::test::installPath(world, "kova_updater.exe"), record);
    kova::test::setElevationConsent(world, "decline");
    EXPECT_FALSE(startUpdaterRecovery());
    // The folder is quoted in the arguments because its name contains a space.
    const std::string line =
        "runas\tC:\\Program Files\\KOVA\\kova_updater.exe\trecover \"C:\\Program Files\\KOVA\"\tC:\\Program Files\\KOVA\t1\t0x500\n";
    // A declined prompt returns false but is still logged, which shows that elevation was
    // requested.
    EXPECT_EQ(kova::test::readFile(shellLog), line);

    kova::test::setElevationConsent(world, "accept");
    EXPECT_TRUE(startUpdaterRecovery());
    EXPECT_EQ(kova::test::readFile(shellLog), line + line);
    // The launched program runs on its own, so its record may appear only after the call has
    // returned.
    ASSERT_TRUE(kova::test::waitForFileText(record, "KOVA", 10000));
    // The arguments are recorded with a NUL after each: 7 + 1 for the verb and 21 + 1 for the
    // folder make 30 bytes. The folder arrives as one argument, without its quotes.
    EXPECT_EQ(kova::test::readFile(record), std::string("recover\0C:\\Program Files\\KOVA\0", 30));
}

}  // namespace
