// The telemetry transport: its request and URL checks, and exchanges against the fake update
// service process with each phase's failure and word, the deadline on the clock seam, close
// and cancel from another thread, and one exchange at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/services/transport/body_digest.h"
#include "app/services/transport/https_transport.h"
#include "app/services/transport/service_url_policy.h"
#include "app/services/telemetry/telemetry_paths.h"
#include "kova/build_settings.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_update_service.h"

namespace {

// A request that passes the checks as it stands, so a test changes just the field it is about. The
// response limit is the highest one accepted: 98305 is refused below.
HttpsRequest getOf(const juce::String& path) {
    HttpsRequest request;
    request.method = "GET";
    request.path = path;
    request.phaseTimeoutMs = 5000;
    request.totalTimeoutMs = 10000;
    request.responseLimit = 98304;
    return request;
}

// A lower-case version 4 UUID. The path table accepts no other shape here: the same id with
// version 1 or in upper case is turned down.
const char* kCrashId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The rows take an accepted origin and spoil one thing at a time: port, user part, path, query,
// host shape or scheme. An upper-case host still passes, and the word "staging" is caught in
// either case.
TEST(ServiceUrlPolicy, OnlyPublicHttpsHostsOnPort443) {
    const struct {
        const char* url;
        bool allowed;
    } rows[] = {
        {"https://updates.kova-test.example", true},
        {"https://updates.kova-test.example:443", true},
        {"https://UPDATES.kova-test.example", true},
        {"https://updates.kova-test.example:8443", false},
        {"https://user@updates.kova-test.example", false},
        {"https://updates.kova-test.example/v1", false},
        {"https://updates.kova-test.example?x", false},
        {"https://updates", false},  // no dot
        {"https://localhost", false},
        {"https://localhost.", false},
        {"https://x.localhost", false},
        {"https://127.0.0.1", false},
        {"https://0.0.0.0", false},
        {"https://staging.kova-test.example", false},
        {"https://api-STAGING.kova.example", false},
        {"http://updates.kova-test.example", false},
        {"https://", false},
        {"https://.kova.example", false},
        {"https://a..kova.example", false},
        {"https://localhost.:443", false},  // a trailing dot hidden by the port
        {"https://updates.kova-test.example.:443", false},
        {"https://a_b.kova.example", false},
        {"https://a b.kova.example", false},
    };
    for (const auto& row : rows) EXPECT_EQ(isAllowedServiceUrl(row.url), row.allowed) << row.url;
    // The 253 counts the whole URL: 8 for the scheme, 237 letters and 8 for ".example". One more
    // letter makes 254 and is refused.
    const juce::String longest = "https://" + juce::String::repeatedString("a", 237) + ".example";  // 253 characters
    EXPECT_TRUE(isAllowedServiceUrl(longest));
    EXPECT_FALSE(isAllowedServiceUrl(longest + "a"));
    // The origin built into the program has to pass its own policy, since a transport made for a
    // refused origin fails every exchange with invalid_request.
    EXPECT_TRUE(isAllowedServiceUrl(kova::build::serviceBaseUrl));
}

// The third column is the content type the exchange must carry. "-" marks a known exchange that
// sends no body, and the empty string marks a method and path pair that is not in the table.
// Methods are matched with their case, and a path must match to its end: "/statusx" and a trailing
// slash both fail.
TEST(TelemetryPaths, TheTableOfExchanges) {
    const juce::String crash = juce::String("/v2/telemetry/crashes/") + kCrashId;
    const struct {
        const char* method;
        juce::String path;
        const char* type;
    } rows[] = {
        {"GET", "/v2/telemetry/consent", "-"},
        {"POST", "/v2/telemetry/consent", "application/json"},
        {"POST", "/v2/telemetry/consent/revoke", "application/json"},
        {"POST", "/v2/telemetry/events", "application/json"},
        {"POST", "/v2/telemetry/crash-claims", "application/json"},
        {"POST", "/v2/telemetry/feedback", "application/json"},
        {"GET", crash + "/status", "-"},
        {"POST", crash + "/body", "application/octet-stream"},
        {"GET", "/v2/telemetry/events", ""},
        {"POST", crash + "/status", ""},
        {"GET", crash + "/body", ""},
        {"GET", crash + "/status/x", ""},
        {"GET", crash + "/statusx", ""},
        {"GET", "/v2/telemetry/crashes/0f8fad5b-d9cb-169f-a165-70867728950e/status", ""},  // version 1
        {"GET", "/v2/telemetry/crashes/0F8FAD5B-D9CB-469F-A165-70867728950E/status", ""},  // upper case
        {"PUT", "/v2/telemetry/events", ""},
        {"post", "/v2/telemetry/events", ""},
        {"POST", "/v2/telemetry/events/", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(telemetryContentTypeForPath(row.method, row.path), row.type) << row.method << " " << row.path;
    }
}

// Each row is a whole request, built first and judged in the loop at the end. The rows sit on both
// sides of a limit where they can, such as 65536 and 65537 body bytes.
TEST(HttpsRequestChecks, BoundsOfEveryField) {
    juce::MemoryBlock dump("MDMP", 4);
    const juce::String digest = sha256LowerHex(dump.getData(), dump.getSize());
    ASSERT_EQ(digest.length(), 64);
    // Builds a valid upload of binary bytes except for the digest header, which the caller
    // supplies. That lets one row show the true digest and another the same digest in the wrong
    // case.
    const auto octets = [&](const juce::String& shown) {
        HttpsRequest request = getOf(juce::String("/v2/telemetry/crashes/") + kCrashId + "/body");
        request.method = "POST";
        // The body is held by a shared pointer, so the copies of the request made below point to
        // the same bytes.
        request.binaryBody = std::make_shared<juce::MemoryBlock>(dump);
        request.headers = {{"Content-Type", "application/octet-stream"}, {"X-KOVA-Body-SHA256", shown}};
        return request;
    };
    struct Row {
        const char* name;
        HttpsRequest request;
        bool valid;
    };
    std::vector<Row> rows;
    // Starts from the valid consent request and applies one change, so a refusal can be traced to
    // that change. Name and expected result come first to keep the rows readable.
    const auto with = [&](const char* name, bool valid, auto change) {
        HttpsRequest request = getOf("/v2/telemetry/consent");
        change(request);
        rows.push_back({name, request, valid});
    };
    with("plain", true, [](HttpsRequest&) {});
    // The total may equal the phase time of 5000 ms but not fall below it, as the 4999 in the next
    // row shows.
    with("total equal to the phase", true, [](HttpsRequest& r) { r.totalTimeoutMs = 5000; });
    with("total below the phase", false, [](HttpsRequest& r) { r.totalTimeoutMs = 4999; });
    with("total of 120000", true, [](HttpsRequest& r) { r.totalTimeoutMs = 120000; });
    with("total of 120001", false, [](HttpsRequest& r) { r.totalTimeoutMs = 120001; });
    with("phase of 99", false, [](HttpsRequest& r) { r.phaseTimeoutMs = 99; });
    // The total is raised as well; with the usual 10000 the row would also break the rule that the
    // total covers the phase, and would prove nothing about the phase limit.
    with("phase of 60001", false, [](HttpsRequest& r) { r.phaseTimeoutMs = 60001; r.totalTimeoutMs = 70000; });
    with("limit of 98305", false, [](HttpsRequest& r) { r.responseLimit = 98305; });
    with("method put", false, [](HttpsRequest& r) { r.method = "PUT"; });
    with("path with a space", false, [](HttpsRequest& r) { r.path = "/a b"; });
    with("path with a fragment", false, [](HttpsRequest& r) { r.path = "/a#b"; });
    with("path without a slash", false, [](HttpsRequest& r) { r.path = "a"; });
    // The slash and 512 letters make 513 characters.
    with("path of 513", false, [](HttpsRequest& r) { r.path = "/" + juce::String::repeatedString("a", 512); });
    // The limit is in bytes; these letters take one byte each, so the count of characters is the
    // same here.
    with("body of 65536 bytes", true, [](HttpsRequest& r) { r.body = juce::String::repeatedString("a", 65536); });
    with("body of 65537 bytes", false, [](HttpsRequest& r) { r.body = juce::String::repeatedString("a", 65537); });
    // Header names are compared without regard to case, so these two are duplicates.
    with("names differing in case", false, [](HttpsRequest& r) { r.headers = {{"X-A", "1"}, {"x-a", "2"}}; });
    with("a tab in a value", false, [](HttpsRequest& r) { r.headers = {{"X-A", "a\tb"}}; });
    with("an underscore in a name", false, [](HttpsRequest& r) { r.headers = {{"X_A", "1"}}; });
    with("17 headers", false, [](HttpsRequest& r) {
        // The names X-0 to X-16 are all different and well formed, which leaves their number as
        // the one reason to refuse.
        for (int i = 0; i < 17; ++i) r.headers.emplace_back("X-" + juce::String(i), "v");
    });
    with("a value of 1025", false, [](HttpsRequest& r) { r.headers = {{"X-A", juce::String::repeatedString("v", 1025)}}; });
    rows.push_back({"octets with their digest", octets(digest), true});
    // The digest still names the right bytes; its upper-case letters alone make the request
    // invalid.
    rows.push_back({"octets with an upper-case digest", octets(digest.toUpperCase()), false});
    HttpsRequest onJsonPath = octets(digest);
    // The events path takes application/json, so a binary body with its octet-stream header does
    // not belong there, even with a correct digest.
    onJsonPath.path = "/v2/telemetry/events";
    rows.push_back({"octets on a JSON path", onJsonPath, false});
    HttpsRequest withText = octets(digest);
    // A request carries a text body or a binary one, not both.
    withText.body = "{}";
    rows.push_back({"octets and a text body", withText, false});
    for (const Row& row : rows) EXPECT_EQ(isValidHttpsRequest(row.request), row.valid) << row.name;
}

// A clock that stands still until its n-th reading, then jumps past any deadline.
class RunningOutClock final : public ServiceClock {
public:
    // The count includes the reading at the start of the exchange, so 1 lets the start pass and
    // runs out at the first check after it.
    explicit RunningOutClock(int readsBeforeExpiry) : left_(readsBeforeExpiry) {}
    // Time stands at 1000 and then leaps to 1000000, far beyond 1000 plus the total of 10000 that
    // getOf sets. The count goes on falling below zero, so time never returns to 1000.
    juce::int64 monotonicMs() override { return left_-- > 0 ? 1000 : 1000000; }
    juce::uint32 millisecondCounter() override { return 0; }
    juce::int64 wallMs() override { return 0; }
    // Returns at once without waiting, so no real time passes on this clock.
    bool wait(juce::WaitableEvent&, int) override { return false; }
    void sleep(int) override {}

private:
    int left_;
};

// The transport is declared after the service and is therefore destroyed first, while the service
// process is still there.
class HttpsTransportTest : public kova::test::SimWorldTest {
protected:
    kova::test::FakeUpdateService service{world};
    WinHttpTransport transport{kova::build::serviceBaseUrl};
};

// `ok` tells whether the exchange itself was carried through, not whether the status was good:
// 404, 429 and 500 are successes with their bodies. A redirect is a failure that keeps its status
// but drops the body "moved".
TEST_F(HttpsTransportTest, StatusesBodiesAndLimits) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /ok":{"body":"{\"a\":1}"},"GET /moved":{"status":301,"body":"moved"},)"
                        R"("GET /found":{"status":302,"body":"moved"},"GET /oops":{"status":500,"body":"x"},)"
                        R"("GET /busy":{"status":429,"retryAfter":7200,"body":""},)"
                        R"("GET /limit":{"bodyBytes":98304},"GET /ten":{"bodyBytes":10}})");
    struct Row {
        const char* path;
        juce::uint64 limit;
        bool ok;
        juce::uint32 status;
        const char* error;
        int bodyBytes;
        juce::uint32 retryAfter;
    };
    const Row rows[] = {
        {"/ok", 98304, true, 200, "", 7, 0},
        {"/moved", 98304, false, 301, "redirect_rejected", 0, 0},
        {"/found", 98304, false, 302, "redirect_rejected", 0, 0},
        {"/missing", 98304, true, 404, "", 21, 0},
        {"/oops", 98304, true, 500, "", 1, 0},
        {"/busy", 98304, true, 429, "", 0, 3600},  // capped
        {"/limit", 98304, true, 200, "", 98304, 0},
        {"/ten", 10, true, 200, "", 10, 0},
        {"/ten", 9, false, 200, "response_too_large", 0, 0},
    };
    for (const Row& row : rows) {
        HttpsRequest request = getOf(row.path);
        // The two "/ten" rows differ in this alone: ten bytes fit a limit of 10, while a limit of
        // 9 yields response_too_large with status 200 and an empty body, not the first nine bytes.
        request.responseLimit = row.limit;
        HttpsResponse response;
        EXPECT_EQ(transport.execute(request, response), row.ok) << row.path;
        EXPECT_EQ(response.status, row.status) << row.path;
        EXPECT_EQ(response.error, row.error) << row.path;
        EXPECT_EQ(response.body.getNumBytesAsUTF8(), static_cast<std::size_t>(row.bodyBytes)) << row.path;
        // The service asks for 7200 seconds on "/busy" and the response reports 3600.
        EXPECT_EQ(response.retryAfterSeconds, row.retryAfter) << row.path;
    }
}

// Three ways to be turned down before anything is sent: an origin the policy refuses, an invalid
// request, and a cancel flag that is already set.
TEST_F(HttpsTransportTest, RefusedRequestsAndOriginsSendNothing) {
    ASSERT_NE(service.port(), 0);
    WinHttpTransport elsewhere("https://staging.kova-test.example");
    HttpsResponse response;
    EXPECT_FALSE(elsewhere.execute(getOf("/ok"), response));
    EXPECT_EQ(response.error, "invalid_request");
    // A refused origin is not kept, so the transport has no address to send to.
    EXPECT_TRUE(elsewhere.baseUrl().isEmpty());
    HttpsRequest bad = getOf("/ok");
    bad.headers = {{"X-A", "1"}, {"x-a", "2"}};
    EXPECT_FALSE(transport.execute(bad, response));
    EXPECT_EQ(response.error, "invalid_request");
    // The flag is up before the call, so the exchange ends as cancelled without reaching the
    // service.
    std::atomic<bool> cancel{true};
    HttpsRequest cancelled = getOf("/ok");
    cancelled.cancelFlag = &cancel;
    EXPECT_FALSE(transport.execute(cancelled, response));
    EXPECT_EQ(response.error, "cancelled");
    // The service's own log is the proof that none of the three calls arrived.
    EXPECT_TRUE(service.requestLines().empty());
}

TEST_F(HttpsTransportTest, EachStallEndsInTheWordOfItsPhase) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /stall-headers":{"fault":"stall_headers"},)"
                        R"("GET /stall-body":{"bodyBytes":4000,"fault":"stall_body"},)"
                        R"("GET /drop":{"bodyBytes":4000,"fault":"drop_body"},)"
                        R"("GET /trickle":{"bodyBytes":200,"fault":"trickle","trickleMs":20}})");
    struct Row {
        const char* path;
        bool silentListener;
        const char* error;
    };
    const Row rows[] = {
        {"/ok", true, "send_failed"},  // the handshake never completes
        {"/stall-headers", false, "receive_failed"},
        {"/drop", false, "read_failed"},  // the body stopped short of its length
        {"/stall-body", false, "total_timeout_body"},
        {"/trickle", false, "total_timeout_body"},  // each byte in time, the whole too late
    };
    for (const Row& row : rows) {
        // The same host name is pointed at another port for each row, so the transport keeps its
        // base URL. The stall port is for the row whose handshake must not complete.
        service.mapHost(kova::test::kTestServiceHost, row.silentListener ? service.stallPort() : service.port());
        HttpsRequest request = getOf(row.path);
        // Both times pass the request checks and are short enough to test. For "/trickle", 200
        // bytes at 20 ms need about 4000 ms: each gap is far below the 400 ms of a phase, but the
        // whole is beyond the 800 ms total.
        request.phaseTimeoutMs = 400;
        request.totalTimeoutMs = 800;
        HttpsResponse response;
        EXPECT_FALSE(transport.execute(request, response)) << row.path;
        EXPECT_EQ(response.error, row.error) << row.path;
        // Bytes that did arrive before the failure, as on "/drop" and "/trickle", are not handed
        // out.
        EXPECT_TRUE(response.body.isEmpty()) << row.path;
    }
}

TEST_F(HttpsTransportTest, TimeRunOutBeforeEachGateNamesThatPhase) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /ok":{"body":"{}"}})");
    // The clock is read at the start, then once before each phase.
    const char* words[] = {"total_timeout_open", "total_timeout_connect", "total_timeout_send",
                           "total_timeout_headers", "total_timeout_body"};
    // With 1 reading the start succeeds and the check before opening finds the time gone, giving
    // words[0]; with 5 the first four checks pass and the body is the one that fails, giving
    // words[4]. A further clock reading between these phases would shift the words.
    for (int reads = 1; reads <= 5; ++reads) {
        RunningOutClock clock(reads);
        WinHttpTransport timed(kova::build::serviceBaseUrl, &clock);
        HttpsResponse response;
        EXPECT_FALSE(timed.execute(getOf("/ok"), response));
        EXPECT_EQ(response.error, words[reads - 1]);
    }
    // The counter-check: the same kind of clock with readings to spare lets the exchange succeed,
    // so the failures above come from time alone.
    RunningOutClock never(1000);
    WinHttpTransport timed(kova::build::serviceBaseUrl, &never);
    HttpsResponse response;
    EXPECT_TRUE(timed.execute(getOf("/ok"), response));
}

// Three blocks share one transport and one service log. Each leaves the transport free for the
// next, and the later ones compare the log with its length at their start.
TEST_F(HttpsTransportTest, CloseAndCancelFromAnotherThread) {
    ASSERT_NE(service.port(), 0);
    service.setScenario(R"({"GET /stall-headers":{"fault":"stall_headers"},"GET /ok":{"body":"{}"},)"
                        R"("GET /trickle":{"bodyBytes":400,"fault":"trickle","trickleMs":20}})");
    {
        HttpsResponse response;
        std::thread closer([&] {
            kova::test::eventually([&] { return !service.requestLines().empty(); }, 20000);
            // The service logs the request as it reads it, maybe before the send returned here.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Called while the main thread is still inside execute, which then returns false with
            // the word of the phase it was waiting in.
            transport.close();
        });
        EXPECT_FALSE(transport.execute(getOf("/stall-headers"), response));
        closer.join();
        EXPECT_EQ(response.error, "receive_failed");
        // The slot is empty again.
        EXPECT_TRUE(transport.execute(getOf("/ok"), response));
    }
    {
        std::atomic<bool> cancel{false};
        // 400 bytes at 20 ms take about 8 seconds, less than the total of 10, so the transfer is
        // still running when the flag goes up and no deadline is due yet.
        HttpsRequest request = getOf("/trickle");
        request.cancelFlag = &cancel;
        HttpsResponse response;
        // Requests from the block above are already logged, so a test for a non-empty log would be
        // true at once.
        const std::size_t before = service.requestLines().size();
        std::thread canceller([&] {
            kova::test::eventually([&] { return service.requestLines().size() > before; }, 20000);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The flag is set about 100 ms after the request is logged, with most of the body
            // still to come.
            cancel.store(true);
        });
        EXPECT_FALSE(transport.execute(request, response));
        // The thread uses locals of this block by reference, so it must be joined before they go
        // out of scope.
        canceller.join();
        EXPECT_EQ(response.error, "cancelled");
        EXPECT_TRUE(response.body.isEmpty());
    }
    {
        // A second exchange while one is in flight.
        HttpsResponse first, second;
        const std::size_t before = service.requestLines().size();
        // `first` is written by this thread and read only after the join.
        std::thread blocked([&] { transport.execute(getOf("/stall-headers"), first); });
        kova::test::eventually([&] { return service.requestLines().size() > before; }, 20000);
        // The second call does not queue behind the first: it fails with request_busy, and the
        // first goes on waiting until it is closed below.
        EXPECT_FALSE(transport.execute(getOf("/ok"), second));
        EXPECT_EQ(second.error, "request_busy");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the send, as above
        transport.close();
        blocked.join();
        EXPECT_EQ(first.error, "receive_failed");
    }
}

}  // namespace
