// Setup's journal: the strict reader and the writer over texts, and the settling of a temporary
// journal an interrupted run left, in one world whose folder state each row lays out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "kova/platform/processes/process.h"
#include "tests/support/install_fixtures.h"
#include "updater/process/process_identity.h"
#include "updater/setup/tests/setup_world.h"

namespace kova::updater::setup_test {
namespace {

// Checks the setup journal's text form and the handling of its temporary file. This builder pastes
// schema and old into the JSON unquoted and extra after the last member, so a case can give a
// wrong type or an added key. The reader cases set broken texts beside accepted ones; the writer
// test feeds its output back to the reader. The folder tests each work in one world, call reset
// before laying out files, and tell a trusted file from scratch by the protected descriptor that
// writeDescribed stores.
std::string text(const std::string& schema, const std::string& phase, const std::string& fv, const std::string& fd,
                 const std::string& ov, const std::string& od, const std::string& old, const std::string& extra = "") {
    return "{\"schema\":" + schema + ",\"phase\":\"" + phase + "\",\"forwardInfVersion\":\"" + fv +
           "\",\"forwardInfDate\":\"" + fd + "\",\"oldInfVersion\":\"" + ov + "\",\"oldInfDate\":\"" + od +
           "\",\"hasOldCohort\":" + old + extra + "}";
}
// Keeps the old cohort complete and valid, so a refused case can only be blamed on the phase,
// forward version or forward date passed in.
std::string withOld(const std::string& phase, const std::string& fv = "26.8.11.0", const std::string& fd = "04/01/2026") {
    return text("1", phase, fv, fd, "26.8.10.5", "03/14/2026", "true");
}

struct ReaderCase {
    const char* what;
    std::string text;
    bool valid;
};

TEST(SetupJournalText, StrictReader) {
    const std::string good = withOld("forward-pending");
    // Neighbouring cases mark where a rule ends. Spaces after the closing brace change only the
    // size: 16384 bytes pass and 16385 do not. Dates are held to month, day and year ranges, not
    // to the calendar, so 02/31/2024 passes while 01/32/2026 fails. The date cases use version
    // 1.0, which that accepted case shows to be valid, so the date alone decides them.
    const std::vector<ReaderCase> cases = {
        {"every rule met", good, true},
        {"schema 1.0", text("1.0", "forward-pending", "26.8.11.0", "04/01/2026", "26.8.10.5", "03/14/2026", "true"), false},
        {"schema as a string", text("\"1\"", "forward-pending", "26.8.11.0", "04/01/2026", "26.8.10.5", "03/14/2026", "true"),
         false},
        {"schema 2", text("2", "forward-pending", "26.8.11.0", "04/01/2026", "26.8.10.5", "03/14/2026", "true"), false},
        {"an eighth member", text("1", "forward-pending", "26.8.11.0", "04/01/2026", "26.8.10.5", "03/14/2026", "true",
                                  ",\"note\":\"x\""),
         false},
        {"a key twice with the same value",
         text("1", "forward-pending", "26.8.11.0", "04/01/2026", "26.8.10.5", "03/14/2026", "true", ",\"hasOldCohort\":true"),
         false},
        {"a key written with an escape",
         "{\"sch\\u0065ma\":1,\"phase\":\"forward-pending\",\"forwardInfVersion\":\"26.8.11.0\",\"forwardInfDate\":"
         "\"04/01/2026\",\"oldInfVersion\":\"26.8.10.5\",\"oldInfDate\":\"03/14/2026\",\"hasOldCohort\":true}",
         false},
        {"a phase word in capitals", withOld("Forward-Pending"), false},
        {"pre-copy without an old cohort", text("1", "pre-copy", "26.8.11.0", "04/01/2026", "", "", "false"), false},
        {"forward-pending fresh, old fields empty", text("1", "forward-pending", "26.8.11.0", "04/01/2026", "", "", "false"),
         true},
        {"an old cohort without its date", text("1", "forward-pending", "26.8.11.0", "04/01/2026", "26.8.10.5", "", "true"),
         false},
        {"old fields without an old cohort",
         text("1", "forward-pending", "26.8.11.0", "04/01/2026", "26.8.10.5", "03/14/2026", "false"), false},
        {"rollback-restored without an old cohort", text("1", "rollback-restored", "26.8.11.0", "04/01/2026", "", "", "false"),
         false},
        {"five version parts", withOld("forward-pending", "1.2.3.4.5"), false},
        {"an empty version part", withOld("forward-pending", "1..2"), false},
        {"a trailing dot", withOld("forward-pending", "1."), false},
        {"a Windows build number", withOld("forward-pending", "10.0.19041.1"), true},
        {"month 13", withOld("forward-pending", "1.0", "13/01/2026"), false},
        {"day 32", withOld("forward-pending", "1.0", "01/32/2026"), false},
        {"year 1999", withOld("forward-pending", "1.0", "01/01/1999"), false},
        {"the 31st of February", withOld("forward-pending", "1.0", "02/31/2024"), true},
        {"hasOldCohort as a number", text("1", "forward-pending", "26.8.11.0", "04/01/2026", "", "", "0"), false},
        {"not an object", "[1]", false},
        {"empty", "", false},
        {"over 16384 bytes", good + std::string(16385 - good.size(), ' '), false},
        {"exactly 16384 bytes", good + std::string(16384 - good.size(), ' '), true},
    };
    for (const ReaderCase& c : cases) {
        SetupJournal journal;
        EXPECT_EQ(readSetupJournal(c.text, journal), c.valid) << c.what;
    }
}

TEST(SetupJournalText, WriterOrderAndRoundTrip) {
    for (const SetupJournal& written : {journalAt(u"rollback-reboot"), journalAt(u"forward-accepted", false)}) {
        const std::string out = setupJournalText(written);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n');
        std::vector<std::size_t> at;
        // Searches for a line break, two spaces and the quoted name, so a key counts only at the
        // start of its own indented line and not where its name is part of another text.
        for (const char* key : {"forwardInfDate", "forwardInfVersion", "hasOldCohort", "oldInfDate", "oldInfVersion", "phase",
                                "schema"})
            at.push_back(out.find(std::string("\n  \"") + key + "\": "));
        for (std::size_t i = 0; i < at.size(); ++i) {
            // Comes before the comparison because npos is the largest position: a missing last key
            // would otherwise pass as coming after the rest.
            ASSERT_NE(at[i], std::string::npos) << out;
            if (i > 0) { EXPECT_LT(at[i - 1], at[i]) << out; }
        }
        SetupJournal read;
        ASSERT_TRUE(readSetupJournal(out, read)) << out;
        EXPECT_EQ(read, written);
    }
}

// Which process the maintenance marker names as the lease holder; none means that no marker is
// written.
enum class Owner { none, dead, parent, otherLive };

// Result 0 means there was nothing to settle, 1 that a protected journal stands at the end,
// promoted or retained, 2 that scratch was discarded with no journal beside it, and 3 that the
// temporary could not be settled and stays where it is.
struct ReconcileCase {
    const char* what;
    bool protectedTemp;
    std::string tempText;  // what the temporary journal holds
    bool journal;          // a valid, protected journal beside it
    Owner owner;
    const char* blocker;   // a file that shows Setup changed something, or null
    int result;
    const char* line;      // the row's log line, or null for none
    bool tempLeft;
};

class SetupTempTest : public SetupWorldTest {};

TEST_F(SetupTempTest, ReconciliationRows) {
    // The two texts differ in phase, so the final journal's content shows which of them survived.
    const std::string newer = setupJournalText(journalAt(u"forward-pending"));
    const std::string older = setupJournalText(journalAt(u"pre-copy"));
    const std::string noisy = "not json";
    // Protection decides the outcome: a protected temporary of valid text is promoted, even over
    // an existing journal. An unprotected one is dropped beside a protected journal, or when its
    // writer is dead or is the live parent and no blocker file exists; with no marker to name a
    // writer it stays, and so does that of another live process.
    const std::vector<ReconcileCase> cases = {
        {"no temporary journal", false, "", false, Owner::none, nullptr, 0, nullptr, false},
        {"a protected temporary beside an older journal", true, newer, true, Owner::none, nullptr, 1,
         "promoted protected Setup transaction temp after interrupted publication", false},
        {"a protected temporary alone", true, newer, false, Owner::none, nullptr, 1,
         "promoted protected Setup transaction temp after interrupted publication", false},
        {"a protected temporary of invalid text", true, noisy, false, Owner::dead, nullptr, 3,
         "protected Setup temp could not be promoted safely", true},
        {"scratch beside a protected journal", false, newer, true, Owner::none, nullptr, 1,
         "discarded untrusted Setup temp; retained protected final journal", false},
        {"scratch of a dead writer", false, newer, false, Owner::dead, nullptr, 2,
         "discarded mutation-free untrusted Setup scratch (owner died)", false},
        {"empty scratch of a dead writer", false, "", false, Owner::dead, nullptr, 2,
         "discarded mutation-free untrusted Setup scratch (owner died)", false},
        {"scratch of the live parent with the lease's identity", false, newer, false, Owner::parent, nullptr, 2,
         "discarded mutation-free untrusted Setup scratch (released by its own live owner)", false},
        {"scratch of another live writer", false, newer, false, Owner::otherLive, nullptr, 3,
         "untrusted Setup temp is not provably mutation-free; staying offline", true},
        {"scratch without a marker", false, newer, false, Owner::none, nullptr, 3,
         "untrusted Setup temp is not provably mutation-free; staying offline", true},
        {"dead writer, activation state", false, newer, false, Owner::dead, ".kova-driver-activation-state", 3,
         "untrusted Setup temp is not provably mutation-free; staying offline", true},
        {"dead writer, rollback state", false, newer, false, Owner::dead, ".kova-driver-rollback-state", 3,
         "untrusted Setup temp is not provably mutation-free; staying offline", true},
        {"dead writer, reboot hint", false, newer, false, Owner::dead, ".kova-driver-reboot-required", 3,
         "untrusted Setup temp is not provably mutation-free; staying offline", true},
        {"dead writer, update journal", false, newer, false, Owner::dead, ".kova-update-transaction.json", 3,
         "untrusted Setup temp is not provably mutation-free; staying offline", true},
        {"dead writer, a backup entry", false, newer, false, Owner::dead, ".kova-setup-backup\\ui", 3,
         "untrusted Setup temp is not provably mutation-free; staying offline", true},
    };
    // The writer whose lease the marker names: this test's parent, a live stranger, or one gone.
    test::LeaseOwner stranger;
    test::LeaseOwner gone;
    // Read while the process still runs; after end() the marker can still name it exactly, by
    // process id and start time, as a writer that is gone.
    const unsigned long long goneStart = gone.startTime();
    const unsigned gonePid = gone.pid();
    gone.end();
    std::uint64_t parentStart = 0;
    // The row for the live parent needs its real creation time, since the marker pairs the process
    // id with a start time.
    const platform::HANDLE parent =
        platform::OpenProcess(platform::PROCESS_QUERY_LIMITED_INFORMATION, platform::FALSE, static_cast<platform::DWORD>(::getppid()));
    ASSERT_NE(parent, nullptr);
    ASSERT_TRUE(processCreationTime(parent, parentStart));
    platform::CloseHandle(parent);

    const std::string tempRel = ".kova-setup-backup\\.transaction.json.tmp";
    for (const ReconcileCase& c : cases) {
        SCOPED_TRACE(c.what);
        // All rows share the world, so leftovers such as a promoted journal or a blocker would
        // otherwise decide the next row.
        reset();
        if (c.journal) writeDescribed(".kova-setup-backup\\.transaction.json", older, true);
        // Tells the first row by its name, because empty text is also a real case: the empty
        // scratch of a dead writer.
        if (std::string(c.what) != "no temporary journal") writeDescribed(tempRel, c.tempText, c.protectedTemp);
        switch (c.owner) {
            case Owner::none: break;
            case Owner::dead: writeMarker(LeaseMode::Installer, gonePid, goneStart); break;
            case Owner::parent: writeMarker(LeaseMode::Installer, static_cast<unsigned>(::getppid()), parentStart); break;
            case Owner::otherLive: writeMarker(LeaseMode::Installer, stranger.pid(), stranger.startTime()); break;
        }
        if (c.blocker) test::writeFile(host(c.blocker), "x");
        const std::size_t from = logSize();
        EXPECT_EQ(reconcileSetupTemp(kInstallW), c.result);
        const auto lines = linesSince(from);
        if (c.line) {
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
        } else {
            EXPECT_TRUE(lines.empty());
        }
        EXPECT_EQ(fs::exists(host(tempRel)), c.tempLeft);
        // Result 1 covers two endings: a protected temporary has become the journal, so the newer
        // text is there, while discarded scratch must have left the older text untouched.
        if (c.result == 1 && c.protectedTemp) { EXPECT_EQ(test::readFile(backup(".transaction.json")), newer); }
        if (c.result == 1 && !c.protectedTemp) { EXPECT_EQ(test::readFile(backup(".transaction.json")), older); }
    }
}

TEST_F(SetupTempTest, RecoveryStateOfTheFolder) {
    reset();
    // reset leaves an empty backup folder, so it is removed again to test the case without one.
    fs::remove_all(backup());
    EXPECT_FALSE(hasSetupRecoveryState(kInstallW)) << "no backup folder";
    fs::create_directories(backup());
    EXPECT_FALSE(hasSetupRecoveryState(kInstallW)) << "an empty backup folder";
    // The two answers go together: an empty folder holds nothing to recover, so scratch in it may
    // be dropped; one entry turns both round.
    EXPECT_TRUE(isSetupScratchMutationFree(kInstallW));
    test::writeFile(backup("KOVA.exe"), "x");
    EXPECT_TRUE(hasSetupRecoveryState(kInstallW)) << "a backup entry";
    EXPECT_FALSE(isSetupScratchMutationFree(kInstallW));
    reset();
    writeDescribed(".kova-setup-backup\\.transaction.json", setupJournalText(journalAt(u"pre-copy")), true);
    EXPECT_TRUE(hasSetupRecoveryState(kInstallW));
    EXPECT_TRUE(verifyProtectedSetupJournal(kInstallW));
    SetupJournal loaded;
    ASSERT_TRUE(loadSetupJournal(kInstallW, loaded));
    EXPECT_EQ(loaded, journalAt(u"pre-copy"));
    // Writable by others: no longer the protected journal, though it still reads.
    writeDescribed(".kova-setup-backup\\.transaction.json", setupJournalText(journalAt(u"pre-copy")), false);
    // writeDescribed has already replaced the file, so the protected descriptor is gone; the write
    // bit for others is added on top of the existing permissions, which stay as they are.
    fs::permissions(backup(".transaction.json"), fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(verifyProtectedSetupJournal(kInstallW));
    // The writer's result carries the journal's descriptor and verifies.
    ASSERT_TRUE(writeSetupJournal(kInstallW, journalAt(u"rollback-binding")));
    EXPECT_TRUE(verifyProtectedSetupJournal(kInstallW));
    ASSERT_TRUE(loadSetupJournal(kInstallW, loaded));
    // The variable still held pre-copy from the earlier load, so this value must come from the new
    // file.
    EXPECT_EQ(loaded.phase, u"rollback-binding");
}

}  // namespace
}  // namespace kova::updater::setup_test
