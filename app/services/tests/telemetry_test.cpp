// The telemetry thread on the client clock, with a recording pipeline and the fake update
// service process: the start delay, session events, the crash-dump scan, feedback with its
// retries, and the stop of a thread stuck in a stalled request.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/services/transport/body_digest.h"
#include "app/services/telemetry/feedback_body.h"
#include "app/services/install_folders.h"
#include "app/services/transport/service_requests.h"
#include "app/services/telemetry/telemetry.h"
#include "app/services/transport/uuid_text.h"
#include "app/store/steamworks_runtime.h"
#include "kova/build_settings.h"
#include "kova/json/json_format.h"
#include "kova/platform/world.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_telemetry_pipeline.h"
#include "tests/support/fake_update_service.h"
#include "tests/support/fast_service_clock.h"
#include "tests/support/message_queue.h"

namespace {

// Runs the Telemetry class against three kinds of surroundings: a recording pipeline with a test
// clock, the same with the fake service for feedback, and the product's own parts with the fake
// service. Completions arrive through a message queue that the tests pump themselves, so an answer
// is seen only after the queue has run. Tests that need no thread call collectCrashDumps or
// serviceFeedback directly; the others start a session and wait for its effects. The stop of
// service requests is shared by the whole process, so the fixture resets it after each test.
const char* kTelemetrySubject = "9b2d6c3e-51f4-4a8b-9e21-5c3d7a1f0b44";

TEST(FeedbackBody, CanonicalTextAndVersionShapes) {
    EXPECT_EQ(makeFeedbackBody("bug", "a \"b\"", "0.1.9", "10.0.22631"),
              R"({"app_version":"0.1.9","category":"bug","message":"a \"b\"","os_build":"10.0.22631","schema":"kova.feedback.v1"})");
    EXPECT_EQ(makeFeedbackBody("other", "x", "", ""),
              R"({"app_version":null,"category":"other","message":"x","os_build":null,"schema":"kova.feedback.v1"})");
    // A version is kept only with exactly three parts made of digits, and ten digits in the first
    // part still pass while eleven do not. Anything else becomes the empty string, which
    // makeFeedbackBody writes as null.
    const struct {
        const char* text;
        bool kept;
    } rows[] = {{"0.1.9", true},  {"10.0.22631", true},  {"1234567890.0.0", true}, {"12345678901.0.0", false},
                {"1.2", false},   {"1.2.3.4", false},    {"1..3", false},          {"1.2.", false},
                {".1.2", false},  {"1.2.x", false},      {"", false},              {"1.-2.3", false}};
    for (const auto& row : rows) EXPECT_EQ(dottedVersionOrEmpty(row.text), row.kept ? row.text : "") << row.text;
}

class TelemetryTest : public kova::test::SimWorldTest {
protected:
    TelemetryTest() {
        // The fake stamps its calls with the same clock the telemetry thread sleeps on, so the
        // start delay can be measured in client time.
        pipeline->now = [this] { return clock.monotonicMs(); };
        kova::steam::SteamworksRuntime::instance().setContextForTests({});
    }
    // A test that aborts a stuck request leaves the process-wide stop set. Without the reset,
    // requests of later tests in the same run would find it still set.
    ~TelemetryTest() override { resetServiceRequestsForTesting(); }

    // The seams hold a plain pointer to the fixture's clock, so the returned object must not
    // outlive the fixture. The pipeline is shared, which lets a test read its calls after the
    // telemetry object has ended it.
    std::unique_ptr<Telemetry> make(bool withPipeline = true) {
        TelemetrySeams seams;
        seams.installId = [] { return juce::String(kTelemetrySubject); };
        if (withPipeline) seams.pipeline = pipeline;
        seams.clock = &clock;
        auto telemetry = std::make_unique<Telemetry>(seams);
        telemetry->postToMessageThread = messages.poster();
        return telemetry;
    }

    // Sends one feedback and runs the message queue until its completion came.
    std::string feedback(Telemetry& telemetry, bool includeDiagnostics = true) {
        std::optional<std::string> answer;
        juce::String error;
        telemetry.sendFeedback(error, "bug", "it broke", includeDiagnostics,
                               [&answer](juce::var result) { answer = kova::json::toString(result).toStdString(); });
        // A refused submission never calls its completion, so waiting for one would only use up
        // the time limit.
        if (error.isNotEmpty()) return "refused: " + error.toStdString();
        telemetry.serviceFeedback();  // as the loop's next turn would
        // The attempts have run by now, but the answer was posted to the queue and needs this pump
        // to arrive.
        messages.runUntil([&] { return answer.has_value(); }, 60000);
        return answer.value_or("no answer");
    }

    std::u16string dumpFolder() const { return kova::bridge::localAppDataFolder() + u"\\KOVA\\CrashDumps"; }
    std::string hostOf(const std::u16string& windows) const {
        std::string host;
        EXPECT_TRUE(kova::platform::mapWindowsPath(windows, host));
        return host;
    }
    // The age counts back from the file system's real clock, not from the fixture's clock. The
    // time is set after the write, since writing would renew it.
    void dump(const std::string& name, int ageDays) {
        const std::string folder = hostOf(dumpFolder());
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/" + name;
        kova::test::writeFile(path, "MDMP");
        const auto written = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * ageDays);
        std::filesystem::last_write_time(path, written);
    }
    bool dumpExists(const std::string& name) const { return std::filesystem::exists(hostOf(dumpFolder()) + "/" + name); }

    kova::test::FastServiceClock clock;
    kova::test::MessageQueue messages;
    std::shared_ptr<kova::test::FakeTelemetryPipeline> pipeline = std::make_shared<kova::test::FakeTelemetryPipeline>();
};

TEST_F(TelemetryTest, NothingRunsInTheFirstTenSecondsHoweverOftenTheLoopIsWoken) {
    // The dump is there before the start, so a scan that ran too early would have something to
    // hand over and would show up in firstDumpAt.
    dump("KOVA.exe.1.dmp", 0);
    auto telemetry = make();
    const juce::int64 started = clock.monotonicMs();
    telemetry->startSession();
    // Waking must not cut the delay short. The loop stops early once a step has run, so that a
    // violation still reaches the time checks below.
    for (int i = 0; i < 2000 && pipeline->steps() == 0; ++i) telemetry->wake();
    ASSERT_TRUE(kova::test::eventually([&] { return pipeline->steps() > 0; }, 20000));
    EXPECT_GE(pipeline->firstStepAt() - started, 10000);
    EXPECT_GE(pipeline->firstDumpAt() - started, 10000);
    telemetry->startSession();  // already running: no second session start
    telemetry->endSession();
    EXPECT_FALSE(telemetry->isSessionRunning());
    // The flag is clear after an orderly end. The stalled-request test further down expects it set
    // when the thread had to be left behind.
    EXPECT_FALSE(telemetry->stopFlagSet());
    const auto calls = pipeline->calls();
    // The start event, the dump and the end event make at least three calls; stopping here on
    // fewer keeps the accesses below within the list.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front(), "event session_start app");
    EXPECT_EQ(calls[1], "dump KOVA.exe.1.dmp app");
    EXPECT_EQ(calls.back(), "event session_end app");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "event session_start app"), 1);
}

TEST_F(TelemetryTest, AnEndWithoutAStartRecordsNothing) {
    auto telemetry = make();
    telemetry->endSession();
    EXPECT_TRUE(pipeline->calls().empty());
}

TEST_F(TelemetryTest, EventsKeepOnlyTheirComponent) {
    auto telemetry = make();
    const struct {
        const char* properties;  // JSON, or null for void
        const char* recorded;    // null: dropped
    } rows[] = {
        {nullptr, "event e app"},
        {R"({"other":1})", "event e app"},
        {R"({"component":"engine","secret":"x"})", "event e engine"},
        {R"({"component":"app"})", "event e app"},
        {R"({"component":"driver"})", nullptr},
        {R"({"component":7})", nullptr},
        {R"([1])", nullptr},
        {"a text", nullptr},
    };
    for (const auto& row : rows) {
        const auto before = pipeline->calls().size();
        juce::var properties;
        // A leading brace or bracket marks a row as JSON to parse; other text is passed on as a
        // plain string value, and null leaves the properties void. That is how the last row tests
        // a string where an object belongs.
        if (row.properties != nullptr) {
            properties = row.properties[0] == '{' || row.properties[0] == '[' ? juce::JSON::parse(row.properties)
                                                                              : juce::var(row.properties);
        }
        // A missing component falls back to "app", but a present one that is not known drops the
        // whole event. Other keys, such as "secret", are left out of what is recorded.
        telemetry->recordEvent("e", properties);
        const auto calls = pipeline->calls();
        if (row.recorded == nullptr) {
            EXPECT_EQ(calls.size(), before) << row.properties;
        } else {
            ASSERT_EQ(calls.size(), before + 1) << (row.properties ? row.properties : "void");
            EXPECT_EQ(calls.back(), row.recorded);
        }
    }
}

TEST_F(TelemetryTest, TheDumpScanAgesOutAndHandsOverByProgram) {
    // The capitals test that the program name is matched without regard to case. The ages 13 and
    // 15 days lie on either side of the age limit.
    dump("KOVA.EXE.123.dmp", 0);
    dump("kova_engine.exe.9.dmp", 13);
    dump("other.exe.1.dmp", 0);
    dump("other.exe.2.dmp", 15);
    dump("KOVA.exe.5.dmp", 15);
    dump("notes.txt", 30);
    auto telemetry = make();
    telemetry->collectCrashDumps();
    // Only recent dumps of the two known programs are handed over. Age removes a dump of any
    // program, so other.exe.2 goes, while the recent other.exe.1 stays on disk unreported. The
    // text file is the oldest of all and stays, because it is not a dump.
    EXPECT_EQ(pipeline->calls(),
              (std::vector<std::string>{"dump KOVA.EXE.123.dmp app", "dump kova_engine.exe.9.dmp engine"}));
    EXPECT_TRUE(dumpExists("KOVA.EXE.123.dmp"));
    EXPECT_TRUE(dumpExists("other.exe.1.dmp"));
    EXPECT_FALSE(dumpExists("other.exe.2.dmp"));
    EXPECT_FALSE(dumpExists("KOVA.exe.5.dmp"));
    EXPECT_TRUE(dumpExists("notes.txt"));
    // Without a pipeline the dumps are only aged out.
    dump("KOVA.exe.6.dmp", 15);
    auto bare = make(false);
    bare->collectCrashDumps();
    EXPECT_FALSE(dumpExists("KOVA.exe.6.dmp"));
    EXPECT_TRUE(dumpExists("KOVA.EXE.123.dmp"));
    // The bare object has no link to the fake pipeline, so the count is still the two dumps from
    // the first scan.
    EXPECT_EQ(pipeline->calls().size(), 2u);
    // Without a pipeline: the default policy, refused choices; feedback still has its transport.
    EXPECT_TRUE(kova::json::toString(bare->getTelemetryPolicy()).contains("\"sharingEnabled\":false"));
    EXPECT_FALSE(bare->setTelemetryChoices(true, true));
}

class TelemetryFeedbackTest : public TelemetryTest {
protected:
    kova::test::FakeUpdateService service{world};
};

TEST_F(TelemetryFeedbackTest, AnswersMapToResultsAfterTheirAttempts) {
    ASSERT_NE(service.port(), 0);
    struct Row {
        int status;
        const char* result;
        std::size_t attempts;
    };
    // Of these answers only the 503 is tried again. The 501 is a server error as well but is final
    // after one attempt, though both end in the same result for the user.
    const Row rows[] = {
        {204, R"({"ok":true})", 1},
        {429, R"({"ok":false,"error":"rate_limited"})", 1},
        {413, R"({"ok":false,"error":"invalid"})", 1},
        {501, R"({"ok":false,"error":"unavailable"})", 1},
        {503, R"({"ok":false,"error":"unavailable"})", 4},
    };
    auto telemetry = make();
    for (const Row& row : rows) {
        service.setScenario(R"({"POST /v2/telemetry/feedback":{"status":)" + std::to_string(row.status) + "}}");
        // The log and the slept time keep growing over the rows, so each row is judged by the
        // difference from its own start.
        const std::size_t before = service.requestLines().size();
        const juce::int64 slept = clock.sleptMs();
        EXPECT_EQ(feedback(*telemetry), row.result) << row.status;
        EXPECT_EQ(service.requestLines().size() - before, row.attempts) << row.status;
        // Four attempts have three waits between them, 1000 + 2000 + 4000 = 7000 ms; a single
        // attempt must not sleep at all.
        EXPECT_EQ(clock.sleptMs() - slept, row.attempts == 4 ? 7000 : 0) << row.status;
    }
}

TEST_F(TelemetryFeedbackTest, ThreeFailuresThenSuccessAfterWaitsOfOneTwoAndFourSeconds) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"POST /v2/telemetry/feedback":{"status":500}})");
    std::vector<juce::int64> waits;
    juce::int64 waitStart = -1;
    std::size_t seen = 0;
    // A wait is measured from outside: whenever the log has grown since the last sleep, another
    // attempt has failed and a new wait has begun. With two lines in the log, the first wait of
    // 1000 ms is complete and is stored.
    clock.onSleep = [&](int) {
        const std::size_t lines = service.requestLines().size();
        if (lines != seen) {
            seen = lines;
            // At the first failed attempt no wait lies behind it yet; waitStart is still -1 and
            // nothing is stored.
            if (waitStart >= 0) waits.push_back(clock.sleptMs() - waitStart);
            waitStart = clock.sleptMs();
        }
        // The third failure is in the log and its wait is running, so the change is in place
        // before the fourth attempt goes out.
        if (lines == 3) service.setScenario(R"({"POST /v2/telemetry/feedback":{"status":204}})");
    };
    auto telemetry = make();
    EXPECT_EQ(feedback(*telemetry), R"({"ok":true})");
    // The successful attempt is followed by no further sleep, so the hook cannot close the last
    // wait and it is added here.
    waits.push_back(clock.sleptMs() - waitStart);
    EXPECT_EQ(waits, (std::vector<juce::int64>{1000, 2000, 4000}));
    const auto lines = service.requestLines();
    ASSERT_EQ(lines.size(), 4u);
    // Every attempt is the same operation with the same bytes.
    const auto keyOf = [](const std::string& line) {
        const auto at = line.find("\"Idempotency-Key\":\"");
        // The name and its punctuation take 19 of the 60 characters. The rest covers the start of
        // the value and may run into the text after it, which is enough to compare lines with each
        // other.
        return at == std::string::npos ? std::string() : line.substr(at, 60);
    };
    for (const auto& line : lines) {
        EXPECT_FALSE(keyOf(line).empty()) << line;
        EXPECT_EQ(keyOf(line), keyOf(lines[0]));
        EXPECT_NE(line.find(std::string("\"X-KOVA-Installation\":\"") + kTelemetrySubject), std::string::npos) << line;
    }
}

TEST_F(TelemetryFeedbackTest, TheBodyCarriesVersionsOnlyWithDiagnostics) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"POST /v2/telemetry/feedback":{"status":204}})");
    auto telemetry = make();
    for (const bool diagnostics : {false, true}) {
        EXPECT_EQ(feedback(*telemetry, diagnostics), R"({"ok":true})");
        const juce::String body = diagnostics ? makeFeedbackBody("bug", "it broke", "0.1.9", "10.0.22631")
                                              : makeFeedbackBody("bug", "it broke", "", "");
        // The log gives the body only as a digest. Comparing it with the digest of the expected
        // canonical text therefore checks every byte, including the nulls written without
        // diagnostics.
        const std::string digest = sha256LowerHex(body.toRawUTF8(), body.getNumBytesAsUTF8()).toStdString();
        const std::string line = service.requestLines().back();
        EXPECT_NE(line.find("\"bodySha256\":\"" + digest + "\""), std::string::npos) << diagnostics << " " << line;
    }
}

TEST_F(TelemetryFeedbackTest, ASecondSubmissionWhileOneWaitsIsRefusedAndNeverAnswered) {
    auto telemetry = make();
    juce::String first, second;
    bool secondCalled = false;
    telemetry->sendFeedback(first, "bug", "one", false, [](juce::var) {});
    // The first submission still waits, since nothing has run serviceFeedback yet. The refusal is
    // reported through the error text alone, so a caller must not count on the completion in that
    // case.
    telemetry->sendFeedback(second, "bug", "two", false, [&secondCalled](juce::var) { secondCalled = true; });
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, "unavailable");
    telemetry->serviceFeedback();
    // Gives a completion that was wrongly posted time to come through before the flag is checked.
    messages.runFor(200);
    EXPECT_FALSE(secondCalled);
}

TEST_F(TelemetryFeedbackTest, AThreadStuckInAStalledRequestIsAbortedAndEndsByItself) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"POST /v2/telemetry/feedback":{"fault":"stall_headers"}})");
    auto telemetry = make();
    std::optional<std::string> answer;
    juce::String error;
    telemetry->startSession();
    telemetry->sendFeedback(error, "bug", "stuck", false,
                            [&answer](juce::var result) { answer = kova::json::toString(result).toStdString(); });
    ASSERT_EQ(error, "");
    // The request has to be in the service's log before the session is ended. Otherwise the thread
    // might still be in its start delay and would end without being stuck.
    ASSERT_TRUE(kova::test::eventually([&] { return !service.requestLines().empty(); }, 30000));
    // The thread cannot end in the normal way while the answer is stalled. The call must return
    // all the same, after setting the stop flag, stopping service requests and shutting the
    // pipeline down.
    telemetry->endSession();
    EXPECT_FALSE(telemetry->isSessionRunning());
    EXPECT_TRUE(telemetry->stopFlagSet());
    EXPECT_TRUE(serviceRequestsStopped());
    const auto calls = pipeline->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "shutdown"), calls.end());
    // The aborted attempt is not repeated once the thread is asked to end.
    messages.runUntil([&] { return answer.has_value(); }, 5000);
    EXPECT_EQ(answer.value_or("none"), R"({"ok":false,"error":"network"})");
    EXPECT_EQ(service.requestLines().size(), 1u);
}

}  // namespace

namespace {

using RealWallClock = kova::test::RealWallFastClock;

// The product's own parts (install id, pipeline, build references) through the HTTPS transport
// to the fake service process and its records: consent, a session's events and a crash dump
// found by the thread's scan, and the next start that reads the same state.
class TelemetryProductTest : public TelemetryTest {
protected:
    // Sets neither an install id nor a pipeline, so the object makes its own, and it uses wall in
    // place of the fixture's clock. The recording pipeline of the base class stays unused here.
    std::unique_ptr<Telemetry> product() {
        TelemetrySeams seams;
        seams.productParts = true;
        seams.clock = &wall;
        auto telemetry = std::make_unique<Telemetry>(seams);
        telemetry->postToMessageThread = messages.poster();
        return telemetry;
    }
    // Counts lines, not occurrences: a line that holds the text twice adds 1. The start index lets
    // a caller leave out the requests of an earlier session.
    std::size_t count(const std::string& needle, std::size_t from = 0) const {
        const auto lines = service.requestLines();
        std::size_t found = 0;
        for (std::size_t i = from; i < lines.size(); ++i) found += lines[i].find(needle) != std::string::npos;
        return found;
    }
    RealWallClock wall;
    kova::test::FakeUpdateService service{world};
};

TEST_F(TelemetryProductTest, ConsentEventsAndADumpReachTheServiceAndTheNextStartKeepsThem) {
    ASSERT_NE(service.port(), 0);
    // An empty scenario scripts no answers, so the service replies from its own records and the
    // consent made here has a lasting effect.
    service.setScenario("{}");
    juce::String installId;
    {
        auto telemetry = product();
        installId = telemetry->installId();
        ASSERT_TRUE(isUuidText(installId)) << installId;
        EXPECT_EQ(telemetry->getTelemetryPolicy()["state"].toString(), "off");
        ASSERT_TRUE(telemetry->setTelemetryChoices(true, true));
        // The choice is stored at once, but the state stays "pending" until the service has
        // confirmed it; "ready" is reached only after the session has started.
        EXPECT_EQ(telemetry->getTelemetryPolicy()["state"].toString(), "pending");
        telemetry->startSession();
        ASSERT_TRUE(kova::test::eventually([&] { return count(R"("path":"/v2/telemetry/events")") > 0; }));
        EXPECT_TRUE(kova::test::eventually(
            [&] { return telemetry->getTelemetryPolicy()["state"].toString() == "ready"; }));
        EXPECT_TRUE(telemetry->eventsSharingEnabled());
        // A dump written after the consent, found by the thread's next scan.
        juce::Thread::sleep(5);
        dump("KOVA.exe.42.dmp", 0);
        // The claim is made before the body is sent, so once the single upload is in the log the
        // claim can be counted without another wait.
        EXPECT_TRUE(kova::test::eventually([&] { return count(R"(/body")") == 1; }));
        EXPECT_EQ(count(R"("path":"/v2/telemetry/crash-claims")"), 1u);
        telemetry->endSession();
    }
    for (const auto& line : service.requestLines()) {
        // The service may log requests to other paths as well, and those are not held to the
        // telemetry headers.
        if (line.find("/v2/telemetry/") == std::string::npos) continue;
        EXPECT_NE(line.find(R"("X-KOVA-Installation":")" + installId.toStdString() + "\""), std::string::npos) << line;
        if (line.find(R"("method":"POST")") != std::string::npos) {
            EXPECT_NE(line.find("Idempotency-Key"), std::string::npos) << line;
        }
    }
    // The next start: the same install id, the consent kept, the committed dump confirmed by
    // one status request and not sent again.
    const std::size_t before = service.requestLines().size();
    auto next = product();
    EXPECT_EQ(next->installId(), installId);
    const juce::var policy = next->getTelemetryPolicy();
    // A restart keeps the consent and its revision but not the confirmation: the state is
    // "pending" again until the first exchange with the service.
    EXPECT_EQ(policy["state"].toString(), "pending");
    EXPECT_TRUE(static_cast<bool>(policy["eventsEnabled"]));
    EXPECT_EQ(static_cast<int>(policy["consentRevision"]), 1);
    next->startSession();
    EXPECT_TRUE(kova::test::eventually([&] { return next->getTelemetryPolicy()["state"].toString() == "ready"; }));
    EXPECT_TRUE(kova::test::eventually([&] { return count("/status", before) >= 1; }));
    // The session is ended before the two zero counts are taken, so an upload or claim cannot slip
    // in after the check.
    next->endSession();
    EXPECT_EQ(count(R"(/body")", before), 0u);
    EXPECT_EQ(count("crash-claims", before), 0u);
}

}  // namespace
