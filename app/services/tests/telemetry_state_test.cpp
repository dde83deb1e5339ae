// The telemetry client's state file and the rules every cycle shares: what a start makes of
// the file on disk, the exact bytes a save leaves (also when the process dies inside it), the
// clock's bounds, the back-off, a new installation subject and a stop during a request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/services/telemetry/consent_policy.h"
#include "app/services/telemetry/state_file_guard.h"
#include "app/services/telemetry/telemetry_json.h"
#include "app/services/telemetry/telemetry_state.h"
#include "app/services/tests/pipeline_fixture.h"

namespace {

using kova::test::kStartMs;
using kova::test::kSubject;
using kova::test::PipelineTest;

// Builds pipelines over a state file prepared byte by byte, runs their steps by hand on a settable
// clock, and compares the state word, the snapshot, the request count or the file's text.
// validState is the accepted starting point: with() changes it before it is written, while
// replaced() damages the text afterwards. The file and its path are put in place before make(), so
// each pipeline starts from exactly what a case prepared. The last two tests use the JSON helpers
// alone, without a pipeline.
const char* kDigest = "1111111111111111111111111111111111111111111111111111111111111111";

// The number is padded to 64 digits, so n = 1 gives 63 zeros and a 1, and different numbers give
// different digests. The two operation ids are the same in every record; the row with 64 dumps is
// accepted all the same, so only the two ids within one record have to differ.
CrashDumpRecord dumpRecord(int n) {
    CrashDumpRecord record;
    char sha[65];
    std::snprintf(sha, sizeof(sha), "%064d", n);
    record.sha256 = sha;
    record.fileIdentity = kDigest;
    record.buildSha256 = kDigest;
    record.component = "engine";
    record.claimOperation = "aaaaaaaa-bbbb-4ccc-8ddd-000000000101";
    record.uploadOperation = "aaaaaaaa-bbbb-4ccc-8ddd-000000000102";
    record.bytes = 4096;
    record.createdAtMs = kStartMs;
    record.mtimeMs = kStartMs;
    return record;
}

// Cases rely on these values: revision 3 with events on and crashes off is what a stored consent
// body must match, and the one dump is dumpRecord(1).
TelemetryClientState validState() {
    TelemetryClientState state;
    state.subject = kSubject;
    state.explicitChoice = true;
    state.events = true;
    state.intentPending = true;
    state.revision = 3;
    state.choiceAtMs = kStartMs - 1000;
    state.dumps.push_back(dumpRecord(1));
    return state;
}

std::string textOf(const TelemetryClientState& state) { return writeTelemetryState(state).toStdString(); }

// Goes through the product's own writer, which also puts down states that the reader has to
// refuse. That makes it the way to test broken rules between fields; broken text needs replaced().
std::string with(std::function<void(TelemetryClientState&)> change) {
    TelemetryClientState state = validState();
    change(state);
    return textOf(state);
}

// Only the first match is changed, so replacing "{" always hits the outermost object. A pattern
// that is not found fails the test instead of quietly leaving a valid file behind.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST_F(PipelineTest, EachStateFileGivesItsStateWord) {
    // Both size rows pad this text with trailing spaces, so they hold the same JSON and differ
    // only in length: 131072 bytes are read, one more is refused. The zero-byte row gives its
    // replacement an explicit length of 6, since a plain C string would end after "eng".
    const std::string valid = textOf(validState());
    const struct Row {
        const char* name;
        std::function<std::string()> bytes;  // null: no file
        const char* word;
    } rows[] = {
        {"missing", nullptr, "off"},
        {"valid, events on", [&] { return valid; }, "pending"},
        {"unknown extra keys", [&] { return replaced(valid, "{", R"({"zz_extra":[1,{"a":null}],)"); }, "pending"},
        {"nothing on, nothing pending", [] { return with([](auto& s) { s.events = false; }); }, "off"},
        {"paused", [] { return with([](auto& s) { s.paused = true; }); }, "conflict"},
        {"exactly 131072 bytes", [&] { return valid + std::string(131072 - valid.size(), ' '); }, "pending"},
        {"empty", [] { return std::string(); }, "storage_error"},
        {"131073 bytes", [&] { return valid + std::string(131073 - valid.size(), ' '); }, "storage_error"},
        {"a zero byte", [&] { return replaced(valid, "engine", std::string("eng\0ne", 6)); }, "storage_error"},
        {"invalid UTF-8", [&] { return replaced(valid, "engine", "eng\xffne"); }, "storage_error"},
        {"a JSON array", [] { return std::string("[]"); }, "storage_error"},
        {"wrong schema", [&] { return replaced(valid, "client-state.v1", "client-state.v2"); }, "storage_error"},
        {"revision 1.5", [&] { return replaced(valid, R"("revision":3)", R"("revision":1.5)"); }, "storage_error"},
        {"revision -1", [&] { return replaced(valid, R"("revision":3)", R"("revision":-1)"); }, "storage_error"},
        {"revision 2^53", [&] { return replaced(valid, R"("revision":3)", R"("revision":9007199254740992)"); },
         "storage_error"},
        {"revision as a string", [&] { return replaced(valid, R"("revision":3)", R"("revision":"3")"); },
         "storage_error"},
        {"subject in upper case", [] { return with([](auto& s) { s.subject = juce::String(kSubject).toUpperCase(); }); },
         "storage_error"},
        {"events without an explicit choice", [] { return with([](auto& s) { s.explicitChoice = false; }); },
         "storage_error"},
        {"events without a choice time", [] { return with([](auto& s) { s.choiceAtMs = 0; }); }, "storage_error"},
        {"a missing key", [&] { return replaced(valid, R"("paused":false,)", ""); }, "storage_error"},
        {"a consent operation as rebuilt",
         [] {
             // The body is built from the same revision 3, events on and crashes off that
             // validState holds. A stored consent operation is accepted only when its body equals
             // the one these fields produce.
             return with([](auto& s) {
                 s.operation = {"consent", "aaaaaaaa-bbbb-4ccc-8ddd-000000000001", makeConsentBody(3, true, false)};
             });
         },
         "pending"},
        {"a consent body one character off",
         [] {
             // Revision 4 in the body against 3 in the state is a single changed digit, and the
             // whole file is refused for it.
             return with([](auto& s) {
                 s.operation = {"consent", "aaaaaaaa-bbbb-4ccc-8ddd-000000000001", makeConsentBody(4, true, false)};
             });
         },
         "storage_error"},
        {"a consent operation without a subject",
         [] {
             // The body still matches the state, so the empty subject is the one difference from
             // the accepted row.
             return with([](auto& s) {
                 s.subject = "";
                 s.operation = {"consent", "aaaaaaaa-bbbb-4ccc-8ddd-000000000001", makeConsentBody(3, true, false)};
             });
         },
         "storage_error"},
        {"a revoke while crashes is on",
         [] {
             // A revoke withdraws everything, so it contradicts a state in which one of the two
             // choices is still on.
             return with([](auto& s) {
                 s.events = false;
                 s.crashes = true;
                 s.operation = {"revoke", "aaaaaaaa-bbbb-4ccc-8ddd-000000000001", kConsentRevokeBody};
             });
         },
         "storage_error"},
        {"a revoke with everything off",
         [] {
             // The same choices without a stored operation give "off" in an earlier row. The
             // revoke still waiting to be sent turns the word into "pending".
             return with([](auto& s) {
                 s.events = false;
                 s.operation = {"revoke", "aaaaaaaa-bbbb-4ccc-8ddd-000000000001", kConsentRevokeBody};
             });
         },
         "pending"},
        {"an operation of another kind",
         [] { return with([](auto& s) { s.operation = {"other", "aaaaaaaa-bbbb-4ccc-8ddd-000000000001", "{}"}; }); },
         "storage_error"},
        {"no kind but an id",
         [] { return with([](auto& s) { s.operation = {"", "aaaaaaaa-bbbb-4ccc-8ddd-000000000001", ""}; }); },
         "storage_error"},
        {"64 dumps",
         [] {
             return with([](auto& s) {
                 // validState already holds dumpRecord(1). Without the clear, the loop's first
                 // record would be a duplicate and the file would be refused for that instead of
                 // for its count.
                 s.dumps.clear();
                 for (int i = 1; i <= 64; ++i) s.dumps.push_back(dumpRecord(i));
             });
         },
         "pending"},
        {"65 dumps",
         [] {
             return with([](auto& s) {
                 // One more than the accepted 64, with digests that all differ, so the count is
                 // what gets refused.
                 s.dumps.clear();
                 for (int i = 1; i <= 65; ++i) s.dumps.push_back(dumpRecord(i));
             });
         },
         "storage_error"},
        {"two dumps of one digest and component",
         [] { return with([](auto& s) { s.dumps.push_back(dumpRecord(1)); }); }, "storage_error"},
        {"the same digest for two components",
         [] {
             // Digest and component together identify a dump: the row before repeats both and is
             // refused, while this one repeats only the digest.
             return with([](auto& s) {
                 s.dumps.push_back(dumpRecord(1));
                 s.dumps.back().component = "app";
             });
         },
         "pending"},
        {"a dump of 0 bytes", [] { return with([](auto& s) { s.dumps[0].bytes = 0; }); }, "storage_error"},
        {"a dump of 26214401 bytes", [] { return with([](auto& s) { s.dumps[0].bytes = 26214401; }); },
         "storage_error"},
        {"prepared without a claim id", [] { return with([](auto& s) { s.dumps[0].phase = "prepared"; }); },
         "storage_error"},
        {"committed with completed_at_ms 0",
         [] {
             // The claim id and the fingerprint are filled in, so neither being empty can be the
             // reason for the refusal.
             return with([](auto& s) {
                 s.dumps[0].phase = "committed";
                 s.dumps[0].claimId = "aaaaaaaa-bbbb-4ccc-8ddd-000000000103";
                 s.dumps[0].fingerprintSha256 = kDigest;
             });
         },
         "storage_error"},
        {"claim and upload keys equal",
         [] { return with([](auto& s) { s.dumps[0].uploadOperation = s.dumps[0].claimOperation; }); },
         "storage_error"},
    };
    for (const auto& row : rows) {
        // Each row starts without the file of the row before; otherwise "missing" would only be
        // true for the first row.
        std::filesystem::remove(hostState());
        if (row.bytes) writeFile(row.bytes());
        auto pipeline = make();
        EXPECT_EQ(pipeline->policyJson()["state"].toString().toStdString(), row.word) << row.name;
    }
}

TEST_F(PipelineTest, AFileThatIsNoPlainSingleFileOnADriveGivesStorageError) {
    namespace fs = std::filesystem;
    const std::string valid = textOf(validState());
    const fs::path kova = fs::path(hostState()).parent_path();
    // The folder must exist before the loop, which lists it before the first row has written
    // anything.
    fs::create_directories(kova);
    const struct Row {
        const char* name;
        std::function<void()> arrange;
        std::u16string path;
    } rows[] = {
        {"a symbolic link",
         [&] {
             // The bytes are a valid state in the three rows that create a file, so the refusal
             // comes from the kind of file and not from its contents.
             writeFile(valid);
             fs::rename(hostState(), kova / "real.json");
             fs::create_symlink(kova / "real.json", hostState());
         },
         kova::test::kStateFile},
        {"a second hard link",
         [&] {
             // The second name makes the link count 2, although the path itself leads to an
             // ordinary file.
             writeFile(valid);
             fs::create_hard_link(hostState(), kova / "second.json");
         },
         kova::test::kStateFile},
        {"inside a linked folder",
         [&] {
             // The file itself is plain and has one name; the link is the folder above it.
             // Checking only the last part of the path would therefore let this row through.
             fs::create_directories(kova / "elsewhere");
             fs::create_directory_symlink(kova / "elsewhere", kova / "linked");
             // The temporary stream is closed at the end of this statement, so the bytes are
             // written out before make() runs.
             std::ofstream(kova / "elsewhere" / "telemetry-v2.json") << valid;
         },
         u"C:\\Users\\user\\AppData\\Local\\KOVA\\linked\\telemetry-v2.json"},
        {"not on a drive letter", [] {}, u"\\\\server\\share\\telemetry-v2.json"},
        {"a relative path", [] {}, u"KOVA\\telemetry-v2.json"},
    };
    for (const auto& row : rows) {
        // Links and extra names left by one row would spoil the next, so the folder is emptied
        // first. Removing the folder link removes only the link; its target is a separate entry of
        // the same folder.
        for (const auto& entry : fs::directory_iterator(kova)) fs::remove_all(entry.path());
        row.arrange();
        stateFile = row.path;
        auto pipeline = make();
        EXPECT_EQ(pipeline->policyJson()["state"].toString(), "storage_error") << row.name;
        // Nothing is saved over it for the rest of the run.
        EXPECT_FALSE(pipeline->setChoices(true, false)) << row.name;
    }
}

TEST_F(PipelineTest, ASaveWritesTheSortedCompactFormAndDropsUnknownKeys) {
    // The added key is valid to read but has no place in the state, so the expected text below
    // does not contain it.
    writeFile(replaced(textOf(validState()), "{", R"({"zz_extra":true,)"));
    auto pipeline = make();
    // Five milliseconds later than the dump's times, so the saved text shows that the choice takes
    // the current clock (1700000000005) while the dump keeps 1700000000000.
    nowMs = kStartMs + 5;
    // Both choices are flipped, yet the revision stays 3 in the saved text: a local choice does
    // not raise it. The dump is kept too, although its upload operation has not run.
    ASSERT_TRUE(pipeline->setChoices(false, true));
    const std::string expected =
        R"({"choice_at_ms":1700000000005,"consent_at_ms":0,"crashes":true,"dumps":[{"build_sha256":")" +
        std::string(kDigest) +
        R"(","bytes":4096,"claim_id":"","claim_operation":"aaaaaaaa-bbbb-4ccc-8ddd-000000000101","completed_at_ms":0,)"
        R"("component":"engine","consent_revision":0,"created_at_ms":1700000000000,"expires_at_ms":0,"file_identity":")" +
        std::string(kDigest) +
        R"(","fingerprint_sha256":"","mtime_ms":1700000000000,"phase":"claim","sha256":")" + std::string(63, '0') +
        R"(1","upload_operation":"aaaaaaaa-bbbb-4ccc-8ddd-000000000102"}],"events":false,"explicit_choice":true,)"
        R"("intent_pending":true,"off_acknowledged":false,"operation":{"body":"","id":"","kind":""},"paused":false,)"
        R"("revision":3,"schema":"kova.telemetry-client-state.v1","subject":"9b2d6c3e-51f4-4a8b-9e21-5c3d7a1f0b44"})";
    EXPECT_EQ(fileText(), expected);
    EXPECT_FALSE(std::filesystem::exists(hostState() + ".tmp"));
}

TEST_F(PipelineTest, AKillInsideTheSaveLeavesThePreviousFileWhole) {
    {
        // The inner scope destroys this pipeline before the fork, so the child and the parent each
        // build their own from the saved file.
        auto pipeline = make();
        ASSERT_TRUE(pipeline->setChoices(true, false));
    }
    const std::string before = fileText();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto pipeline = make();
        // The hook is installed in the child only, after the fork, so saves in the parent run
        // through.
        setTelemetryCrashPointForTesting([](const char* label) {
            // SIGKILL cannot be caught, so no destructor, exit handler or buffer flush can tidy up
            // after the interrupted save.
            if (std::string(label) == "telemetry-state-written") ::kill(::getpid(), SIGKILL);
        });
        pipeline->setChoices(true, true);
        // A normal exit would run the test program's exit handlers and destructors a second time,
        // in the copy.
        _exit(0);  // not reached when the point was passed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that never reached the crash point ends with code 0 and also leaves a file; without
    // this check the comparison below would prove nothing about the kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save did not pass its crash point";
    EXPECT_EQ(fileText(), before);
    // The restart has to show the first choice, events on and crashes off. The second choice, with
    // crashes on, was lost as a whole and not in part.
    auto restarted = make();
    const auto snapshot = restarted->snapshot();
    EXPECT_EQ(snapshot.state, "pending");
    EXPECT_TRUE(snapshot.stored.events);
    EXPECT_FALSE(snapshot.stored.crashes);
    // The left-over temporary does not hold up the next save.
    EXPECT_TRUE(restarted->setChoices(false, true));
    EXPECT_FALSE(std::filesystem::exists(hostState() + ".tmp"));
}

TEST_F(PipelineTest, TheClockCountsOnlyWithinItsBounds) {
    // Both edges are tried from either side: 1 counts and 0 does not, and the largest value that
    // counts is one below 9007199254440991, which is 2^53 - 1 less 300000.
    const struct {
        juce::int64 clock;
        bool counts;
    } rows[] = {{0, false}, {1, true}, {9007199254440990, true}, {9007199254440991, false}, {-5, false}};
    for (const auto& row : rows) {
        std::filesystem::remove(hostState());
        nowMs = row.clock;
        auto pipeline = make();
        // A choice needs a time to record.
        EXPECT_EQ(pipeline->setChoices(true, false), row.counts) << row.clock;
    }
}

TEST_F(PipelineTest, FailuresInARowBackOffByPowersOfTwoUpTo256Seconds) {
    auto pipeline = make();
    ASSERT_TRUE(pipeline->setChoices(true, false));
    service.offline = true;
    // The nth failure in a row waits 2^n seconds, and from the eighth on the wait stays at 256.
    const juce::int64 expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 256};
    for (const juce::int64 seconds : expected) {
        steps(*pipeline);
        const auto snapshot = pipeline->snapshot();
        EXPECT_EQ(snapshot.retryAtMs - nowMs.load(), seconds * 1000);
        EXPECT_EQ(snapshot.state, "unavailable");
        // Nothing goes out before the back-off ends.
        const auto sent = service.requests().size();
        // After the first failure the clock moves on 1999 ms and a step must send nothing. The
        // last millisecond is added only after that check.
        nowMs += seconds * 1000 - 1;
        steps(*pipeline);
        EXPECT_EQ(service.requests().size(), sent);
        // The clock now stands exactly at retryAtMs, where an attempt is allowed again. The next
        // turn relies on it: its step must fail once more for the doubled wait to appear.
        nowMs += 1;
    }
}

TEST_F(PipelineTest, RetryAfterStretchesTheBackOffUpTo300Seconds) {
    const struct {
        juce::uint32 retryAfter;
        juce::int64 seconds;
    } rows[] = {{3600, 300}, {100, 100}, {1, 2}};
    for (const auto& row : rows) {
        std::filesystem::remove(hostState());
        auto pipeline = make();
        ASSERT_TRUE(pipeline->setChoices(true, false));
        service.records.faults.failRequests = 1;
        service.retryAfterSeconds = row.retryAfter;
        steps(*pipeline);
        EXPECT_EQ(pipeline->snapshot().retryAtMs - nowMs.load(), row.seconds * 1000) << row.retryAfter;
    }
}

TEST_F(PipelineTest, ANewSubjectResetsTheStoredStateUnlessTheChoiceCameFirst) {
    {
        writeFile(textOf(validState()));
        // The file belongs to kSubject, so a choice stored in it was made for another
        // installation. It must not be carried over, and with no consent for the new subject not
        // even one request may go out.
        subject = "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
        auto pipeline = make();
        steps(*pipeline);
        const auto snapshot = pipeline->snapshot();
        EXPECT_EQ(snapshot.state, "needs_consent");
        EXPECT_TRUE(snapshot.stored.dumps.empty());
        EXPECT_FALSE(snapshot.stored.events);
        EXPECT_EQ(snapshot.stored.subject, subject);
        EXPECT_TRUE(service.requests().empty());
    }
    {
        std::filesystem::remove(hostState());
        subject = "";  // no subject yet when the user chooses
        auto pipeline = make();
        ASSERT_TRUE(pipeline->setChoices(true, false));
        // The subject appears only after make() and the choice, so the pipeline has to ask for it
        // again during a step. The stored subject was still empty, which is why the choice is
        // adopted and not reset.
        subject = kSubject;
        service.offline = true;
        steps(*pipeline);
        const auto snapshot = pipeline->snapshot();
        EXPECT_TRUE(snapshot.stored.events);
        EXPECT_EQ(snapshot.stored.subject, kSubject);
        EXPECT_EQ(snapshot.state, "unavailable");  // kept, then the first request failed
    }
}

TEST_F(PipelineTest, AStopDuringARequestIgnoresItsAnswerAndRecordsNoFailure) {
    auto pipeline = make();
    ASSERT_TRUE(pipeline->setChoices(true, false));
    // The hook runs while the request is under way, so shutdown() comes between sending and
    // reading the answer.
    service.duringRequest = [&] { pipeline->shutdown(); };
    steps(*pipeline);
    const auto snapshot = pipeline->snapshot();
    // An aborted request is not the service's fault: counting it would start a back-off. The
    // choice stays pending and the revision stays 0, so a later start can send it again.
    EXPECT_EQ(snapshot.failureCount, 0u);
    EXPECT_EQ(snapshot.retryAtMs, 0);
    EXPECT_EQ(snapshot.state, "pending");
    EXPECT_EQ(snapshot.stored.revision, 0);
    EXPECT_EQ(cancels, 1);
}

TEST(TelemetryJson, SortsKeysWritesCompactlyAndRefusesDepth) {
    // Capital "B" sorts before "a", nested objects are sorted as well, and arrays keep their
    // order. The escaped letter comes back as plain UTF-8 while the inner quotes stay escaped.
    const juce::var value = juce::JSON::parse(R"({"b":[1,true,null,"x\"y"],"a":{"d":-2,"c":"\u00e9"},"B":0})");
    EXPECT_EQ(writeTelemetryJson(value), juce::String::fromUTF8(R"({"B":0,"a":{"c":"é","d":-2},"b":[1,true,null,"x\"y"]})"));
    juce::var deep = juce::var(juce::Array<juce::var>());
    // One empty array wrapped 16 times makes 17 arrays inside each other, written as 34 brackets.
    // Another wrap below makes 18, and that one must throw; the outermost array counts as level 0.
    for (int i = 0; i < 16; ++i) deep = juce::var(juce::Array<juce::var>{deep});
    EXPECT_EQ(writeTelemetryJson(deep).length(), 34);
    try {
        writeTelemetryJson(juce::var(juce::Array<juce::var>{deep}));
        ADD_FAILURE() << "17 levels were written";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "telemetry JSON depth");
    }
    EXPECT_THROW(writeTelemetryJson(juce::var(1.5)), std::runtime_error);
}

TEST(TelemetryJson, TextAndNumberChecks) {
    // The first digit of the third group is the version: 4 passes both checks, 1 only the general
    // one, and 0 and 9 neither. The "c" that starts the fourth group is refused too, as are
    // capitals and missing hyphens.
    const struct {
        const char* text;
        bool any;
        bool v4;
    } uuids[] = {{"9b2d6c3e-51f4-4a8b-9e21-5c3d7a1f0b44", true, true},  {"9b2d6c3e-51f4-1a8b-9e21-5c3d7a1f0b44", true, false},
                 {"9b2d6c3e-51f4-9a8b-9e21-5c3d7a1f0b44", false, false}, {"9b2d6c3e-51f4-4a8b-ce21-5c3d7a1f0b44", false, false},
                 {"9B2D6C3E-51F4-4A8B-9E21-5C3D7A1F0B44", false, false}, {"9b2d6c3e51f44a8b9e215c3d7a1f0b44", false, false},
                 {"9b2d6c3e-51f4-0a8b-9e21-5c3d7a1f0b44", false, false}};
    for (const auto& row : uuids) {
        EXPECT_EQ(isCanonicalUuid(row.text, false), row.any) << row.text;
        EXPECT_EQ(isCanonicalUuid(row.text, true), row.v4) << row.text;
    }
    EXPECT_TRUE(isLowerHex64(std::string(64, '0').c_str()));
    EXPECT_FALSE(isLowerHex64(std::string(64, 'A').c_str()));
    EXPECT_FALSE(isLowerHex64(std::string(63, 'a').c_str()));
    // Starts at a value that no accepted number gives, so the 2 checked next must have been
    // written by the call.
    juce::int64 out = -1;
    EXPECT_TRUE(readWholeNumber(juce::var(2.0), out, 10) && out == 2);
    EXPECT_FALSE(readWholeNumber(juce::var(2.5), out, 10));
    EXPECT_FALSE(readWholeNumber(juce::var(11), out, 10));
    EXPECT_FALSE(readWholeNumber(juce::var(-1), out, 10));
    // A juce::var would convert the text "3" and the value true to numbers by itself. The reader
    // has to look at the type first, so neither is taken, and neither is an empty value.
    EXPECT_FALSE(readWholeNumber(juce::var("3"), out, 10));
    EXPECT_FALSE(readWholeNumber(juce::var(true), out, 10));
    EXPECT_FALSE(readWholeNumber(juce::var(), out, 10));
}

}  // namespace
