// Service requests against the fake update service process.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app/services/transport/service_header_lines.h"
#include "app/services/transport/service_requests.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_update_service.h"

namespace {

// The requests keep process-wide state, such as having been stopped. It is reset before a test so
// that it starts open, and after it so that the shutdown test leaves nothing stopped behind it.
class ServiceRequests : public kova::test::SimWorldTest {
protected:
    void SetUp() override { resetServiceRequestsForTesting(); }
    void TearDown() override { resetServiceRequestsForTesting(); }

    kova::test::FakeUpdateService service{world};
    // Only a path: the tests that download create the folder themselves.
    juce::File folder{juce::File(world.root()).getChildFile("downloads")};
};

// Leaves the method unset. Such a request goes out as GET, and with a body it goes out as POST, as
// the feedback test shows.
ServiceRequest get(const juce::String& path, juce::int64 limit) {
    ServiceRequest request;
    request.path = path;
    request.timeoutMs = 20000;
    request.responseLimit = limit;
    return request;
}

// `ok` and `completed` are separate answers. A 404 or 302 read to its end is completed but not ok;
// "/hundred" with a limit of 99 and the dropped body have status 200 but are neither. A 204 with
// no body passes even with a limit of 0.
TEST_F(ServiceRequests, AnswerNeedsA2xxStatusAndTheWholeBodyWithinTheLimit) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /hundred":{"bodyBytes":100},"GET /empty":{"status":204},)"
                        R"("GET /multiple":{"status":300,"body":"x"},"GET /unchanged":{"status":304},)"
                        R"("GET /moved":{"status":302,"body":"moved","headers":{"Location":"https://updates.kova-test.example/hundred"}},)"
                        R"("GET /drop":{"bodyBytes":4000,"fault":"drop_body"}})");
    struct Row {
        const char* path;
        juce::int64 limit;
        bool ok;
        int status;
        bool completed;
    };
    const Row rows[] = {
        {"/hundred", 100, true, 200, true},  {"/hundred", 99, false, 200, false},
        {"/empty", 0, true, 204, true},      {"/multiple", 10, false, 300, true},
        {"/unchanged", 10, false, 304, true}, {"/missing", 100, false, 404, true},
        {"/moved", 100, false, 302, true},   {"/drop", 4000, false, 200, false},
    };
    for (const Row& row : rows) {
        juce::MemoryOutputStream body;
        // The starting values are ones that no row expects for the status, and for `completed` the
        // opposite of what a cut transfer must report.
        int status = -1;
        bool completed = true;
        EXPECT_EQ(performServiceRequest(get(row.path, row.limit), body, &status, &completed), row.ok) << row.path;
        EXPECT_EQ(status, row.status) << row.path;
        EXPECT_EQ(completed, row.completed) << row.path;
    }
    // The redirect was not followed.
    EXPECT_EQ(service.requestLines().size(), std::size(rows));
}

// A valid text is empty or a run of complete lines, each closed by CR LF, with no blank line among
// them. An empty value is allowed and an empty name is not; a name may have 64 characters but not
// 65.
TEST_F(ServiceRequests, RefusedHeaderTextsAndMethodsSendNothing) {
    ASSERT_NE(service.port(), 0);
    const std::string name64(64, 'a');
    const std::string name65(65, 'a');
    struct Row {
        std::string headers;
        bool valid;
    };
    const Row rows[] = {
        {"", true},
        {"X-A: 1\r\n", true},
        {"X-A: 1\r\nX-B:\r\n", true},
        {name64 + ": v\r\n", true},
        {"X-A: 1", false},
        {"X-A: 1\r\n\r\n", false},
        {"\r\n", false},
        {name65 + ": v\r\n", false},
        {"X_A: 1\r\n", false},
        {"X A: 1\r\n", false},
        {": 1\r\n", false},
        {"X-A: a\tb\r\n", false},
        {"X-A: 1\nX-B: 2\r\n", false},
        {"X-A: 1\rX-B: 2\r\n", false},
        {"X-A: caf\xc3\xa9\r\n", false},
        {"X-A 1\r\n", false},
        {"X-A: " + std::string(8190, 'v') + "\r\n", false},
    };
    for (const Row& row : rows) {
        // The length is given so that the row's bytes are taken as they are, including the control
        // characters and the two-byte letter.
        const juce::String text = juce::String::fromUTF8(row.headers.data(), static_cast<int>(row.headers.size()));
        EXPECT_EQ(areValidExtraHeaderLines(text), row.valid) << row.headers;
        // The valid texts are judged but not sent, because the log must still be empty at the end.
        if (row.valid) continue;
        juce::MemoryOutputStream body;
        ServiceRequest request = get("/ok", 100);
        request.extraHeaderLines = text;
        EXPECT_FALSE(performServiceRequest(request, body)) << row.headers;
    }
    // The method is compared with its case, so "get" is refused like the methods that are not
    // supported.
    for (const char* method : {"PUT", "get", "DELETE"}) {
        juce::MemoryOutputStream body;
        ServiceRequest request = get("/ok", 100);
        request.method = method;
        EXPECT_FALSE(performServiceRequest(request, body)) << method;
    }
    // A negative limit and a timeout of zero are refused as bad requests; they do not mean "no
    // limit" or "wait for ever".
    ServiceRequest negative = get("/ok", -1);
    juce::MemoryOutputStream body;
    EXPECT_FALSE(performServiceRequest(negative, body));
    ServiceRequest noTime = get("/ok", 100);
    noTime.timeoutMs = 0;
    EXPECT_FALSE(performServiceRequest(noTime, body));
    // Covers every refusal in this test: the header texts, the methods, the limit and the timeout.
    EXPECT_TRUE(service.requestLines().empty());
}

TEST_F(ServiceRequests, SendsBodyContentTypeAndHeaders) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"POST /v1/feedback":{"body":"{\"ok\":true}"},"GET /v1/update/check":{"body":"{\"a\":1}"}})");
    const char payload[] = "{\"a\":1}";
    ServiceRequest post = get("/v1/feedback", 100);
    post.body = payload;
    // The seven characters of the text without the terminating zero, which the array also holds.
    post.bodySize = 7;
    post.contentType = "application/json";
    // Extra lines need their closing CR LF, or the request would be refused.
    post.extraHeaderLines = "Idempotency-Key: key-1\r\n";
    juce::MemoryOutputStream answer;
    EXPECT_TRUE(performServiceRequest(post, answer));
    EXPECT_EQ(answer.toString(), "{\"ok\":true}");
    juce::String text;
    // The short form for a JSON answer: it takes a path and a timeout and fills the string with
    // the body.
    EXPECT_TRUE(getServiceJson("/v1/update/check", text, 15000));
    EXPECT_EQ(text, "{\"a\":1}");
    // The log is in order of arrival, so the POST is the first line and the GET the second.
    const auto lines = service.requestLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("method":"POST","path":"/v1/feedback")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("Content-Type":"application/json")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("Idempotency-Key":"key-1")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862"), std::string::npos);
    EXPECT_NE(lines[1].find(R"("method":"GET","path":"/v1/update/check")"), std::string::npos) << lines[1];
}

// One path stalls before the headers and one inside the body; the same timeout has to end both.
TEST_F(ServiceRequests, AStalledResponseIsCutByItsWatchdog) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /stall-headers":{"fault":"stall_headers"},"GET /stall-body":{"bodyBytes":4000,"fault":"stall_body"}})");
    for (const char* path : {"/stall-headers", "/stall-body"}) {
        ServiceRequest request = get(path, 10000);
        request.timeoutMs = 500;
        juce::MemoryOutputStream body;
        // Starts as true, so the check below shows that the call really wrote false. The status
        // pointer may be null, as here.
        bool completed = true;
        EXPECT_FALSE(performServiceRequest(request, body, nullptr, &completed)) << path;
        EXPECT_FALSE(completed);
    }
    // A request that was cut must also have left the list of open streams, or a later shutdown
    // would still find it there.
    EXPECT_EQ(openServiceStreamCount(), 0);
}

TEST_F(ServiceRequests, CancelPredicateStopsTheTransfer) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /big":{"bodyBytes":100000}})");
    int asked = 0;
    ServiceRequest request = get("/big", 100000);
    // Answers false twice and true the third time.
    request.cancel = [&asked] { return ++asked > 2; };
    juce::MemoryOutputStream body;
    EXPECT_FALSE(performServiceRequest(request, body));
    // The exact count shows two things: the predicate is asked repeatedly during the transfer, and
    // not again once it has said yes.
    EXPECT_EQ(asked, 3);
}

// The body goes to a ".part" file beside the target, and the target is replaced when the download
// has succeeded.
TEST_F(ServiceRequests, DownloadsReplaceTheTargetOnlyOnSuccess) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /archive":{"bodyBytes":50000},"GET /broken":{"bodyBytes":50000,"fault":"drop_body"}})");
    ASSERT_TRUE(folder.createDirectory());
    const juce::File target = folder.getChildFile("engine.zip");
    const juce::File part = folder.getChildFile("engine.zip.part");
    ASSERT_TRUE(target.replaceWithText("old"));
    // The first row has to cope with this leftover: its download fails, and the old part file must
    // be gone afterwards too.
    ASSERT_TRUE(part.replaceWithText("left by a killed run"));
    struct Row {
        const char* path;
        juce::int64 expected;
        bool ok;
        const char* targetText;  // null: 50000 "x"
    };
    // The successful row comes last, because the rows before it expect the target to hold its old
    // text.
    const Row rows[] = {
        {"/broken", 50000, false, "old"},
        {"/missing", 50000, false, "old"},
        {"/archive", 0, false, "old"},       // no size, no request
        {"/archive", 49999, false, "old"},   // more than announced
        {"/archive", 50000, true, nullptr},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(downloadServiceFile(row.path, target, row.expected, 20000), row.ok) << row.path;
        // Checked after success and failure alike, and also for the row that sends no request.
        EXPECT_FALSE(part.exists()) << row.path;
        if (row.targetText != nullptr) {
            EXPECT_EQ(target.loadFileAsString(), row.targetText) << row.path;
        } else {
            EXPECT_EQ(target.getSize(), 50000);
        }
    }
    // Five rows but four requests: an expected size of 0 is refused before anything is sent.
    EXPECT_EQ(service.requestLines().size(), 4u);
}

TEST_F(ServiceRequests, ShutdownCancelsARegisteredStalledDownloadAndStopsNewRequests) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /stall":{"bodyBytes":8000,"fault":"stall_body"},"GET /ok":{"body":"{}"}})");
    ASSERT_TRUE(folder.createDirectory());
    const juce::File target = folder.getChildFile("driver.zip");
    bool downloaded = true;
    // The timeout of ten minutes keeps the download's own time limit out of the test, so the stop
    // has to be what ends it.
    std::thread download([&] { downloaded = downloadServiceFile("/stall", target, 8000, 600000); });
    // Both conditions are needed: the request must have reached the service, and its stream must
    // be registered for the stop to find it.
    ASSERT_TRUE(kova::test::eventually([&] { return !service.requestLines().empty() && openServiceStreamCount() == 1; }));
    stopServiceRequests();
    // `downloaded` is a plain bool written by the other thread, so it may be read only after the
    // join.
    download.join();
    EXPECT_FALSE(downloaded);
    EXPECT_FALSE(target.exists());
    // The cancelled download cleans up as a failed one does, leaving neither target nor part file.
    EXPECT_FALSE(folder.getChildFile("driver.zip.part").exists());
    EXPECT_EQ(openServiceStreamCount(), 0);

    // The stop stays in force after the running download has ended: later calls are refused until
    // the reset in TearDown.
    EXPECT_TRUE(serviceRequestsStopped());
    juce::String text;
    EXPECT_FALSE(getServiceJson("/ok", text, 10000));
    EXPECT_FALSE(downloadServiceFile("/ok", target, 2, 10000));
    // Still just the stalled download; "/ok" would have been answered, but neither call reached
    // the service.
    EXPECT_EQ(service.requestLines().size(), 1u);
}

}  // namespace
