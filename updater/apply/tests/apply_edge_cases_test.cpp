// The pipeline's edge cases through the real program, one world per row: what the run answers,
// what it logs, and which cohort it leaves.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/deep_json.h"
#include "updater/apply/tests/apply_world.h"
#include "updater/process/maintenance_hold.h"

namespace kova::updater::apply_test {
namespace {

// Each table row becomes one test against the real helper. A row's arrange function prepares the
// world and returns the command line, the shared test body runs the helper, and the row's
// remaining fields are compared with what the run left: exit code, log lines, file versions,
// outcome record and relaunch. Arrange and the later checks share state only through the fixture,
// so whatever must survive until after the run is stored there. Many rows write the plan first and
// then disturb what it relies on, and that order produces the case being tested.
enum class Cohort { old, fresh };

// Rows are filled by position, so a new field in the middle shifts the values of every row below
// it.
struct EdgeRow {
    const char* name;
    // Arranges the world and answers the helper's arguments (the plan of app and engine 1.0.1.0
    // unless the row says otherwise) and extra environment.
    std::function<std::vector<std::string>(ApplyWorldTest&, std::map<std::string, std::string>&)> arrange;
    int exitCode;
    // The star may also stand inside a pattern, as in "(pid *); refusing OTA"; the text after it
    // must then end the line. Other log lines may come between two patterns.
    std::vector<std::string> lines;  // in the installation's log, in order; a trailing '*' matches a prefix
    Cohort cohort;
    std::map<std::string, std::string> outcome;  // the record's word per component; empty: not checked
    // Checked both ways: false requires that the log has no relaunch line.
    bool relaunched;                              // the run started the application again
    std::function<void(ApplyWorldTest&)> extra;  // further checks
};

// The verb comes first and the plan's path second; the recover row relies on this when it swaps
// args[0] and keeps args[1].
std::vector<std::string> defaultPlan(ApplyWorldTest& t, bool quiet = false) {
    const Package app = t.stage("app", "1.0.1.0");
    const Package engine = t.stage("engine", "1.0.1.0");
    return {"apply", t.writePlan({app, engine}, true, quiet)};
}

const std::string kUser = "C:\\Users\\user\\AppData\\Local\\KOVA\\Updates";

// Besides being an expected line, this text is counted in the row with an open writer, where it
// must not appear at all.
constexpr const char* kUnreadableMarker = "replacing a malformed maintenance marker";
constexpr const char* kKeptMarker =
    "the maintenance marker \"C:\\Program Files\\KOVA\\.kova-maintenance\" cannot be read and is not one this helper "
    "may remove; the engine and every update stay stopped until it is cleared: open Settings in KOVA and choose Repair, "
    "or uninstall KOVA and install it again";

// The pid and the other numbers are fixed, so each call gives the same bytes and a row can later
// compare the file with a fresh call.
std::string halfMarker() {
    const std::string whole = maintenanceMarkerText(LeaseMode::Apply, 1234, 5, 6);
    return whole.substr(0, whole.size() / 2);
}

// The default plan, with `text` where the marker goes.
auto unreadableMarker(std::string text) {
    // The text is captured by value because the lambda runs long after this function has returned.
    return [text](ApplyWorldTest& t, std::map<std::string, std::string>&) {
        test::writeAdminProtectedFile(std::string(kInstall) + "\\.kova-maintenance", text);
        return defaultPlan(t);
    };
}

// The table is built when the tests are registered, before a row's world exists, so anything that
// touches a world has to sit inside a lambda.
std::vector<EdgeRow> edgeRows() {
    return {
        {"AZeroByteArchiveIsRefusedBeforeAnyJournal",
         [](ApplyWorldTest& t, auto&) {
             auto args = defaultPlan(t);
             // Emptied after staging and planning, so the authorized size no longer fits the file.
             // Emptying it earlier would not set up that mismatch.
             test::writeFile(t.hostOf(kUser + "\\app-1.0.1.0.zip"), "");
             return args;
         },
         1, {"precondition failed: size mismatch for app (authorized *"}, Cohort::old,
         {{"app", "not-attempted"}, {"engine", "not-attempted"}}, true,
         [](ApplyWorldTest& t) { EXPECT_FALSE(fs::exists(t.host(".kova-update-transaction.json"))); }},
        {"ADigestInCapitalsIsAccepted",
         [](ApplyWorldTest& t, auto&) {
             Package app = t.stage("app", "1.0.1.0");
             Package engine = t.stage("engine", "1.0.1.0");
             // Only this local copy is changed, before the plan is written from it. The cast to
             // unsigned char is needed because toupper is undefined for negative values.
             for (char& c : app.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return std::vector<std::string>{"apply", t.writePlan({app, engine})};
         },
         0, {"all 2 component(s) accepted and committed"}, Cohort::fresh, {{"app", "applied"}, {"engine", "applied"}},
         true, nullptr},
        {"ARecoveryWithNothingToDoClearsItsTasks",
         [](ApplyWorldTest&, auto&) { return std::vector<std::string>{"recover", kInstall}; }, 0,
         {"recovery: installDir=\"C:\\Program Files\\KOVA\" relaunchApp=0 components=0", "recovery-only invocation completed"},
         Cohort::old, {}, false, [](ApplyWorldTest& t) { EXPECT_FALSE(t.hasTask("KOVA OTA Recovery ")); }},
        {"AMarkerOfADeadApplyIsClearedAndThePlanGoesOn",
         [](ApplyWorldTest& t, auto&) {
             test::LeaseOwner owner;
             // Pid and start time are read while the owner still lives; the marker is written
             // after its end, so it names a process that is gone.
             const unsigned pid = owner.pid();
             const unsigned long long started = owner.startTime();
             owner.end();
             test::writeFile(t.host(".kova-maintenance"), maintenanceMarkerText(LeaseMode::Apply, pid, started, 1));
             return defaultPlan(t);
         },
         0, {"an earlier apply left a maintenance marker (pid * is gone); clearing it and continuing",
             "all 2 component(s) accepted and committed"},
         Cohort::fresh, {{"app", "applied"}, {"engine", "applied"}}, true, nullptr},
        // What a writer killed while it wrote the marker leaves: replaced once, and the plan goes on.
        {"AnEmptyMarkerIsReplacedAndThePlanGoesOn", unreadableMarker(""), 0,
         {kUnreadableMarker, "all 2 component(s) accepted and committed"}, Cohort::fresh,
         {{"app", "applied"}, {"engine", "applied"}}, true, nullptr},
        {"AHalfWrittenMarkerIsReplacedAndThePlanGoesOn", unreadableMarker(halfMarker()), 0,
         {kUnreadableMarker, "all 2 component(s) accepted and committed"}, Cohort::fresh,
         {{"app", "applied"}, {"engine", "applied"}}, true, nullptr},
        {"AGarbageMarkerIsReplacedAndThePlanGoesOn", unreadableMarker("\xff\xfe not a marker"), 0,
         {kUnreadableMarker, "all 2 component(s) accepted and committed"}, Cohort::fresh,
         {{"app", "applied"}, {"engine", "applied"}}, true, nullptr},
        {"AnUnreadableMarkerThatAWriterHasOpenRefusesThePlan",
         [](ApplyWorldTest& t, auto& env) {
             auto args = unreadableMarker(halfMarker())(t, env);
             // The marker must exist before it is held open. Its text is the same as in the
             // half-written row, so the open writer alone turns replacement into refusal.
             t.holdOpenAsWriter(std::string(kInstall) + "\\.kova-maintenance");
             return args;
         },
         2, {"malformed maintenance marker is preserved; refusing OTA", kKeptMarker}, Cohort::old,
         {{"app", "not-attempted"}, {"engine", "not-attempted"}}, false,
         [](ApplyWorldTest& t) {
             // The refused run must leave the marker byte for byte as it was, not merely leave
             // some marker there.
             EXPECT_EQ(test::readFile(t.host(".kova-maintenance")), halfMarker());
             EXPECT_EQ(ApplyWorldTest::countOf(t.installLog(), kUnreadableMarker), 0u);
             EXPECT_FALSE(fs::exists(t.host(".kova-update-transaction.json")));
         }},
        {"ALiveInstallerMarkerRefusesThePlan",
         [](ApplyWorldTest& t, auto&) {
             // Owned by the fixture, not by a local, so that the process named in the marker
             // outlasts this function and is there when the helper runs.
             t.liveOwner = std::make_unique<test::LeaseOwner>();
             test::writeFile(t.host(".kova-maintenance"), maintenanceMarkerText(LeaseMode::Installer, t.liveOwner->pid(),
                                                                                t.liveOwner->startTime(), 1));
             return defaultPlan(t);
         },
         2, {"another installer maintenance lease is active (pid *); refusing OTA"}, Cohort::old,
         {{"app", "not-attempted"}, {"engine", "not-attempted"}}, false,
         [](ApplyWorldTest& t) {
             EXPECT_TRUE(fs::exists(t.host(".kova-maintenance")));
             EXPECT_FALSE(fs::exists(t.host(".kova-update-transaction.json")));
         }},
        {"ASecondComponentThatFailsExtractionRollsTheFirstBack",
         [](ApplyWorldTest& t, auto&) {
             const Package app = t.stage("app", "1.0.1.0");
             Package engine = t.stage("engine", "1.0.1.0");
             // Not a zip, but the bytes the authority confirms.
             const std::string junk(4096, 'k');
             // Size and digest below are taken from the junk itself, so the archive passes those
             // checks and fails only at extraction, after app was applied.
             test::writeFile(t.hostOf(engine.zip), junk);
             engine.size = junk.size();
             // The junk is one repeated letter, so the shell quoting passes it unchanged; substr
             // drops the newline after the 64 digits.
             engine.sha256 = signature_test::run("printf '%s' '" + junk + "' | sha256sum | cut -c1-64").substr(0, 64);
             // The engine was staged last, so its entry is at the back; staging in another order
             // would overwrite the wrong one. The authority's answer is then renewed from the
             // changed list.
             t.authorised_.back() = engine;
             t.answerAuthority();
             return std::vector<std::string>{"apply", t.writePlan({app, engine})};
         },
         2, {"component app 1.0.1.0 applied", "component engine failed: extraction", "transaction rolled back completely"},
         Cohort::old, {{"app", "failed"}, {"engine", "failed"}}, true, nullptr},
        {"AFailedCommitWriteIsCompletedByTheReplay",
         [](ApplyWorldTest& t, std::map<std::string, std::string>& env) {
             // The write of versions.json fails once both components are in place. The same run
             // then finds its own journal in phase commit-writing and finishes it, hence exit code
             // 0 and the new cohort.
             env["KOVA_TEST_FAIL_AT"] = "versions-publish";
             return defaultPlan(t);
         },
         0, {"failed to write \"C:\\Program Files\\KOVA\\versions.json\"", "unfinished update transaction v3 found (phase commit-writing, 2 intent(s))",
             "all 2 component(s) accepted and committed"},
         Cohort::fresh, {{"app", "applied"}, {"engine", "applied"}}, true, nullptr},
        {"AQuietPlanRefusedEarlyRelaunchesNothing",
         [](ApplyWorldTest& t, auto&) {
             auto args = defaultPlan(t, true);
             // The plan stays intact while the authority no longer confirms anything. The next row
             // differs only in the quiet flag, so the pair shows that this flag decides the
             // relaunch.
             t.authorised_.clear();
             t.answerAuthority();
             return args;
         },
         1, {"release authorization: *"}, Cohort::old, {{"app", "not-attempted"}, {"engine", "not-attempted"}}, false,
         nullptr},
        {"APlanRefusedEarlyRelaunchesTheApplication",
         [](ApplyWorldTest& t, auto&) {
             auto args = defaultPlan(t, false);
             t.authorised_.clear();
             t.answerAuthority();
             return args;
         },
         1, {"release authorization: *"}, Cohort::old, {{"app", "not-attempted"}, {"engine", "not-attempted"}}, true,
         nullptr},
        {"InstalledVersionsNestedUnderAnExtraKeyAreRefusedAsInvalid",
         [](ApplyWorldTest& t, auto&) {
             auto args = defaultPlan(t);
             // Kept in the fixture so that the test body compares the file's bytes instead of
             // parsing it.
             t.arrangedVersions =
                 test::withExtraMember(ApplyWorldTest::originalVersions().dump(), test::nestedJson(100000, true));
             test::writeFile(t.host("versions.json"), t.arrangedVersions);
             return args;
         },
         1, {"release authorization: installed versions.json is invalid"}, Cohort::old,
         {{"app", "not-attempted"}, {"engine", "not-attempted"}}, true, nullptr},
        {"InstalledVersionsNestedAMillionDeepAreRefusedAsInvalid",
         [](ApplyWorldTest& t, auto&) {
             auto args = defaultPlan(t);
             t.arrangedVersions = test::nestedJson(1000000, false);
             test::writeFile(t.host("versions.json"), t.arrangedVersions);
             return args;
         },
         1, {"release authorization: installed versions.json is invalid"}, Cohort::old,
         {{"app", "not-attempted"}, {"engine", "not-attempted"}}, true, nullptr},
        {"RecoverGivenAPlanRecoversItsInstallationAndDeletesThePlan",
         [](ApplyWorldTest& t, auto&) {
             auto args = defaultPlan(t);
             args[0] = "recover";
             // The extra check receives only the fixture, so the plan's path is stored there to
             // prove the file's deletion.
             t.arrangedPlan = args[1];
             return args;
         },
         0, {"recovery: installDir=\"C:\\Program Files\\KOVA\" relaunchApp=1 components=0", "recovery-only invocation completed"},
         Cohort::old, {}, true, [](ApplyWorldTest& t) { EXPECT_FALSE(fs::exists(t.hostOf(t.arrangedPlan))); }},
    };
}

// Without this, GoogleTest would print the row as raw bytes when a test fails.
void PrintTo(const EdgeRow& row, std::ostream* out) { *out << row.name; }

bool matches(const std::string& line, const std::string& pattern) {
    const std::size_t star = pattern.find('*');
    if (star == std::string::npos) return line == pattern;
    // The length check keeps prefix and suffix from overlapping: "ab*ba" has five characters, so a
    // line needs four and "aba" is refused. It must come before compare, whose start position
    // would otherwise wrap below zero on a short line. Only the first star is a wildcard.
    return line.rfind(pattern.substr(0, star), 0) == 0 &&
           line.size() >= pattern.size() - 1 &&
           line.compare(line.size() - (pattern.size() - star - 1), std::string::npos, pattern.substr(star + 1)) == 0;
}

class ApplyEdgeCases : public ApplyWorldTest, public ::testing::WithParamInterface<EdgeRow> {};

TEST_P(ApplyEdgeCases, Row) {
    const EdgeRow& row = GetParam();
    startApp();
    std::map<std::string, std::string> env;
    const std::vector<std::string> args = row.arrange(*this, env);
    // A fatal assertion inside arrange only leaves the function it is in, so the test has to stop
    // here itself.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(applyThrough(args, env), row.exitCode);

    const std::vector<std::string> log = installLog();
    // Where the next search starts. After a match at index 4 it resumes at 5, so one log line
    // cannot satisfy two patterns and the order is enforced.
    std::size_t at = 0;
    for (const std::string& pattern : row.lines) {
        std::size_t found = std::string::npos;
        for (std::size_t i = at; i < log.size() && found == std::string::npos; ++i) {
            if (matches(log[i], pattern)) found = i;
        }
        ASSERT_NE(found, std::string::npos) << "missing in order: " << pattern << "\n" << joined(log);
        at = found + 1;
    }
    const std::string cohort = row.cohort == Cohort::fresh ? "1.0.1.0" : "1.0.0.0";
    EXPECT_EQ(cohortOf("KOVA.exe"), cohort);
    EXPECT_EQ(cohortOf("engine\\kova_engine.exe"), cohort);
    // Rows that planted their own versions.json expect it untouched. EXPECT_TRUE on the comparison
    // keeps a failure from printing the huge nested text.
    if (!arrangedVersions.empty()) {
        EXPECT_TRUE(test::readFile(host("versions.json")) == arrangedVersions);
    } else {
        // A missing key gives an empty string, which fails the comparison instead of throwing.
        EXPECT_EQ(versions().value("app", ""), cohort);
        EXPECT_EQ(versions().value("engine", ""), cohort);
    }
    EXPECT_EQ(strayNames(), std::vector<std::string>{});
    if (!row.outcome.empty()) { EXPECT_EQ(outcomeWords(), row.outcome); }
    EXPECT_EQ(indexOf(log, "relaunched via shell token") != std::string::npos, row.relaunched) << joined(log);
    // A row that passes nullptr leaves this function empty, which tests as false.
    if (row.extra) row.extra(*this);
}

// GoogleTest requires these names to be unique and free of spaces and punctuation, so a row's name
// must be written like an identifier.
INSTANTIATE_TEST_SUITE_P(Table, ApplyEdgeCases, ::testing::ValuesIn(edgeRows()),
                         [](const ::testing::TestParamInfo<EdgeRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova::updater::apply_test
