// The start after a hand-off: what it reports of each component, what it remembers and what it
// leaves for the next start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "app/services/transport/body_digest.h"
#include "app/services/drive_file.h"
#include "app/services/install_folders.h"
#include "app/services/update_client.h"
#include "app/services/update_files/failed_applies.h"
#include "app/services/update_files/update_folders.h"
#include "app/services/update_work/apply_outcome.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;

// SetUp makes this the application folder for the test, and writeVersions puts versions.json in
// it.
const std::u16string kInstall = u"C:\\Program Files\\KOVA";

// Turns a drive path of the simulated machine into the path std::filesystem and the test file
// helpers need.
std::string host(const std::u16string& drivePath) { return driveFile(drivePath).getFullPathName().toStdString(); }

// `extra` is spliced in after the components array, so it has to bring its own leading comma, as
// in `,"userStarted":true`.
std::string record(const std::string& components, const std::string& extra = "") {
    return "{\"components\":[" + components + "]" + extra + "}";
}
// Nothing is escaped here, so the name and the versions must hold no quotes or backslashes.
std::string component(const char* name, const char* from, const char* to) {
    return std::string("{\"component\":\"") + name + "\",\"from\":\"" + from + "\",\"to\":\"" + to + "\"}";
}
// The log lines written while it lives.
struct LogCapture : juce::Logger {
    // The logger is global to the process, and the destructor sets it to null instead of putting
    // an earlier one back. Captures therefore must not be nested, and `lines` has to be copied out
    // before the capture goes out of scope.
    LogCapture() { juce::Logger::setCurrentLogger(this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger(nullptr); }
    void logMessage(const juce::String& message) override { lines.push_back(message.toStdString()); }
    std::vector<std::string> lines;
};

std::string outcomeOf(const char* name, const char* version, const char* word) {
    return std::string("{\"components\":[{\"component\":\"") + name + "\",\"version\":\"" + version +
           "\",\"outcome\":\"" + word + "\"}]}";
}

// Each test lays out files the way an earlier run would have left them, runs pass() as one start,
// and then checks the reported events, the client's state and the files that remain.
class ApplyOutcome : public kova::test::SimWorldTest {
protected:
    // Only the folder of the broker plan is created, not the plan, so there is no drop until a
    // test writes one.
    void SetUp() override {
        kova::bridge::setApplicationFolderForTesting(kInstall);
        fs::create_directories(host(kInstall));
        fs::create_directories(host(userUpdatesFolder()));
        fs::create_directories(fs::path(host(brokerPlanPath())).parent_path());
    }
    // The folder override outlives the fixture unless it is cleared, and would then reach other
    // tests in the same process.
    void TearDown() override { kova::bridge::setApplicationFolderForTesting({}); }

    std::string updates(const char* name) const { return host(userUpdatesFolder()) + "/" + name; }
    std::string drop() const { return host(brokerPlanPath()); }
    std::string outcomeFile() const { return host(applyOutcomePath()); }
    // A component left out of `text` has no installed version at all. versions.json is not touched
    // by clean(), so each test sets it for itself.
    void writeVersions(const std::string& text) const { kova::test::writeFile(host(kInstall) + "/versions.json", text); }

    // One start's outcome pass on a fresh client.
    std::vector<std::string> pass() {
        // A new client per pass means nothing in memory carries over, so only the files link one
        // start to the next. It is kept in a member because lastApply() and continueDriverStage()
        // are asked after the pass.
        client = std::make_unique<UpdateClient>(nullptr);
        std::vector<std::string> events;
        // Each report is flattened to "name:component" in the order it arrives. Tests compare the
        // whole list, so an extra, missing or reordered event fails them.
        processApplyOutcome(*client, [&events](const juce::String& name, const juce::var& properties) {
            events.push_back(name.toStdString() + ":" + properties["component"].toString().toStdString());
        });
        return events;
    }
    // Needs a pass() before it, as `client` is null until then. Both values are copied inside
    // withLocked, so they belong to the same moment.
    juce::String lastApply(bool* userStarted = nullptr) {
        juce::String out;
        client->withLocked(
            [&](UpdateClient::Locked& locked) {
                out = locked.lastApply;
                if (userStarted) *userStarted = locked.lastApplyUserStarted;
            },
            false);
        return out;
    }
    // Removing a file that does not exist is no error for fs::remove, so this works whatever the
    // previous row left. It does not remove pending-apply.reporting.bad; the tests that produce
    // that file delete it themselves.
    void clean() const {
        for (const char* name : {"pending-apply.json", "pending-apply.reporting", "failed-applies.json"})
            fs::remove(updates(name));
        fs::remove(drop());
        fs::remove(outcomeFile());
    }

    std::unique_ptr<UpdateClient> client;
};

TEST_F(ApplyOutcome, EachComponentIsJudgedByTheInstalledVersionThenByTheHelpersWord) {
    // The hand-off record carries the digest of exactly these bytes. A row with a changed drop
    // writes one more space, which is enough to make the digest differ.
    const std::string dropText = "{\"plan\":\"the drop\"}";
    const std::string dropDigest = sha256LowerHex(dropText.data(), dropText.size()).toStdString();
    // Goes in as `extra` of record(), hence the leading comma. The digest is what links a hand-off
    // to its drop.
    const std::string brokerRecord =
        ",\"brokerDropSha256\":\"" + dropDigest + "\",\"userStarted\":true";
    enum Drop { none, unchanged, changed };
    // The age is relative to the drop, which is dated 60 seconds back: `older` is 120 seconds back
    // and `newer` is now. What keeps the helper's file from being written is an empty `outcome`
    // text, not `missing`.
    enum Outcome { missing, older, newer };
    struct Case {
        const char* what;
        std::string record;
        std::string versions;
        std::string outcome;  // the helper's record (empty: none)
        Drop drop;
        Outcome outcomeAge;
        std::vector<std::string> events;
        const char* lastApply;
        // Expected only together with "not_attempted". The row with a pending word also has
        // userStarted in its record, yet ends as "deferred" with the flag false.
        bool userStarted;
        // True just in the rows where an app or engine reached its target; a driver that reached
        // its own leaves it false.
        bool continueDriver;
        int failureRecords;   // components with a failure record afterwards
        // Looked at only when the row writes a drop, so false says nothing in rows with `none`.
        bool dropKept;
    };
    const std::string engine = component("engine", "1.0.0.0", "1.0.1.0");
    const std::string app = component("app", "1.0.0.0", "1.0.1.0");
    const std::string driver = component("driver", "1.4.0.1", "1.4.0.2");
    const std::vector<Case> cases = {
        {"the helper says applied, the installation is still old", record(engine),
         "{\"app\":\"1.0.0.0\",\"engine\":\"1.0.0.0\"}", outcomeOf("engine", "1.0.1.0", "applied"), none, newer,
         {"update_failed:engine"}, "failed", false, false, 1, false},
        {"the installation is at the target while the helper says failed", record(engine),
         "{\"engine\":\"1.0.1.0\"}", outcomeOf("engine", "1.0.1.0", "failed"), none, newer, {"update_applied:engine"},
         "", false, true, 0, false},
        {"app and engine both applied arm the driver follow-up", record(app + "," + engine),
         "{\"app\":\"1.0.1.0\",\"engine\":\"1.0.1.0\"}", "", none, missing,
         {"update_applied:app", "update_applied:engine"}, "", false, true, 0, false},
        {"a driver hand-off at quit that succeeded arms nothing", record(driver, brokerRecord),
         "{\"driver\":\"1.4.0.2\"}", outcomeOf("driver", "1.4.0.2", "applied"), changed, newer,
         {"update_applied:driver"}, "", false, false, 0, true},
        {"the broker task started but never ran", record(engine, brokerRecord), "{\"engine\":\"1.0.0.0\"}", "",
         unchanged, missing, {}, "not_attempted", true, false, 0, false},
        {"an outcome older than the drop leaves the broker unrun", record(engine, brokerRecord),
         "{\"engine\":\"1.0.0.0\"}", outcomeOf("engine", "1.0.1.0", "failed"), unchanged, older, {}, "not_attempted",
         true, false, 0, false},
        {"an outcome newer than the drop is the broker's word", record(engine, brokerRecord),
         "{\"engine\":\"1.0.0.0\"}", outcomeOf("engine", "1.0.1.0", "failed"), unchanged, newer,
         {"update_failed:engine"}, "failed", false, false, 1, true},
        {"a changed drop is not the one handed off", record(engine, brokerRecord), "{\"engine\":\"1.0.0.0\"}", "",
         changed, missing, {"update_failed:engine"}, "failed", false, false, 1, true},
        {"pending leaves no failure record", record(engine, ",\"userStarted\":true"), "{\"engine\":\"1.0.0.0\"}",
         outcomeOf("engine", "1.0.1.0", "pending"), none, newer, {}, "deferred", false, false, 0, false},
        {"deferred reads as deferred", record(driver), "{\"driver\":\"1.4.0.1\"}",
         outcomeOf("driver", "1.4.0.2", "deferred"), none, newer, {}, "deferred", false, false, 0, false},
        {"a word for another version counts as none", record(engine), "{\"engine\":\"1.0.0.0\"}",
         outcomeOf("engine", "1.0.2.0", "pending"), none, newer, {"update_failed:engine"}, "failed", false, false, 1,
         false},
        {"an unparsable helper record counts as none", record(engine), "{\"engine\":\"1.0.0.0\"}", "{\"components\":",
         none, newer, {"update_failed:engine"}, "failed", false, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clean();
        kova::test::writeFile(updates("pending-apply.json"), c.record);
        writeVersions(c.versions);
        // Both files are dated from this one reading, so the distance between their ages is exact
        // however long the row takes to set up.
        const auto now = fs::file_time_type::clock::now();
        if (c.drop != none) {
            kova::test::writeFile(drop(), c.drop == unchanged ? dropText : dropText + " ");
            // The date is set after the write, because writing stamps the file with the current
            // time. The outcome file below is handled in the same order.
            fs::last_write_time(drop(), now - std::chrono::seconds(60));
        }
        if (!c.outcome.empty()) {
            kova::test::writeFile(outcomeFile(), c.outcome);
            fs::last_write_time(outcomeFile(), now - std::chrono::seconds(c.outcomeAge == older ? 120 : 0));
        }
        EXPECT_EQ(pass(), c.events);
        bool userStarted = false;
        // This call also fills `userStarted`, so it has to come before the check of that flag.
        EXPECT_EQ(lastApply(&userStarted), c.lastApply);
        EXPECT_EQ(userStarted, c.userStarted);
        EXPECT_EQ(client->continueDriverStage(), c.continueDriver);
        const juce::var failures = readFailedApplies();
        // With no failure record on disk there is no object to ask, which counts as 0. Otherwise
        // each component is one property of the object.
        const int records = failures.getDynamicObject() ? failures.getDynamicObject()->getProperties().size() : 0;
        EXPECT_EQ(records, c.failureRecords);
        if (c.drop != none) {
            EXPECT_EQ(fs::exists(drop()), c.dropKept);
        }
        // Neither name may remain whatever the verdict, "deferred" and "not_attempted" included;
        // otherwise the next start would report the same hand-off again.
        EXPECT_FALSE(fs::exists(updates("pending-apply.reporting")));
        EXPECT_FALSE(fs::exists(updates("pending-apply.json")));
    }
}

// A helper's record that is refused must not stop the report. The component is judged without a
// word, and the log says what was wrong and where.
TEST_F(ApplyOutcome, ARefusedHelperRecordIsNamedInALineWithWhy) {
    const std::string engine = component("engine", "1.0.0.0", "1.0.1.0");
    // Offsets count from zero. `{"components":` is 14 bytes long, so the text breaks off at byte
    // 14. In the second text the array opens at 14, its object at 15 and the empty key's quote
    // stands at 16. The third is valid JSON but a string, not an object, which is already wrong at
    // byte 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"components\":", "truncated at byte 14"},
        {"{\"components\":[{\"\":1}]}", "empty key at byte 16"},
        {"\"applied\"", "wrong kind of document at byte 0"},
        {"", "empty"},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(text);
        clean();
        kova::test::writeFile(updates("pending-apply.json"), record(engine));
        writeVersions("{\"engine\":\"1.0.0.0\"}");
        // Written even when `text` is empty, since an empty file is refused with a reason while
        // the table test above treats an empty text as no file.
        kova::test::writeFile(outcomeFile(), text);
        std::vector<std::string> lines;
        {
            // The inner scope limits the capture to the pass, and the lines are copied out before
            // the capture ends.
            LogCapture capture;
            EXPECT_EQ(pass(), std::vector<std::string>{"update_failed:engine"});
            lines = capture.lines;
        }
        const std::string expected =
            "[UpdateClient] .kova-apply-outcome.json was refused (" + why + "); the components' outcomes are read as unknown";
        // The whole line has to match, but other lines may be logged around it.
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
}

// Only the engine is in the hand-off. The app's failure record has to survive, which shows that
// the erasing goes by component and does not clear the file.
TEST_F(ApplyOutcome, AnAppliedComponentErasesItsFailureRecord) {
    recordFailedApply("engine", "1.0.1.0");
    recordFailedApply("app", "1.0.1.0");
    kova::test::writeFile(updates("pending-apply.json"), record(component("engine", "1.0.0.0", "1.0.1.0")));
    writeVersions("{\"engine\":\"1.0.1.0\"}");
    EXPECT_EQ(pass(), std::vector<std::string>{"update_applied:engine"});
    const juce::var failures = readFailedApplies();
    EXPECT_FALSE(failures.hasProperty("engine"));
    EXPECT_TRUE(failures.hasProperty("app"));
}

// A record that is sound but cannot be judged at this start is neither reported nor set aside. It
// keeps its name and its bytes until a start can finish the job.
TEST_F(ApplyOutcome, WhatCannotBeReadYetStaysForTheNextStartAndIsThenReportedOnce) {
    const std::string good = record(component("engine", "1.0.0.0", "1.0.1.0"));
    writeVersions("{\"engine\":\"1.0.0.0\"}");
    struct Case {
        const char* what;
        bool versions;
        bool heldOpen;  // another program holds it without sharing
    };
    const std::vector<Case> cases = {
        {"no versions.json", false, false},
        {"held open by another program", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clean();
        // Written under the .reporting name directly, as a record that an earlier start had begun
        // to report.
        kova::test::writeFile(updates("pending-apply.reporting"), good);
        if (!c.versions) fs::remove(host(kInstall) + "/versions.json");
        p::HANDLE held = p::INVALID_HANDLE_VALUE;
        if (c.heldOpen) {
            // The share mode of 0 makes other opens fail for as long as this handle is open, so
            // the pass meets a file that exists but cannot be read for now.
            held = p::CreateFileW((userUpdatesFolder() + u"\\pending-apply.reporting").c_str(), p::GENERIC_READ, 0, nullptr,
                                  p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(held, p::INVALID_HANDLE_VALUE);
        }
        // No event and an empty lastApply: the pass must not guess a verdict from what it could
        // not read.
        EXPECT_TRUE(pass().empty());
        EXPECT_EQ(lastApply(), "");
        // Has to be closed before the later pass, which is expected to read the record.
        if (held != p::INVALID_HANDLE_VALUE) p::CloseHandle(held);
        EXPECT_EQ(kova::test::readFile(updates("pending-apply.reporting")), good);
        // Being unreadable for a moment is not damage, so nothing may be moved to the .bad name.
        EXPECT_FALSE(fs::exists(updates("pending-apply.reporting.bad")));
        // Readable at a later start, it is reported once.
        writeVersions("{\"engine\":\"1.0.0.0\"}");
        EXPECT_EQ(pass(), std::vector<std::string>{"update_failed:engine"});
        // The first report used the record up, so a further start has nothing to say.
        EXPECT_TRUE(pass().empty());
    }
}

// A damaged .reporting record would block every later hand-off if it stayed in place. It is moved
// to the .bad name, and the same pass goes on to the record waiting behind it.
TEST_F(ApplyOutcome, WhatCanNeverBeReadIsSetAsideAndTheNextHandOffIsReported) {
    const std::string good = record(component("engine", "1.0.0.0", "1.0.1.0"));
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        const char* damage;
    };
    // The large case is a valid record padded with spaces to 65537 bytes, one above the limit, so
    // only its size can refuse it. The byte C3 opens a two-byte UTF-8 sequence, and the quote
    // after it cannot complete one. The folder is not empty, so a plain remove would not clear it.
    // The link's target does not exist. Opening a FIFO to read normally blocks until a writer
    // comes, so the kind has to be checked before the content is read.
    const std::vector<Case> cases = {
        {"empty", [](const std::string& path) { kova::test::writeFile(path, ""); }, "empty"},
        {"larger than 64 KiB", [&good](const std::string& path) { kova::test::writeFile(path, good + std::string(65537 - good.size(), ' ')); },
         "larger than 65536 bytes"},
        {"not UTF-8", [](const std::string& path) { kova::test::writeFile(path, "{\"components\":\"\xC3\"}"); }, "not UTF-8 text"},
        {"a folder", [](const std::string& path) { fs::create_directories(path + "/inside"); }, "not a plain file"},
        {"a link", [this](const std::string& path) { fs::create_symlink(updates("elsewhere.json"), path); }, "not a plain file"},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a plain file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clean();
        // remove_all because the folder row leaves a .bad folder with something inside, on which
        // fs::remove would throw.
        fs::remove_all(updates("pending-apply.reporting.bad"));
        // The engine is at the target of the waiting hand-off, so that one is expected to be
        // reported as applied.
        writeVersions("{\"engine\":\"1.0.1.0\"}");
        c.make(updates("pending-apply.reporting"));
        // The next update's hand-off, waiting behind it.
        kova::test::writeFile(updates("pending-apply.json"), good);
        std::vector<std::string> lines;
        {
            LogCapture capture;
            // One pass does both: it sets the damaged record aside and reports the next one.
            EXPECT_EQ(pass(), std::vector<std::string>{"update_applied:engine"});
            lines = capture.lines;
        }
        EXPECT_FALSE(fs::exists(updates("pending-apply.json")));
        // symlink_status looks at the link itself. A plain exists() follows it, and since the
        // target is missing it would call the link absent in both of these checks.
        EXPECT_FALSE(fs::exists(fs::symlink_status(updates("pending-apply.reporting"))));
        EXPECT_TRUE(fs::exists(fs::symlink_status(updates("pending-apply.reporting.bad"))));
        const std::string expected = std::string("[UpdateClient] the hand-off record cannot be read (") + c.damage +
                                     "); kept as \"" + kova::platform::narrow(userUpdatesFolder()) +
                                     "\\pending-apply.reporting.bad\" and not reported";
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
        // The .bad file is kept for someone to look at and is not picked up by a later start.
        EXPECT_TRUE(pass().empty());
    }
}

// Here the unusable thing stands at pending-apply.json itself. It still ends up under
// pending-apply.reporting.bad, the same name as above.
TEST_F(ApplyOutcome, WhatStandsInTheRecordsPlaceIsSetAsideWithTheSameLine) {
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
        {"a folder", [](const std::string& path) { fs::create_directories(path + "/inside"); }},
        {"a link", [this](const std::string& path) { fs::create_symlink(updates("elsewhere.json"), path); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        clean();
        fs::remove_all(updates("pending-apply.reporting.bad"));
        writeVersions("{\"engine\":\"1.0.1.0\"}");
        make(updates("pending-apply.json"));
        std::vector<std::string> lines;
        {
            LogCapture capture;
            // No other record is waiting this time, so setting the thing aside is all that the
            // pass does.
            EXPECT_TRUE(pass().empty());
            lines = capture.lines;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(updates("pending-apply.json"))));
        EXPECT_TRUE(fs::exists(fs::symlink_status(updates("pending-apply.reporting.bad"))));
        const std::string expected = "[UpdateClient] the hand-off record cannot be read (not a plain file); kept as \"" +
                                     kova::platform::narrow(userUpdatesFolder()) +
                                     "\\pending-apply.reporting.bad\" and not reported";
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
        // The next hand-off is reported as usual.
        kova::test::writeFile(updates("pending-apply.json"), record(component("engine", "1.0.0.0", "1.0.1.0")));
        // Both working names are free again, so a hand-off written after the damage goes through
        // normally.
        EXPECT_EQ(pass(), std::vector<std::string>{"update_applied:engine"});
    }
}

// These texts are readable JSON but break the record's rules: no components, an array at the top,
// and the same component twice. Unlike unreadable records they are deleted.
TEST_F(ApplyOutcome, AMalformedRecordIsDroppedWithoutReport) {
    writeVersions("{\"engine\":\"1.0.0.0\"}");
    for (const std::string& text : {std::string("{\"components\":[]}"), std::string("[1]"),
                                   record(component("engine", "1.0.0.0", "1.0.1.0") + "," +
                                          component("engine", "1.0.0.0", "1.0.1.0"))}) {
        SCOPED_TRACE(text);
        kova::test::writeFile(updates("pending-apply.json"), text);
        EXPECT_TRUE(pass().empty());
        EXPECT_EQ(lastApply(), "");
        EXPECT_FALSE(fs::exists(updates("pending-apply.json")));
        EXPECT_FALSE(fs::exists(updates("pending-apply.reporting")));
        // In the last text the engine is behind its target, which would normally leave a failure
        // record. A malformed hand-off must not produce one.
        EXPECT_TRUE(readFailedApplies().isVoid());
    }
}

TEST_F(ApplyOutcome, ANewerRecordWaitsWhileAnEarlierOneIsBeingReported) {
    writeVersions("{\"app\":\"1.0.1.0\",\"engine\":\"1.0.0.0\"}");
    kova::test::writeFile(updates("pending-apply.reporting"), record(component("app", "1.0.0.0", "1.0.1.0")));
    kova::test::writeFile(updates("pending-apply.json"), record(component("engine", "1.0.0.0", "1.0.1.0")));
    EXPECT_EQ(pass(), std::vector<std::string>{"update_applied:app"});
    EXPECT_TRUE(fs::exists(updates("pending-apply.json")));
    EXPECT_EQ(pass(), std::vector<std::string>{"update_failed:engine"});
    EXPECT_FALSE(fs::exists(updates("pending-apply.json")));
    EXPECT_TRUE(pass().empty());
}

TEST(ApplyOutcomeReader, TheFirstExactMatchGivesTheWord) {
    const juce::var value = parseApplyOutcome(
        "{\"components\":[{\"component\":\"engine\",\"version\":\"1.0.1\",\"outcome\":7},"
        "{\"component\":\"Engine\",\"version\":\"1.0.1.0\",\"outcome\":\"applied\"},"
        "{\"component\":\"engine\",\"version\":\"1.0.1.0\",\"outcome\":\"pending\"},"
        "{\"component\":\"engine\",\"version\":\"1.0.1.0\",\"outcome\":\"failed\"}]}");
    EXPECT_EQ(readApplyOutcome(value, "engine", "1.0.1.0"), "pending");
    // An entry with exactly this version exists, but its outcome is 7, and what is not text gives
    // no word.
    EXPECT_EQ(readApplyOutcome(value, "engine", "1.0.1"), "");
    EXPECT_EQ(readApplyOutcome(value, "app", "1.0.1.0"), "");
    // An object where the list should be reads as no entries, not as an error.
    EXPECT_EQ(readApplyOutcome(parseApplyOutcome("{\"components\":{}}"), "engine", "1.0.1.0"), "");
    EXPECT_TRUE(parseApplyOutcome("").isVoid());
    // One byte over the 65536 that are accepted.
    EXPECT_TRUE(parseApplyOutcome(std::string(65537, ' ')).isVoid());
    EXPECT_TRUE(parseApplyOutcome("{\"a\":\"\xC3\"}").isVoid());
}

}  // namespace
