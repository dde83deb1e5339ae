// Crash dumps: which are claimed, how a claim goes through status and body upload to
// "committed", what resumes after an interruption or a restart, and what is never sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <algorithm>

#include "app/services/tests/pipeline_fixture.h"

namespace {

using kova::sim::ServiceAnswer;
using kova::test::kStartMs;
using kova::test::PipelineTest;
namespace fs = std::filesystem;

const std::string kClaim = "POST /v2/telemetry/crash-claims";
const char16_t* kDumps = u"C:\\Users\\user\\AppData\\Local\\KOVA\\CrashDumps\\";

// Every test follows one path: confirmed() grants crash consent, drop() writes a file with a
// chosen age, upload() hands it to the pipeline, and crashRequests() and phase() show what was
// sent and what was recorded. The fixture's clock, service and stored state are shared by all
// pipelines of a test, which is how a restart is played: a second make() finds what the first one
// stored.
class CrashTest : public PipelineTest {
public:
    // The choice allows crash dumps but no events, and steps() carries it to the service. The
    // clock then moves on a minute, which leaves room for dumps written after the consent yet in
    // the past. Clearing the log keeps the consent requests out of later counts.
    std::unique_ptr<TelemetryPipeline> confirmed() {
        auto pipeline = make();
        EXPECT_TRUE(pipeline->setChoices(false, true));
        steps(*pipeline);
        EXPECT_EQ(pipeline->snapshot().state, "ready");
        nowMs = kStartMs + 60000;
        service.clearLog();
        return pipeline;
    }
    // Widens each char by itself, which is right for ASCII names only.
    static std::u16string toU16(const std::string& text) { return std::u16string(text.begin(), text.end()); }
    std::string host(const std::string& name) const {
        return world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\CrashDumps\\" + name);
    }
    // A dump of `size` bytes last written at `mtimeMs` (ms since 1970).
    std::u16string drop(const std::string& name, std::size_t size, juce::int64 mtimeMs, char fill = 'd') {
        fs::create_directories(fs::path(host(name)).parent_path());
        {
            // The stream closes at the end of this block, before the time is set. A flush after
            // setMtime would replace the chosen time with the real one.
            std::ofstream out(host(name), std::ios::binary | std::ios::trunc);
            out << std::string(size, fill);
        }
        setMtime(name, mtimeMs);
        return std::u16string(kDumps) + toU16(name);
    }
    void setMtime(const std::string& name, juce::int64 mtimeMs) {
        // Splits milliseconds into seconds and nanoseconds: 1700000059999 becomes 1700000059 s and
        // 999000000 ns. Access and modification time get the same value.
        const timespec times[2] = {{mtimeMs / 1000, (mtimeMs % 1000) * 1000000}, {mtimeMs / 1000, (mtimeMs % 1000) * 1000000}};
        // A fatal assertion may only stand in a function that returns void, which drop() does not.
        // On failure it leaves this helper, and drop() still returns its path.
        ASSERT_EQ(::utimensat(AT_FDCWD, host(name).c_str(), times, 0), 0);
    }
    void upload(TelemetryPipeline& pipeline, const std::u16string& path, const char* component = "engine") {
        pipeline.uploadCrashDumps(path, component, stop);
    }
    // Crash requests with the claim id left out of their paths.
    std::vector<std::string> crashRequests() {
        std::vector<std::string> lines;
        for (const auto& line : service.requests()) {
            if (line.find("crash") == std::string::npos) continue;
            const auto at = line.find("/crashes/");
            // Nine is the length of "/crashes/". The text up to there is joined to what follows
            // the last slash, so a status request reads the same whatever its id. The claim
            // request has no "/crashes/" in it and stays whole.
            lines.push_back(at == std::string::npos ? line : line.substr(0, at + 9) + line.substr(line.rfind('/') + 1));
        }
        return lines;
    }
    juce::String phase(TelemetryPipeline& pipeline) {
        const auto dumps = pipeline.snapshot().stored.dumps;
        // Looks at the first record only, which is enough while a test works with one dump
        // content. "none" stands for an empty list and is not a phase of the pipeline.
        return dumps.empty() ? juce::String("none") : dumps.front().phase;
    }
};

// These two are the shortened forms crashRequests() returns, not paths that are really requested.
const std::string kStatus = "GET /v2/telemetry/crashes/status";
const std::string kBody = "POST /v2/telemetry/crashes/body";

TEST_F(CrashTest, EachDumpAndServiceAnswerLeadsToItsRequestsAndPhase) {
    // The same moment confirmed() leaves on the clock, so the offsets in the rows are measured
    // from the time the pipeline reads.
    const juce::int64 now = kStartMs + 60000;
    // Limits are tried on both sides: 300000 ms ahead is sent and 300001 is not, 26214400 bytes
    // (25 MiB) are sent and one more is not. A dump refused for its time or size makes no request
    // and leaves no record. Later faults stop the sequence at the request they spoil, and the
    // phase tells how far it came.
    const struct Row {
        const char* name;
        std::size_t size;
        juce::int64 mtime;
        std::function<void(CrashTest&)> arrange;
        std::vector<std::string> requests;
        const char* phase;
    } rows[] = {
        {"a dump written after the consent", 4096, now - 1000, nullptr, {kClaim, kStatus, kBody}, "committed"},
        {"written before the consent took effect", 4096, kStartMs - 1, nullptr, {}, "none"},
        {"written 300000 ms ahead", 4096, now + 300000, nullptr, {kClaim, kStatus, kBody}, "committed"},
        {"written 300001 ms ahead", 4096, now + 300001, nullptr, {}, "none"},
        {"of 0 bytes", 0, now - 1000, nullptr, {}, "none"},
        {"of 26214401 bytes", 26214401, now - 1000, nullptr, {}, "none"},
        {"of 26214400 bytes", 26214400, now - 1000, nullptr, {kClaim, kStatus, kBody}, "committed"},
        {"a claim expiring beyond now + 1200000 ms", 4096, now - 1000,
         [](auto& t) {
             // The expiry lies 1 ms past the longest accepted one. The receipt is refused, so no
             // status request follows and the phase stays "claim", just as when the service is
             // unreachable.
             t.service.answerInstead = [&t](const HttpsRequest& request, ServiceAnswer& answer) {
                 // False leaves the request to the service's own records; true means that the
                 // answer given here counts.
                 if (request.path != "/v2/telemetry/crash-claims") return false;
                 answer = {200, R"({"claim_id":"00000000-0000-4000-8000-0000000000aa","expires_at_ms":)" +
                                    std::to_string(t.nowMs.load() + 1200001) +
                                    R"(,"schema":"kova.telemetry-crash-claim-receipt.v1"})"};
                 return true;
             };
         },
         {kClaim}, "claim"},
        {"a claim already expired", 4096, now - 1000,
         [](auto& t) { t.service.records.faults.claimExpiresAtOnce = true; }, {kClaim}, "failed"},
        {"a committed status of another size", 4096, now - 1000,
         [](auto& t) { t.service.records.faults.committedBytesDelta = 1; }, {kClaim, kStatus, kBody}, "unknown"},
        {"a prepared status with another expiry", 4096, now - 1000,
         [](auto& t) {
             t.service.answerInstead = [](const HttpsRequest& request, ServiceAnswer& answer) {
                 if (request.path.endsWith("/status") == false) return false;
                 // The claim's own id is taken from the path and put into the answer, so that the
                 // expiry of 1 is what disagrees with the receipt. The dump stays "prepared" and
                 // its body is not sent.
                 const std::string id = request.path.fromFirstOccurrenceOf("/crashes/", false, false)
                                            .upToFirstOccurrenceOf("/", false, false)
                                            .toStdString();
                 answer = {200, R"({"claim_id":")" + id +
                                    R"(","expires_at_ms":1,"schema":"kova.telemetry-crash-status.v1","state":"prepared"})"};
                 return true;
             };
         },
         {kClaim, kStatus}, "prepared"},
        {"the service unreachable", 4096, now - 1000, [](auto& t) { t.service.offline = true; }, {kClaim}, "claim"},
    };
    for (const auto& row : rows) {
        // Each row starts without dumps, stored state, service records or consent. A record left
        // from the row before would change both the requests and the phase.
        fs::remove_all(fs::path(host("x")).parent_path());
        fs::remove(hostState());
        service.records.reset();
        service.records.consent.clear();
        service.answerInstead = nullptr;
        service.offline = false;
        nowMs = kStartMs;
        auto pipeline = confirmed();
        // Runs after confirmed(), since an offline service or a replaced answer would otherwise
        // spoil the consent cycle too.
        if (row.arrange) row.arrange(*this);
        const std::u16string path = drop("kova_engine.exe.100.dmp", row.size, row.mtime);
        upload(*pipeline, path);
        EXPECT_EQ(crashRequests(), row.requests) << row.name;
        EXPECT_EQ(phase(*pipeline), row.phase) << row.name;
        if (std::string(row.phase) == "committed") {
            ASSERT_EQ(service.records.claims.size(), 1u) << row.name;
            EXPECT_EQ(service.records.claims.begin()->second.body, std::string(row.size, 'd')) << row.name;
        }
        // What memory holds is what the file holds.
        service.answerInstead = nullptr;
        // This pipeline takes no steps and sends nothing, so the phase it reports can only come
        // from the stored state.
        auto reloaded = make();
        EXPECT_EQ(phase(*reloaded), row.phase) << row.name;
    }
}

// Both files hold 2048 times the same letter and differ in name and time, so a single record shows
// that dumps are told apart by content.
TEST_F(CrashTest, TwoFilesOfOneContentShareOneRecordAndACommittedDumpIsNeverSentTwice) {
    auto pipeline = confirmed();
    const auto first = drop("kova_engine.exe.1.dmp", 2048, nowMs - 10);
    const auto second = drop("kova_engine.exe.2.dmp", 2048, nowMs - 5);
    upload(*pipeline, first);
    ASSERT_EQ(phase(*pipeline), "committed");
    // The commit is already known in this run, so neither the twin nor the first file causes a
    // request.
    upload(*pipeline, second);
    upload(*pipeline, first);
    EXPECT_EQ(crashRequests(), (std::vector<std::string>{kClaim, kStatus, kBody}));
    ASSERT_EQ(pipeline->snapshot().stored.dumps.size(), 1u);
    // After a restart one status request confirms it, whatever the file is called now.
    fs::rename(host("kova_engine.exe.2.dmp"), host("kova_engine.exe.3.dmp"));
    service.clearLog();
    auto restarted = make();
    steps(*restarted);  // the consent cycle confirms again
    service.clearLog();
    // The first call asks for the status and learns that the dump is committed. The second finds
    // that confirmed for this run and stays silent, hence one request for two calls.
    upload(*restarted, std::u16string(kDumps) + u"kova_engine.exe.3.dmp");
    upload(*restarted, std::u16string(kDumps) + u"kova_engine.exe.3.dmp");
    EXPECT_EQ(crashRequests(), std::vector<std::string>{kStatus});
    EXPECT_EQ(phase(*restarted), "committed");
    EXPECT_EQ(service.records.claims.size(), 1u);
}

TEST_F(CrashTest, AnInterruptedUploadResumesWithTheStatusAndTheSameKey) {
    std::vector<std::string> bodyKeys;
    {
        // The pipeline lives only inside this block, so the one made below starts from the stored
        // record alone.
        auto pipeline = confirmed();
        service.answerInstead = [](const HttpsRequest& request, ServiceAnswer& answer) {
            if (!request.path.endsWith("/body")) return false;
            // Status 0 stands for a lost answer. The records never see the body, but the pipeline
            // cannot know that, so it notes "unknown" and neither success nor failure.
            answer.status = 0;  // the answer never arrives
            return true;
        };
        upload(*pipeline, drop("KOVA.exe.7.dmp", 1024, nowMs - 10), "app");
        EXPECT_EQ(phase(*pipeline), "unknown");
    }
    service.answerInstead = nullptr;
    nowMs += 10000;
    auto restarted = make();
    steps(*restarted);
    service.clearLog();
    upload(*restarted, std::u16string(kDumps) + u"KOVA.exe.7.dmp", "app");
    // No second claim is made: the stored one is taken up again. The status comes first because
    // the body might have arrived, and it is sent only after the service has answered.
    EXPECT_EQ(crashRequests(), (std::vector<std::string>{kStatus, kBody}));
    EXPECT_EQ(phase(*restarted), "committed");
    for (const auto& entry : service.records.log) {
        if (entry.path.find("/body") != std::string::npos) bodyKeys.push_back(entry.key);
    }
    ASSERT_EQ(bodyKeys.size(), 1u);
    // The key on the wire must be the operation kept in the record. A key made afresh for the
    // resend would not match it.
    EXPECT_EQ(bodyKeys[0], restarted->snapshot().stored.dumps.front().uploadOperation.toStdString());
}

TEST_F(CrashTest, AChoiceASubjectChangeOrAStopDuringAnUploadEndsItWithoutWritingTheRecord) {
    const struct {
        const char* name;
        std::function<void(CrashTest&, TelemetryPipeline&)> during;
    } rows[] = {
        {"a new choice", [](auto&, auto& p) { p.setChoices(true, true); }},
        {"another subject", [](auto& t, auto&) { t.subject = "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5"; }},
        {"a stop", [](auto&, auto& p) { p.shutdown(); }},
    };
    for (const auto& row : rows) {
        fs::remove(hostState());
        service.records.reset();
        // One of the rows changes the subject, so each row puts the usual one back before asking
        // for consent.
        subject = kova::test::kSubject;
        nowMs = kStartMs;
        auto pipeline = confirmed();
        int seen = 0;
        // Set after confirmed(), so the count begins with the claim. The second request is the
        // status, which is when the row's event strikes.
        service.duringRequest = [&] {
            if (++seen == 2) row.during(*this, *pipeline);  // while the status request is out
        };
        upload(*pipeline, drop("kova_engine.exe.5.dmp", 512, nowMs - 10));
        // The callback refers to locals of this round, which end with it, so it must not stay set.
        service.duringRequest = nullptr;
        const auto dumps = pipeline->snapshot().stored.dumps;
        // The event may remove the record or leave it. If it is left, it must still stand where
        // the claim put it, with nothing written from the status answer.
        if (!dumps.empty()) {
            EXPECT_EQ(dumps.front().phase, "prepared") << row.name;
        }
        // A cancelled request never reaches the service; none goes out after it.
        const auto sent = crashRequests();
        ASSERT_FALSE(sent.empty()) << row.name;
        EXPECT_EQ(sent.front(), kClaim) << row.name;
        EXPECT_EQ(std::count(sent.begin(), sent.end(), kBody), 0) << row.name;
        // The claim is certain. The status may or may not be logged, depending on when it was
        // cancelled, so one or two requests are both right.
        EXPECT_LE(sent.size(), 2u) << row.name;
    }
}

TEST_F(CrashTest, ADumpThatGrowsWhileReadOrIsALinkIsNotSent) {
    auto pipeline = confirmed();
    drop("real.bin", 4096, nowMs - 10);
    // The target is a regular file of a size and age that would be accepted, so being a link is
    // what sets this dump apart.
    fs::create_symlink(host("real.bin"), host("kova_engine.exe.8.dmp"));
    upload(*pipeline, std::u16string(kDumps) + u"kova_engine.exe.8.dmp");
    EXPECT_TRUE(crashRequests().empty());

    // Starts at 4194304 bytes. Even all 20000 chunks of 512 bytes add only 10240000, and 14434304
    // in total stays under the size limit.
    const auto growing = drop("kova_engine.exe.9.dmp", 4 << 20, nowMs - 10);
    std::atomic<bool> writing{true};
    std::atomic<int> appended{0};
    std::thread writer([&] {
        std::ofstream out(host("kova_engine.exe.9.dmp"), std::ios::binary | std::ios::app);
        const std::string chunk(512, 'g');
        while (writing.load() && appended.load() < 20000) {
            // The flush puts each chunk into the file at once, so the size really changes while
            // the upload reads it.
            out << chunk << std::flush;
            ++appended;
        }
    });
    while (appended.load() == 0) std::this_thread::yield();
    upload(*pipeline, growing);
    writing = false;
    // The thread uses locals of this test by reference and must end before they do.
    writer.join();
    EXPECT_TRUE(crashRequests().empty());
    EXPECT_TRUE(pipeline->snapshot().stored.dumps.empty());
}

// Two separate gaps: first a confirmed consent that covers events only, then a crash choice the
// service has not yet heard of, as no steps follow it.
TEST_F(CrashTest, NothingIsClaimedWithoutConfirmedCrashConsent) {
    auto pipeline = make();
    ASSERT_TRUE(pipeline->setChoices(true, false));
    steps(*pipeline);
    service.clearLog();
    upload(*pipeline, drop("kova_engine.exe.4.dmp", 100, nowMs));
    ASSERT_TRUE(pipeline->setChoices(false, true));  // chosen, not yet confirmed
    upload(*pipeline, std::u16string(kDumps) + u"kova_engine.exe.4.dmp");
    EXPECT_TRUE(crashRequests().empty());
}

}  // namespace
