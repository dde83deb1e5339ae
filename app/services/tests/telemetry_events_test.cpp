// Events: which are queued and when, the bounds of the queue, batches resent unchanged until
// the service accepts them or they have failed five times, the 24-hour window, and a session's
// first event end to end from the telemetry thread.
#include <gtest/gtest.h>

#include <functional>

#include "app/services/telemetry/telemetry.h"
#include "app/services/telemetry/telemetry_answers.h"
#include "app/services/tests/pipeline_fixture.h"
#include "app/store/steamworks_runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/fast_service_clock.h"

namespace {

using kova::sim::ServiceAnswer;
using kova::test::kStartMs;
using kova::test::kSubject;
using kova::test::PipelineTest;

const std::string kEvents = "POST /v2/telemetry/events";

// The tests record events, drive the pipeline with steps() and then read two places:
// acceptedEventBatches for what the service took, and the request log through eventPosts() for
// every attempt, refused ones included. Time moves only when a test changes nowMs, so retries and
// expiry are exact.
class EventsTest : public PipelineTest {
public:
    // Allows events but no crash dumps, and leaves the clock at the start time. The consent
    // requests are cleared from the log, so later counts begin at zero.
    std::unique_ptr<TelemetryPipeline> confirmed() {
        auto pipeline = make();
        EXPECT_TRUE(pipeline->setChoices(true, false));
        steps(*pipeline);
        EXPECT_EQ(pipeline->snapshot().state, "ready");
        service.clearLog();
        return pipeline;
    }
    // Returns copies, so the bodies and keys of earlier attempts can still be compared after more
    // requests.
    std::vector<kova::sim::LoggedRequest> eventPosts() {
        std::vector<kova::sim::LoggedRequest> posts;
        for (const auto& entry : service.records.log) {
            if (entry.path == "/v2/telemetry/events") posts.push_back(entry);
        }
        return posts;
    }
    void record(TelemetryPipeline& pipeline, int count, const char* name = "session_start") {
        for (int i = 0; i < count; ++i) pipeline.recordEvent(name, "app");
    }
};

TEST_F(EventsTest, AnEventWaitsForTheConsentAndGoesOutWithItsBuildReference) {
    auto pipeline = make();
    ASSERT_TRUE(pipeline->setChoices(true, false));
    // The local choice is enough to queue an event, while sending waits for the service's
    // confirmation.
    pipeline->recordEvent("session_start", "app");
    pipeline->recordEvent("update_failed", "engine");
    EXPECT_EQ(pipeline->snapshot().queuedEvents, 2u);
    EXPECT_TRUE(service.records.acceptedEventBatches.empty());
    steps(*pipeline);  // consent, then the batch
    ASSERT_EQ(service.records.acceptedEventBatches.size(), 1u);
    // Compared as exact text, so key order and spacing count: the keys are sorted at each level
    // and nothing is padded. Each event carries the digest of its own component, the first the
    // app's and the second the engine's.
    EXPECT_EQ(service.records.acceptedEventBatches[0],
              R"({"consent_revision":1,"events":[{"build_sha256":")" + service.records.appSha256 +
                  R"(","component":"app","name":"session_start","occurred_at_ms":1700000000000},{"build_sha256":")" +
                  service.records.engineSha256 +
                  R"(","component":"engine","name":"update_failed","occurred_at_ms":1700000000000}],)"
                  R"("schema":"kova.telemetry-events.v1"})");
    EXPECT_EQ(pipeline->snapshot().queuedEvents, 0u);
}

// The queue is watched without any steps, so nothing leaves it and the count changes only through
// recordEvent. Names are matched by case, as "Session_start" shows, and a name or component
// outside the lists is dropped without an error.
TEST_F(EventsTest, OnlyTheFourNamesAndTwoComponentsAreQueuedAndOnlyWhileEventsAreAllowed) {
    auto pipeline = make();
    pipeline->recordEvent("session_start", "app");
    EXPECT_EQ(pipeline->snapshot().queuedEvents, 0u) << "before any choice";
    ASSERT_TRUE(pipeline->setChoices(false, true));
    pipeline->recordEvent("session_start", "app");
    EXPECT_EQ(pipeline->snapshot().queuedEvents, 0u) << "crash dumps only";
    ASSERT_TRUE(pipeline->setChoices(true, false));
    const struct {
        const char* name;
        const char* component;
        bool queued;
    } rows[] = {{"session_start", "app", true},    {"session_end", "engine", true}, {"update_applied", "app", true},
                {"update_failed", "engine", true}, {"crash", "app", false},        {"session_start", "driver", false},
                {"Session_start", "app", false},   {"session_start", "", false}};
    for (const auto& row : rows) {
        // Accepted rows stay queued, so each row is judged by the change in the count and not by
        // the total.
        const auto before = pipeline->snapshot().queuedEvents;
        pipeline->recordEvent(row.name, row.component);
        EXPECT_EQ(pipeline->snapshot().queuedEvents - before, row.queued ? 1u : 0u) << row.name << " " << row.component;
    }
}

TEST_F(EventsTest, TwoHundredEventsWaitAtMostAndABatchTakesOneHundred) {
    auto pipeline = confirmed();
    // The 201st event finds the queue full and the count stays at 200. One step sends 100 and
    // leaves 100. Of the next 101, one is again too many, and two more steps empty the queue,
    // which makes three batches in all.
    record(*pipeline, 201);
    EXPECT_EQ(pipeline->snapshot().queuedEvents, 200u);
    steps(*pipeline);
    ASSERT_EQ(service.records.acceptedEventBatches.size(), 1u);
    EXPECT_EQ(pipeline->snapshot().queuedEvents, 100u);
    record(*pipeline, 101);
    EXPECT_EQ(pipeline->snapshot().queuedEvents, 200u);
    steps(*pipeline, 2);
    EXPECT_EQ(service.records.acceptedEventBatches.size(), 3u);
    EXPECT_EQ(pipeline->snapshot().queuedEvents, 0u);
}

TEST_F(EventsTest, ARefusedAnswerIsAFailedAttemptAndTheBatchGoesAgainUnchangedUntilTheFifth) {
    const std::string hash43(43, 'A');
    const struct {
        const char* name;
        // A row either sets a fault that bends the records' own answer, or gives a whole answer of
        // its own, in which a single field is wrong.
        std::function<void(EventsTest&)> fault;
        std::function<std::string(const std::string& body)> answer;  // null: the records answer
    } rows[] = {
        {"count one short", [](auto& t) { t.service.records.faults.eventsCountDelta = -1; }, nullptr},
        {"a 44-character hash", [](auto& t) { t.service.records.faults.eventsBadHash = true; }, nullptr},
        {"a hash with +", [](auto&) {},
         [](const std::string&) {
             return R"({"consent_revision":1,"count":1,"operation_hash":")" + std::string(42, 'A') +
                    R"(+","schema":"kova.telemetry-events-accepted.v1"})";
         }},
        {"another consent revision", [](auto&) {},
         [&](const std::string&) {
             return R"({"consent_revision":2,"count":1,"operation_hash":")" + hash43 +
                    R"(","schema":"kova.telemetry-events-accepted.v1"})";
         }},
        {"another schema", [](auto&) {},
         [&](const std::string&) {
             return R"({"consent_revision":1,"count":1,"operation_hash":")" + hash43 +
                    R"(","schema":"kova.telemetry-events.v1"})";
         }},
    };
    for (const auto& row : rows) {
        std::filesystem::remove(hostState());
        service.records.consent.clear();
        service.records.faults = {};
        service.answerInstead = nullptr;
        nowMs = kStartMs;
        auto pipeline = confirmed();
        // Set only after confirmed(), so the consent cycle runs without the fault.
        row.fault(*this);
        if (row.answer) {
            service.answerInstead = [&row](const HttpsRequest& request, ServiceAnswer& answer) {
                if (request.path != "/v2/telemetry/events") return false;
                answer = {200, row.answer(request.body.toStdString())};
                return true;
            };
        }
        record(*pipeline, 1);
        // Six rounds for five permitted attempts, so the last must send nothing. The 300000 ms
        // between rounds are enough for each retry to fall due. The whole takes 1800000 ms, far
        // less than the 24-hour window, so the event is not dropped for its age.
        for (int attempt = 0; attempt < 6; ++attempt) {
            steps(*pipeline);
            nowMs += 300000;
        }
        const auto posts = eventPosts();
        ASSERT_EQ(posts.size(), 5u) << row.name;
        for (const auto& post : posts) {
            // Body and key stay the same on each attempt, which lets a service recognise a resend
            // and not count the events twice.
            EXPECT_EQ(post.body, posts[0].body) << row.name;
            EXPECT_EQ(post.key, posts[0].key) << row.name;
        }
        EXPECT_EQ(pipeline->snapshot().queuedEvents, 0u) << row.name << ": dropped after the fifth";
        // Refused event answers use up the batch but do not touch the consent, so later events can
        // still go out.
        EXPECT_TRUE(pipeline->snapshot().confirmed) << row.name;
        // The next event makes a new batch with a new key.
        service.records.faults = {};
        service.answerInstead = nullptr;
        record(*pipeline, 1);
        steps(*pipeline);
        // Five failed attempts and this one make six.
        ASSERT_EQ(eventPosts().size(), 6u) << row.name;
        EXPECT_NE(eventPosts().back().key, posts[0].key) << row.name;
        EXPECT_EQ(pipeline->snapshot().queuedEvents, 0u) << row.name;
    }
}

TEST_F(EventsTest, EventsOutsideTheDayWindowArePruned) {
    const struct {
        const char* name;
        juce::int64 moveClock;
        // Both edges belong to the window: an event exactly 86400000 ms old stays and one 1 ms
        // older goes. With the clock set back, an event may lie up to 300000 ms in the future.
        std::size_t left;
    } rows[] = {{"24 h later", 86400000, 1},
                {"24 h and 1 ms later", 86400001, 0},
                {"clock back 300000 ms", -300000, 1},
                {"clock back 300001 ms", -300001, 0}};
    for (const auto& row : rows) {
        std::filesystem::remove(hostState());
        nowMs = kStartMs;
        auto pipeline = make();
        ASSERT_TRUE(pipeline->setChoices(true, false));
        record(*pipeline, 1);
        nowMs += row.moveClock;
        // Offline, an event can leave the queue only by being pruned. Online, a sent event would
        // look the same in the count.
        service.offline = true;
        steps(*pipeline);  // prunes, then the consent request fails
        service.offline = false;
        EXPECT_EQ(pipeline->snapshot().queuedEvents, row.left) << row.name;
    }
}

TEST_F(EventsTest, NewChoicesDropTheQueueAndTheBatchInFlight) {
    auto pipeline = confirmed();
    record(*pipeline, 3);
    service.offline = true;
    steps(*pipeline);  // the batch is in flight, unanswered
    // Events of an unanswered batch still count as queued until they are accepted or dropped.
    ASSERT_EQ(pipeline->snapshot().queuedEvents, 3u);
    // Events are allowed before and after this call, yet the old ones go: they were recorded under
    // the earlier choice.
    ASSERT_TRUE(pipeline->setChoices(true, true));
    EXPECT_EQ(pipeline->snapshot().queuedEvents, 0u);
    service.offline = false;
    // Moves past the retry wait. Had the old batch survived, these two steps would have had the
    // chance to send it.
    nowMs += 300000;
    steps(*pipeline, 2);
    EXPECT_TRUE(service.records.acceptedEventBatches.empty());
}

TEST_F(EventsTest, EventsAnswerForm) {
    const std::string hash(43, '_');
    // Count and revision are put in as raw text, so a row can try 2.0, which equals 2 and is
    // accepted, or the string "2", which is not. The added "extra" key shows that unknown keys are
    // tolerated here. The hash must be exactly 43 characters; "_" is taken and "=" refused.
    const auto answer = [&](const std::string& count, const std::string& rev, const std::string& h) {
        return juce::String(R"({"consent_revision":)" + rev + R"(,"count":)" + count + R"(,"extra":1,"operation_hash":")" +
                            h + R"(","schema":"kova.telemetry-events-accepted.v1"})");
    };
    EXPECT_TRUE(parseEventsAnswer(answer("2", "1", hash), 2, 1));
    EXPECT_TRUE(parseEventsAnswer(answer("2.0", "1", hash), 2, 1));
    EXPECT_FALSE(parseEventsAnswer(answer("2", "1", hash), 3, 1));
    EXPECT_FALSE(parseEventsAnswer(answer("2", "1", hash), 2, 2));
    EXPECT_FALSE(parseEventsAnswer(answer("2", "1", hash + "a"), 2, 1));
    EXPECT_FALSE(parseEventsAnswer(answer("2", "1", std::string(42, 'a') + "="), 2, 1));
    EXPECT_FALSE(parseEventsAnswer(answer("\"2\"", "1", hash), 2, 1));
    // An empty answer must fail even when the expected count and revision are both zero.
    EXPECT_FALSE(parseEventsAnswer("", 0, 0));
}

// The telemetry thread from the session start: the event waits for the consent, and the
// thread's first pipeline steps after its start delay send both.
TEST_F(EventsTest, ASessionStartReachesTheServiceOnceTheConsentIsConfirmed) {
    kova::steam::SteamworksRuntime::instance().setContextForTests({});
    auto pipeline = std::make_shared<TelemetryPipeline>(hooks());
    ASSERT_TRUE(pipeline->setChoices(true, false));
    kova::test::FastServiceClock clock;
    TelemetrySeams seams;
    seams.pipeline = pipeline;
    seams.clock = &clock;
    seams.installId = [] { return juce::String(kSubject); };
    {
        // Telemetry ends with this block, before the lines below read the records without the
        // lock.
        Telemetry telemetry(seams);
        telemetry.startSession();
        EXPECT_TRUE(kova::test::eventually([&] {
            // The telemetry thread is adding to these records during the wait, so they are read
            // under their mutex.
            std::lock_guard<std::mutex> lock(service.records.mutex());
            return !service.records.acceptedEventBatches.empty();
        }));
        telemetry.endSession();
    }
    // Only the first batch and the first three requests are fixed. What the thread sends after
    // them is left open.
    ASSERT_GE(service.records.acceptedEventBatches.size(), 1u);
    EXPECT_NE(service.records.acceptedEventBatches[0].find(R"("name":"session_start")"), std::string::npos);
    const auto requests = service.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], "GET /v2/telemetry/consent");
    EXPECT_EQ(requests[1], "POST /v2/telemetry/consent");
    EXPECT_EQ(requests[2], kEvents);
}

}  // namespace
