// Consent against the service's records: what the service is told for each server state and
// user choice, the state words the page sees, the revision kept and the file left; the policy
// the page shows; and the strict reading of the service's receipts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/services/telemetry/consent_policy.h"
#include "app/services/tests/pipeline_fixture.h"

namespace {

using kova::sim::ServiceAnswer;
using kova::test::kStartMs;
using kova::test::kSubject;
using kova::test::PipelineTest;

// The latest moment at which a regular check can fall due. Moving the clock by this much makes the
// check due wherever in the 810000 to 990000 ms range it was placed.
constexpr juce::int64 kRegularCheckMaxMs = 990000;

// Adds a pipeline with confirmed consent to the shared fixture. Tests move time by adding to nowMs
// and then call steps so that the pipeline acts on it; moving the clock alone sends nothing.
class ConsentTest : public PipelineTest {
public:
    // Choices on, one cycle: confirmed at revision 1.
    std::unique_ptr<TelemetryPipeline> confirmed(bool events = true, bool crashes = false) {
        auto pipeline = make();
        EXPECT_TRUE(pipeline->setChoices(events, crashes));
        steps(*pipeline);
        EXPECT_EQ(pipeline->snapshot().state, "ready");
        // Drops the GET and POST of the setup, so that requests() later lists just what the test
        // itself caused.
        service.clearLog();
        return pipeline;
    }
    std::vector<std::string> requests() { return service.requests(); }
};

// Builds the service's answer to a POST, which unlike that to a GET carries no policy text.
// Revision and time are free parameters, so a test can forge a receipt that does not fit the
// request.
std::string postReceipt(const kova::sim::TelemetryRecords& records, long long revision, bool events, bool crashes,
                        long long updated) {
    return R"({"crash_dumps_enabled":)" + std::string(crashes ? "true" : "false") +
           R"(,"events_enabled":)" + (events ? "true" : "false") + R"(,"policy_sha256":")" + records.policySha256 +
           R"(","revision":)" + std::to_string(revision) +
           R"(,"schema":"kova.telemetry-consent-receipt.v1","updated_at_ms":)" + std::to_string(updated) + "}";
}

// Changes the first match only, and returns the text unchanged when there is none.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Method, space and path, the form in which the simulated service lists its requests, so whole
// sequences can be compared.
const std::string kGet = "GET /v2/telemetry/consent";
const std::string kPost = "POST /v2/telemetry/consent";
const std::string kRevoke = "POST /v2/telemetry/consent/revoke";

TEST_F(ConsentTest, EachServerStateAndChoiceLeadsToItsRequestsAndState) {
    // One scenario: act drives a new pipeline, and the other fields are what must hold afterwards.
    // The requests are compared in order and in full, so an extra request fails the row too. The
    // revision is the one the pipeline has stored, not the one the service holds, and confirmed is
    // also the expected sharingEnabled of the policy.
    const struct Row {
        const char* name;
        std::function<void(ConsentTest&, TelemetryPipeline&)> act;
        std::vector<std::string> requests;
        const char* state;
        juce::int64 revision;
        bool confirmed;
    } rows[] = {
        {"a first start without a choice", [](auto& t, auto& p) { t.steps(p); }, {}, "needs_consent",
         0, false},
        {"events on against a fresh record",
         [](auto& t, auto& p) {
             // With no record yet the GET shows revision 0, so the POST expects 0 and the record
             // becomes revision 1.
             p.setChoices(true, false);
             t.steps(p);
         },
         {kGet, kPost}, "ready", 1, true},
        {"crashes on against a record at revision 4",
         [](auto& t, auto& p) {
             t.service.records.changeElsewhere(kSubject, false, false, kStartMs - 10);
             // Set by hand after the change, so the POST has to build on 4 and the accepted
             // receipt carries 5.
             t.service.records.consent[kSubject].revision = 4;
             p.setChoices(false, true);
             t.steps(p);
         },
         {kGet, kPost}, "ready", 5, true},
        {"the answer lost after the service applied it, then a GET shows it",
         [](auto& t, auto& p) {
             // The service stores revision 1 but its answer is dropped. After 2000 ms the GET
             // finds the wanted choices already in place, so no second POST follows.
             t.service.records.faults.loseConsentAnswers = 1;
             p.setChoices(true, false);
             t.steps(p);
             EXPECT_EQ(p.snapshot().state, "unavailable");
             t.nowMs += 2000;
             t.steps(p);
         },
         {kGet, kPost, kGet}, "ready", 1, true},
        {"a POST that never arrived is sent again",
         [](auto& t, auto& p) {
             int posts = 0;
             t.service.answerInstead = [&posts](const HttpsRequest& request, ServiceAnswer& answer) {
                 // Only POSTs are counted, because the method is tested first. Returning false
                 // leaves the request to the simulated service; status 0 stands for no answer, and
                 // the records stay untouched. The next GET therefore still shows the old record
                 // and the POST has to be repeated.
                 if (request.method != "POST" || ++posts > 1) return false;
                 answer.status = 0;
                 return true;
             };
             p.setChoices(true, false);
             t.steps(p);
             t.nowMs += 2000;
             t.steps(p);
             // The handler holds a reference to the local counter, so it must be removed before
             // this function returns.
             t.service.answerInstead = nullptr;
         },
         {kGet, kPost, kGet, kPost}, "ready", 1, true},
        {"a record changed before the POST (409)",
         [](auto& t, auto& p) {
             int seen = 0;
             t.service.duringRequest = [&t, &seen] {
                 // The second request is the POST. Changing the record between the GET and the
                 // POST makes the expected revision 0 stale, so the service answers 409 and the
                 // stored revision stays 0.
                 if (++seen == 2) t.service.records.changeElsewhere(kSubject, true, true, kStartMs);
             };
             p.setChoices(true, false);
             t.steps(p);
             t.service.duringRequest = nullptr;
         },
         {kGet, kPost}, "conflict", 0, false},
        {"a POST answered with the expected revision, not one more",
         [](auto& t, auto& p) {
             t.service.answerInstead = [&t](const HttpsRequest& request, ServiceAnswer& answer) {
                 if (request.method != "POST") return false;
                 // The GET showed revision 4, so a valid receipt must say 5. Repeating 4 is
                 // refused even with status 200, and the stored revision remains the 4 from the
                 // GET.
                 answer = {200, postReceipt(t.service.records, 4, true, false, kStartMs)};
                 return true;
             };
             t.service.records.consent[kSubject] = {4, false, false, kStartMs - 10};
             p.setChoices(true, false);
             t.steps(p);
             t.service.answerInstead = nullptr;
         },
         {kGet, kPost}, "unavailable", 4, false},
        {"no operation id can be made",
         [](auto& t, auto& p) {
             // Reading needs no operation id, so the GET still goes out; the POST does not.
             t.idsFail = true;
             p.setChoices(true, false);
             t.steps(p);
         },
         {kGet}, "unavailable", 0, false},
        {"the build references cannot be had",
         [](auto& t, auto& p) {
             // Without usable build references not even the GET is sent.
             t.builds["engine"] = "not a digest";
             p.setChoices(true, false);
             t.steps(p);
         },
         {}, "unavailable", 0, false},
        {"choices made while the service is unreachable",
         [](auto& t, auto& p) {
             // The attempt is logged although it gets no answer, which is why one GET is expected.
             t.service.offline = true;
             p.setChoices(true, true);
             t.steps(p);
         },
         {kGet}, "unavailable", 0, false},
    };
    for (const auto& row : rows) {
        // Each row must begin like a first start. The file goes before make(), which would
        // otherwise load the revision of the previous row, and the faults, the offline switch, the
        // id failure, the build references and the clock are put back because rows change them.
        std::filesystem::remove(hostState());
        service.records.consent.clear();
        service.records.faults = {};
        service.offline = false;
        service.clearLog();
        idsFail = false;
        builds["engine"] = service.records.engineSha256;
        nowMs = kStartMs;
        auto pipeline = make();
        row.act(*this, *pipeline);
        const auto snapshot = pipeline->snapshot();
        EXPECT_EQ(requests(), row.requests) << row.name;
        EXPECT_EQ(snapshot.state, row.state) << row.name;
        EXPECT_EQ(pipeline->policyJson()["state"].toString(), row.state) << row.name;
        EXPECT_EQ(snapshot.stored.revision, row.revision) << row.name;
        EXPECT_EQ(snapshot.confirmed, row.confirmed) << row.name;
        // Sharing shows as on only with a confirmed record; a choice the service has not yet
        // acknowledged is not enough.
        EXPECT_EQ(static_cast<bool>(pipeline->policyJson()["sharingEnabled"]), row.confirmed) << row.name;
        // The file holds what memory holds.
        auto reloaded = make();
        EXPECT_EQ(reloaded->snapshot().stored.revision, row.revision) << row.name;
    }
}

TEST_F(ConsentTest, TheConsentPostCarriesTheLastSeenRevisionAndEveryRetryTheSameBytesAndKey) {
    // Starting at 7 rather than 0 shows that the expected revision comes from the record that was
    // read.
    service.records.consent[kSubject] = {7, false, false, kStartMs - 10};
    service.offline = false;
    int posts = 0;
    service.answerInstead = [&posts](const HttpsRequest& request, ServiceAnswer& answer) {
        // Swallows the first two POSTs and lets the third reach the records. The swallowed ones
        // still appear in the log, hence three entries below.
        if (request.method != "POST" || ++posts > 2) return false;
        answer.status = 0;
        return true;
    };
    {
        // The block ends this pipeline's life, so the next one has nothing but the saved file to
        // continue from.
        auto pipeline = make();
        ASSERT_TRUE(pipeline->setChoices(true, true));
        steps(*pipeline);
    }
    nowMs += 2000;
    auto restarted = make();  // the pending operation survives the restart
    steps(*restarted);
    // The second POST, sent after the restart, is lost as well; another 2000 ms later the third
    // gets through.
    nowMs += 2000;
    steps(*restarted);
    std::vector<kova::sim::LoggedRequest> sent;
    for (const auto& entry : service.records.log) {
        if (entry.method == "POST") sent.push_back(entry);
    }
    // The comparisons below index into the list, so a wrong count has to end the test here.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body, makeConsentBody(7, true, true).toStdString());
    // Spelled out as well, so that a changed makeConsentBody cannot agree with itself unnoticed.
    EXPECT_EQ(sent[0].body,
              R"({"crash_dumps_enabled":true,"events_enabled":true,"expected_revision":7,"policy_sha256":")" +
                  service.records.policySha256 + R"(","schema":"kova.telemetry-consent.v1"})");
    for (const auto& post : sent) {
        // The service replays a stored answer only when key and body both match; the same key with
        // other bytes gets 422. A retry that rebuilt its body differently could therefore never
        // succeed.
        EXPECT_EQ(post.body, sent[0].body);
        EXPECT_EQ(post.key, sent[0].key);
        EXPECT_EQ(post.subject, kSubject);
    }
    EXPECT_EQ(restarted->snapshot().state, "ready");
    EXPECT_EQ(restarted->snapshot().stored.revision, 8);
    // Once the receipt is accepted the saved operation is cleared, so a later start has nothing to
    // resend.
    EXPECT_TRUE(restarted->snapshot().stored.operation.kind.isEmpty());
}

TEST_F(ConsentTest, AConfirmedRecordIsReadAgainAfter810To990SecondsAndAChangeElsewhereIsAConflict) {
    auto pipeline = confirmed();
    const auto next = pipeline->snapshot().nextConsentCheckMs - nowMs.load();
    EXPECT_GE(next, 810000);
    EXPECT_LE(next, 990000);
    // One millisecond before the earliest possible check, so even several steps must send nothing.
    nowMs += 809999;
    steps(*pipeline, 3);
    EXPECT_TRUE(requests().empty());
    // Brings the total since confirmation to 990000 ms, where the check is due at the latest.
    nowMs += kRegularCheckMaxMs - 809999;
    steps(*pipeline);
    EXPECT_EQ(requests(), std::vector<std::string>{kGet});
    EXPECT_EQ(pipeline->snapshot().state, "ready");

    // Raises the record from revision 1 to 2 with crashes on, which this pipeline never asked for.
    // Nothing is noticed until the next regular GET.
    service.records.changeElsewhere(kSubject, true, true, nowMs.load());
    service.clearLog();
    nowMs += kRegularCheckMaxMs;
    steps(*pipeline);
    EXPECT_EQ(pipeline->snapshot().state, "conflict");
    EXPECT_EQ(pipeline->snapshot().stored.revision, 2);
    // The newer revision is kept, but sharing is paused because the record no longer matches the
    // user's choice.
    EXPECT_TRUE(pipeline->snapshot().stored.paused);
    // While in conflict the record is read every 60 s, and only a new choice ends it.
    nowMs += 59999;
    // One millisecond short of the minute, so the count still holds just the GET that found the
    // conflict.
    steps(*pipeline);
    EXPECT_EQ(requests().size(), 1u);
    nowMs += 1;
    steps(*pipeline);
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(pipeline->snapshot().state, "conflict");
    // Making a choice is what ends the conflict; the GET alone left it standing above.
    ASSERT_TRUE(pipeline->setChoices(true, true));
    steps(*pipeline);
    EXPECT_EQ(pipeline->snapshot().state, "ready");
    EXPECT_EQ(pipeline->snapshot().stored.revision, 2);  // the record already holds these choices
}

TEST_F(ConsentTest, ABuildReferenceThatChangesWithinTheRunIsAConflict) {
    auto pipeline = confirmed();
    // Well formed as a digest, so the conflict comes from the change itself; a malformed reference
    // gives "unavailable" instead.
    builds["app"] = std::string(64, 'e');
    nowMs += kRegularCheckMaxMs;
    steps(*pipeline);
    EXPECT_EQ(pipeline->snapshot().state, "conflict");
    // The changed reference is found before anything is sent, even though a regular check was due.
    EXPECT_TRUE(requests().empty());
}

TEST_F(ConsentTest, TurningEverythingOffSendsTheRevokeAndEndsOff) {
    auto pipeline = confirmed(true, true);
    const int cancelsBefore = cancels;
    ASSERT_TRUE(pipeline->setChoices(false, false));
    // The cancel happens inside setChoices, before any step runs, so work under way does not wait
    // for the revoke.
    EXPECT_EQ(cancels, cancelsBefore + 1);
    steps(*pipeline);
    // The revoke goes out without a GET before it: its body names no expected revision, so there
    // is nothing to look up.
    EXPECT_EQ(requests(), std::vector<std::string>{kRevoke});
    EXPECT_EQ(service.records.log.back().body, kConsentRevokeBody);
    const auto snapshot = pipeline->snapshot();
    EXPECT_EQ(snapshot.state, "off");
    EXPECT_TRUE(snapshot.stored.offAcknowledged);
    // The revoke is a change like any other and moves the record from 1 to 2.
    EXPECT_EQ(snapshot.stored.revision, 2);
    // Nothing more is told afterwards.
    nowMs += kRegularCheckMaxMs;
    // Once the off state is acknowledged the regular check stops too, even after its longest
    // interval.
    steps(*pipeline, 2);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(pipeline->snapshot().state, "off");
}

TEST_F(ConsentTest, AChoiceThatCannotBeSavedKeepsNothingOnAndAnAllOffChoiceRemovesTheFile) {
    for (const bool allOff : {false, true}) {
        // The blocking directory of the previous pass must go before confirmed() runs, or the
        // saves of the setup would fail as well.
        std::filesystem::remove_all(hostState() + ".tmp");
        std::filesystem::remove(hostState());
        auto pipeline = confirmed();
        // A directory with the temporary's name stands in the way, so the file cannot be created
        // there while the existing state file stays readable.
        std::filesystem::create_directory(hostState() + ".tmp");  // the save's temporary cannot be written
        // The first pass asks for both on, the second for both off; neither can be saved.
        EXPECT_FALSE(pipeline->setChoices(!allOff, !allOff)) << allOff;
        const auto snapshot = pipeline->snapshot();
        // Events were on and confirmed before the call. A failed save drops that too, instead of
        // falling back to the earlier choice.
        EXPECT_FALSE(snapshot.stored.events);
        EXPECT_FALSE(snapshot.stored.crashes);
        EXPECT_FALSE(static_cast<bool>(pipeline->policyJson()["sharingEnabled"]));
        EXPECT_EQ(pipeline->policyJson()["state"].toString(), "storage_error");
        // A failed switch-on leaves the old file in place. A failed all-off deletes it, so that
        // the earlier consent cannot be loaded at the next start.
        EXPECT_EQ(fileExists(), !allOff) << allOff;
    }
}

TEST_F(ConsentTest, AnotherSubjectShowsNeedsConsentWithNothingOn) {
    auto pipeline = confirmed();
    // Changed under a running pipeline and without a step: the policy compares the subject at the
    // time of the call, so the consent stored for the first one is no longer shown.
    subject = "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
    const juce::var policy = pipeline->policyJson();
    EXPECT_EQ(policy["state"].toString(), "needs_consent");
    EXPECT_FALSE(static_cast<bool>(policy["eventsEnabled"]));
    EXPECT_FALSE(static_cast<bool>(policy["sharingEnabled"]));
    // The stored record is at revision 1, but it belongs to the other subject and counts as none
    // here.
    EXPECT_EQ(static_cast<juce::int64>(policy["consentRevision"]), 0);
}

TEST_F(ConsentTest, ThePolicyHasItsElevenPropertiesInOrderAndTheTextsDigest) {
    const juce::String& text = telemetryPolicyText();
    // Guards the wording: the digest goes into each consent POST, so a changed text means a
    // different policy to the service.
    EXPECT_EQ(text.length(), 545);
    // Computed a second time by the simulator's own hash function, not by the function under test.
    EXPECT_EQ(telemetryPolicySha256().toStdString(), kova::sim::sha256Hex(text.toStdString()));
    auto pipeline = make();
    const juce::var policy = pipeline->policyJson();
    std::vector<std::string> names;
    for (const auto& property : policy.getDynamicObject()->getProperties()) {
        names.push_back(property.name.toString().toStdString());
    }
    // JUCE keeps properties in the order they were set, so this checks the order as well as the
    // names.
    EXPECT_EQ(names, (std::vector<std::string>{"policyVersion", "transportEnabled", "sharingEnabled", "eventsEnabled",
                                               "crashDumpsEnabled", "state", "identifierKind",
                                               "localCrashDumpRetentionDays", "policyText", "policySha256",
                                               "consentRevision"}));
    EXPECT_EQ(static_cast<int>(policy["policyVersion"]), 2);
    EXPECT_EQ(policy["identifierKind"].toString(), "authenticated_installation");
    EXPECT_EQ(policy["policyText"].toString(), text);
    // No step has run yet; after the first steps without a choice the state becomes
    // "needs_consent".
    EXPECT_EQ(policy["state"].toString(), "off");
    // The keys are in alphabetical order without spaces, and the arguments are revision, events,
    // crashes.
    EXPECT_EQ(makeConsentBody(0, false, true),
              R"({"crash_dumps_enabled":true,"events_enabled":false,"expected_revision":0,"policy_sha256":")" +
                  telemetryPolicySha256() + R"(","schema":"kova.telemetry-consent.v1"})");
    EXPECT_STREQ(kConsentRevokeBody, R"({"schema":"kova.telemetry-consent-revoke.v1"})");
}

TEST(TelemetryRecords, ARepeatedKeyGetsTheStoredAnswerOnlyWithTheSameBytes) {
    kova::sim::TelemetryRecords records;
    const std::string body = makeConsentBody(0, true, false).toStdString();
    const std::string key = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
    const auto first = records.handle("POST", "/v2/telemetry/consent", kSubject, key, body, kStartMs);
    ASSERT_EQ(first.status, 200);
    // The body expects revision 0 while the record is now at 1. As a new request it would be
    // stale; the known key is looked up first and brings back the first answer, including its
    // original time.
    const auto again = records.handle("POST", "/v2/telemetry/consent", kSubject, key, body, kStartMs + 5);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(records.consent[kSubject].revision, 1);  // applied once
    const std::string other = makeConsentBody(0, true, true).toStdString();
    // The key is known but the crash choice differs, so the service neither applies the request
    // nor replays the answer.
    EXPECT_EQ(records.handle("POST", "/v2/telemetry/consent", kSubject, key, other, kStartMs).status, 422);
    // A new key on the old revision is stale.
    EXPECT_EQ(records.handle("POST", "/v2/telemetry/consent", kSubject, key + "x", body, kStartMs).status, 409);
    // Another installation has its own record.
    EXPECT_EQ(records.handle("POST", "/v2/telemetry/consent", "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", key, body,
                             kStartMs).status,
              200);
}

TEST(ConsentReceipt, ReadsOnlyWhatTheServiceMayAnswer) {
    const juce::int64 now = kStartMs;
    const std::string digest = kova::sim::sha256Hex(telemetryPolicyText().toStdString());
    // Turned into a JSON string with quotes and escapes, ready to be placed in a receipt as it is.
    const std::string policy = juce::JSON::toString(telemetryPolicyText()).toStdString();
    // Takes raw JSON pieces, so a row can put null, 1.5 or a quoted string where a number or a
    // bool belongs. An empty policy text leaves the whole member out.
    const auto get = [&](const std::string& revision, const std::string& updated, const std::string& events,
                         const std::string& policyText) {
        return R"({"crash_dumps_enabled":false,"events_enabled":)" + events + R"(,"policy_sha256":")" + digest +
               "\"" + (policyText.empty() ? "" : ",\"policy_text\":" + policyText) + R"(,"revision":)" + revision +
               R"(,"schema":"kova.telemetry-consent-receipt.v1","updated_at_ms":)" + updated + "}";
    };
    std::string oneOff = policy;
    // Position 0 is the opening quote, so this changes one character of the text itself. The new
    // letter differs from the old one in either case, and the length stays the same.
    oneOff[5] = oneOff[5] == 'A' ? 'B' : 'A';
    // Revision 0 means there is no record yet: a GET may report it with a null time and nothing
    // on, a POST may not report it at all. From revision 1 on a time is required, and it may lie
    // up to 300000 ms ahead of the local clock, that limit included. The last row is refused for
    // its length alone, since trailing spaces are valid JSON.
    const struct {
        const char* name;
        std::string text;
        bool isGet;
        bool accepted;
    } rows[] = {
        {"no record yet", get("0", "null", "false", policy), true, true},
        {"no record yet but revision 1", get("1", "null", "false", policy), true, false},
        {"GET without the policy text", get("0", "null", "false", ""), true, false},
        {"GET with a policy text one character off", get("0", "null", "false", oneOff), true, false},
        {"POST without the policy text", get("3", std::to_string(now), "true", ""), false, true},
        {"POST with revision 0", get("0", std::to_string(now), "false", ""), false, false},
        {"POST with no time", get("2", "null", "false", ""), false, false},
        {"updated 300000 ms ahead", get("3", std::to_string(now + 300000), "true", policy), true, true},
        {"updated 300001 ms ahead", get("3", std::to_string(now + 300001), "true", policy), true, false},
        {"on at revision 0", get("0", std::to_string(now), "true", policy), true, false},
        {"a fractional revision", get("1.5", std::to_string(now), "true", policy), true, false},
        {"a string for a choice", get("1", std::to_string(now), "\"true\"", policy), true, false},
        {"another digest", replaced(get("0", "null", "false", policy), digest, std::string(64, 'a')), true, false},
        {"not JSON", "{", true, false},
        {"an array", "[]", true, false},
        {"over 8192 bytes", get("0", "null", "false", policy) + std::string(8192, ' '), true, false},
    };
    for (const auto& row : rows) {
        ConsentReceipt receipt;
        // The same text can be judged differently for a GET and a POST, so each row says which
        // request it answers.
        EXPECT_EQ(parseConsentReceipt(juce::String::fromUTF8(row.text.c_str()), row.isGet, now, receipt), row.accepted)
            << row.name;
    }
}

}  // namespace
